#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

/// Certificates for TLS tests, made with the openssl tool in a private temporary
/// directory: a test authority, a server certificate it signs for localhost and
/// 127.0.0.1, one it signs for another name, and one for localhost signed by an
/// authority nobody trusts.
class TestCertificates
{
public:
    enum TServer { Localhost, OtherName, Untrusted };

    /// Makes every file; false (errorString() says why) when openssl is missing or fails.
    bool make();
    QString errorString() const { return m_error; }

    /// The test authority's certificate (PEM), the CA file a client trusts.
    QString caFile() const { return path(QStringLiteral("ca.pem")); }
    QString certificateFile(TServer server) const;
    QString keyFile(TServer server) const;

    /// vsftpd lines for explicit TLS with `server`'s certificate, TLS demanded for the login
    /// and the data, and data connections that must resume the control connection's session.
    QStringList vsftpdConfig(TServer server) const;

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool run(const QStringList &arguments);
    bool makeAuthority(const QString &name, const QString &commonName);
    bool makeServer(const QString &name, const QString &authority, const QString &altNames);

    QTemporaryDir m_dir;
    QString m_error;
};
