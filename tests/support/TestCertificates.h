#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

/// Certificates for TLS tests: a test authority, a server certificate it signs for
/// localhost and 127.0.0.1, one it signs for another name, and one for localhost signed
/// by an authority nobody trusts, with the vsftpd lines for each server certificate.
/// make-test-certificates.sh beside this file makes them. On POSIX make() runs it into a
/// private temporary directory. On Windows (under Wine) the Linux side has made them
/// already (scripts/windows.sh), in the directory that PAYROLL_TEST_CERT_DIR names.
class TestCertificates
{
public:
    enum TServer { Localhost, OtherName, Untrusted };

    /// The name of `server`'s files ("server", "other", "stranger-server").
    static QString Name(TServer server);

    /// Makes every file, or finds them; false (errorString() says why) when it cannot.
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
    QString path(const QString &name) const { return m_path + QLatin1Char('/') + name; }

    QTemporaryDir m_dir;
    QString m_path;
    QString m_error;
};
