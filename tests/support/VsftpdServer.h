#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "TestCertificates.h"

/// A real FTP server (vsftpd) for one test: anonymous, read-only, on
/// 127.0.0.1 and free high ports, with its files, configuration and logs in a
/// private temporary directory. Stopped by the destructor.
///
/// Windows has no vsftpd: there the tests share the ones that run on the Linux side
/// (scripts/windows.sh starts them), found through PAYROLL_TEST_FTP_DIR: that directory
/// (as this system names it) holds root/, which every one of them serves, and a directory
/// per server with its vsftpd.conf, vsftpd.log and vsftpd.pid: plain/ for the server
/// without TLS, tls-NAME/ for the one with the TLS lines of TestCertificates' NAME. Each
/// test starts with an empty root; a server serves one test's VsftpdServer at a time.
class VsftpdServer
{
public:
    VsftpdServer();
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer &) = delete;
    VsftpdServer &operator=(const VsftpdServer &) = delete;

    /// Directory served to anonymous users.
    QString root() const;
    /// Writes `bytes` to `path` under root(), making its directories; the
    /// server serves only files everybody may read.
    bool addFile(const QString &path, const QByteArray &bytes);

    /// Explicit TLS with `server`'s certificate of `certificates` (made), demanded for the
    /// login and the data, and data connections that must resume the control connection's
    /// session. Before start().
    void setTls(const TestCertificates &certificates, TestCertificates::TServer server);
    /// Lines added to the configuration (POSIX; after the TLS lines when both), e.g. a
    /// rate limit. Before start().
    void addConfig(const QStringList &lines) { m_extraConfig << lines; }

    /// Starts the server and waits (at most 10 s) until it greets.
    bool start();
    /// Why start() failed, with the server's own output.
    QString errorString() const { return m_error; }
    /// Whether a failed start is the machine's fault (no server installed)
    /// rather than a fault to report.
    bool unavailable() const { return m_unavailable; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    quint16 pasvMinPort() const { return m_pasvMin; }
    quint16 pasvMaxPort() const { return m_pasvMin + kPasvPorts - 1; }
    /// Process id of the listening server (its sessions are its children); on Windows the
    /// Linux process id of the shared server.
    qint64 pid() const;
    /// The server's protocol and transfer log.
    QString log() const;

    static QString binary() { return QStringLiteral("/usr/sbin/vsftpd"); }

private:
    static constexpr int kPasvPorts = 10;

    bool writeConfig(); ///< POSIX
    bool launch();      ///< POSIX
    bool attach();      ///< Windows: takes the shared server
    void stop();

    QTemporaryDir m_dir;
    QString m_base;          ///< holds root/
    QString m_serverDir;     ///< the server's configuration and logs
    QString m_sharedName;    ///< Windows: the shared server asked for ("plain", "tls-server", ...)
    bool m_attached = false; ///< Windows: this object uses its shared server
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_pasvMin = 0;
    QString m_error;
    bool m_unavailable = false;
    QStringList m_extraConfig;
};

/// Starts `server` in a test; skips the test when no server is installed and
/// fails it when the server does not come up.
#define VSFTPD_START_OR_SKIP(server)                                                               \
    do {                                                                                           \
        if (!(server).start()) {                                                                   \
            if ((server).unavailable())                                                            \
                GTEST_SKIP() << (server).errorString().toStdString();                              \
            FAIL() << (server).errorString().toStdString();                                        \
        }                                                                                          \
    } while (0)
