/*
 * Supplies the certificate files that TLS tests give to clients and to vsftpd. make() has to
 * succeed first, because it sets the directory from which the other methods build their paths. On
 * Windows it takes a prepared directory and looks for the needed files; elsewhere it runs a bash
 * script that fills the object's own temporary directory.
 */
#include "TestCertificates.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

QString TestCertificates::Name(TServer server)
{
    switch (server) {
    case OtherName:
        return QStringLiteral("other");
    case Untrusted:
        return QStringLiteral("stranger-server");
    // Localhost shares the return after the switch, so every path through the function yields a
    // name.
    case Localhost:
        break;
    }
    return QStringLiteral("server");
}

QString TestCertificates::certificateFile(TServer server) const
{
    return path(Name(server) + QStringLiteral(".pem"));
}

QString TestCertificates::keyFile(TServer server) const
{
    return path(Name(server) + QStringLiteral(".key"));
}

#ifdef Q_OS_WIN

bool TestCertificates::make()
{
    m_path = qEnvironmentVariable("PAYROLL_TEST_CERT_DIR");
    if (m_path.isEmpty()) {
        m_error = QStringLiteral("no test certificates on Windows: PAYROLL_TEST_CERT_DIR is not "
                                 "set (scripts/windows.sh makes them on the Linux side)");
        return false;
    }
    for (const QString &file : {caFile(), certificateFile(Localhost), keyFile(Localhost)}) {
        if (!QFileInfo::exists(file)) {
            m_error = QStringLiteral("PAYROLL_TEST_CERT_DIR has no ") + file;
            return false;
        }
    }
    return true;
}

#else

bool TestCertificates::make()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    m_path = m_dir.path();
    QProcess script;
    // The script's error output joins its normal output, so the readAll() below can put both into
    // m_error.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("/bin/bash"),
                 {QStringLiteral(PAYROLL_TEST_CERTIFICATES_SCRIPT), m_path});
    if (!script.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start the certificate script: ") + script.errorString();
        return false;
    }
    // A script that runs past two minutes or is ended by a signal fails here as well as one with a
    // non-zero exit code.
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit ||
        script.exitCode() != 0) {
        m_error = QStringLiteral("the certificate script failed: ") +
                  QString::fromLocal8Bit(script.readAll()).trimmed();
        return false;
    }
    return true;
}

#endif

QStringList TestCertificates::vsftpdConfig(TServer server) const
{
    // For OtherName this opens "vsftpd-other.conf". An unreadable file gives an empty list, the
    // same as an empty one.
    QFile conf(path(QStringLiteral("vsftpd-") + Name(server) + QStringLiteral(".conf")));
    if (!conf.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(conf.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
