#include "TestCertificates.h"

#include <QFile>
#include <QProcess>

namespace {

QString BaseName(TestCertificates::TServer server)
{
    switch (server) {
    case TestCertificates::OtherName:
        return QStringLiteral("other");
    case TestCertificates::Untrusted:
        return QStringLiteral("stranger-server");
    case TestCertificates::Localhost:
        break;
    }
    return QStringLiteral("server");
}

} // namespace

QString TestCertificates::certificateFile(TServer server) const
{
    return path(BaseName(server) + QStringLiteral(".pem"));
}

QString TestCertificates::keyFile(TServer server) const
{
    return path(BaseName(server) + QStringLiteral(".key"));
}

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted(10000)) {
        m_error = QStringLiteral("openssl cannot be started: ") + openssl.errorString();
        return false;
    }
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error =
            QStringLiteral("openssl %1 failed: %2")
                .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::makeAuthority(const QString &name, const QString &commonName)
{
    return run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-subj"),
                QStringLiteral("/O=Payroll Tests/CN=") + commonName, QStringLiteral("-addext"),
                QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"), QStringLiteral("-keyout"),
                path(name + QStringLiteral(".key")), QStringLiteral("-out"),
                path(name + QStringLiteral(".pem"))});
}

bool TestCertificates::makeServer(const QString &name, const QString &authority,
                                  const QString &altNames)
{
    const QString extensions = path(name + QStringLiteral(".ext"));
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write ") + extensions;
        return false;
    }
    ext.write(QStringLiteral("basicConstraints=CA:FALSE\n"
                             "keyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\n"
                             "subjectAltName=%1\n")
                  .arg(altNames)
                  .toUtf8());
    ext.close();
    const QString commonName =
        altNames.section(QLatin1Char(','), 0, 0).section(QLatin1Char(':'), 1);
    return run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-subj"),
                QStringLiteral("/O=Payroll Tests/CN=") + commonName, QStringLiteral("-keyout"),
                path(name + QStringLiteral(".key")), QStringLiteral("-out"),
                path(name + QStringLiteral(".csr"))}) &&
           run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                path(name + QStringLiteral(".csr")), QStringLiteral("-CA"),
                path(authority + QStringLiteral(".pem")), QStringLiteral("-CAkey"),
                path(authority + QStringLiteral(".key")), QStringLiteral("-CAcreateserial"),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                extensions, QStringLiteral("-out"), path(name + QStringLiteral(".pem"))});
}

bool TestCertificates::make()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    return makeAuthority(QStringLiteral("ca"), QStringLiteral("Payroll Test CA")) &&
           makeAuthority(QStringLiteral("stranger"), QStringLiteral("Stranger CA")) &&
           makeServer(BaseName(Localhost), QStringLiteral("ca"),
                      QStringLiteral("DNS:localhost,IP:127.0.0.1")) &&
           makeServer(BaseName(OtherName), QStringLiteral("ca"),
                      QStringLiteral("DNS:other.example")) &&
           makeServer(BaseName(Untrusted), QStringLiteral("stranger"),
                      QStringLiteral("DNS:localhost,IP:127.0.0.1"));
}

QStringList TestCertificates::vsftpdConfig(TServer server) const
{
    return {
        QStringLiteral("ssl_enable=YES"),
        QStringLiteral("allow_anon_ssl=YES"),
        QStringLiteral("force_anon_logins_ssl=YES"),
        QStringLiteral("force_anon_data_ssl=YES"),
        QStringLiteral("require_ssl_reuse=YES"),
        QStringLiteral("ssl_ciphers=HIGH"),
        QStringLiteral("rsa_cert_file=") + certificateFile(server),
        QStringLiteral("rsa_private_key_file=") + keyFile(server),
    };
}
