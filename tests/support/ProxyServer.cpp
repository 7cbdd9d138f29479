/*
 * Launches one proxy program as a child process on a free loopback port and polls until that port
 * takes a connection. start() picks the port, has writeConfig() put it into the configuration,
 * builds the command line for the kind and retries with a new port when an attempt fails. The port
 * ranges and the login are read during start(), so they must be set before it. Failures leave
 * their text in m_error, and m_unavailable separates a missing program from one that fails to run.
 * The child leads its own process group, through which start() and the destructor end it.
 */
#include "ProxyServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr int kStartAttempts = 3;
// Applies separately to launching the process and to waiting for the port, so one attempt can use
// it twice.
constexpr int kStartTimeoutMs = 10000;

QString Program(ProxyServer::TKind kind)
{
    switch (kind) {
    case ProxyServer::Dante:
        return QStringLiteral("/usr/sbin/danted");
    case ProxyServer::Tinyproxy:
        return QStringLiteral("/usr/bin/tinyproxy");
    case ProxyServer::FtpProxy:
        return QStringLiteral("/usr/sbin/ftp-proxy");
    case ProxyServer::Socks4Relay:
        // The relay is a script, so the program checked and launched is its interpreter.
        return QStringLiteral("/usr/bin/perl");
    }
    return {};
}

#ifndef Q_OS_WIN
// Binding to port 0 lets the system choose. The probe closes on return, so another process can
// take the port before the proxy binds it; 0 means that listening failed.
quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A completed TCP connection is the whole test; no proxy protocol is spoken. The probe disconnects
// at once, so the proxy sees a short, empty session.
bool Accepts(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(500);
}
#endif

bool IsRoot()
{
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}

} // namespace

ProxyServer::ProxyServer(TKind kind) : m_kind(kind)
{
    // The proxies drop to nobody and may write beside their configuration.
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

// Asks with SIGTERM first and uses SIGKILL only after 3 s. The waits run in the body, before the
// members go and m_dir removes the files the proxy uses.
ProxyServer::~ProxyServer()
{
#ifndef Q_OS_WIN
    if (m_process.state() == QProcess::NotRunning)
        return;
    const qint64 pid = m_process.processId();
    // A negative pid signals the whole group, including processes the proxy forked. The check
    // matters: with pid 0 the signal would go to the test's own group.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGTERM);
    if (!m_process.waitForFinished(3000)) {
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        m_process.waitForFinished(3000);
    }
#endif
}

void ProxyServer::requireLogin(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
}

int ProxyServer::uid()
{
#ifdef Q_OS_WIN
    return -1;
#else
    const struct passwd *nobody = ::getpwnam("nobody");
    return nobody ? int(nobody->pw_uid) : 65534;
#endif
}

// Reading drains the process output, so a second call returns only what was printed since, but the
// log file is read whole each time. The cast is there because readAll() is not const.
QString ProxyServer::log() const
{
    QString text = QString::fromLocal8Bit(const_cast<QProcess &>(m_process).readAll());
    QFile file(m_dir.filePath(QStringLiteral("proxy.log")));
    if (file.open(QIODevice::ReadOnly))
        text += QString::fromLocal8Bit(file.readAll());
    return text;
}

bool ProxyServer::writeConfig()
{
    QStringList lines;
    const bool root = IsRoot();
    switch (m_kind) {
    case Dante:
        lines << QStringLiteral("logoutput: %1").arg(m_dir.filePath(QStringLiteral("proxy.log")))
              << QStringLiteral("internal: 127.0.0.1 port = %1").arg(m_port)
              << QStringLiteral("external: 127.0.0.1") << QStringLiteral("clientmethod: none")
              << QStringLiteral("socksmethod: %1")
                     .arg(m_user.isEmpty() ? QStringLiteral("none") : QStringLiteral("username"));
        // Only root can switch to another user, so these lines are left out for an ordinary
        // account.
        if (root)
            lines << QStringLiteral("user.privileged: root")
                  << QStringLiteral("user.unprivileged: nobody");
        lines << QStringLiteral("client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }");
        for (const auto &range : m_allowed)
            lines << QStringLiteral("socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port %1 - %2 "
                                    "command: connect }")
                         .arg(range.first)
                         .arg(range.second);
        // Dante applies the first rule that matches, so this block must follow the pass rules.
        lines << QStringLiteral("socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }");
        break;
    case Tinyproxy:
        if (root)
            lines << QStringLiteral("User nobody") << QStringLiteral("Group nogroup");
        lines << QStringLiteral("Port %1").arg(m_port) << QStringLiteral("Listen 127.0.0.1")
              << QStringLiteral("Timeout 60") << QStringLiteral("LogLevel Info")
              << QStringLiteral("LogFile \"%1\"").arg(m_dir.filePath(QStringLiteral("proxy.log")))
              << QStringLiteral("MaxClients 20") << QStringLiteral("Allow 127.0.0.1");
        // One line per port: the range 5000 to 5002 gives three ConnectPort lines. The counter is
        // an int because a quint16 would wrap after 65535 and never pass a range ending there.
        for (const auto &range : m_allowed)
            for (int port = range.first; port <= range.second; ++port)
                lines << QStringLiteral("ConnectPort %1").arg(port);
        if (!m_user.isEmpty())
            lines << QStringLiteral("BasicAuth %1 %2").arg(m_user, m_password);
        break;
    case FtpProxy:
        lines << QStringLiteral("[-Global-]") << QStringLiteral("Listen 127.0.0.1")
              << QStringLiteral("Port %1").arg(m_port) << QStringLiteral("ServerType standalone");
        if (root)
            lines << QStringLiteral("User nobody") << QStringLiteral("Group nogroup");
        lines << QStringLiteral("AllowMagicUser yes")
              << QStringLiteral("DestinationAddress 127.0.0.1")
              << QStringLiteral("DestinationTransferMode client")
              << QStringLiteral("PidFile %1").arg(m_dir.filePath(QStringLiteral("proxy.pid")));
        break;
    case Socks4Relay:
        // The relay gets its port and ranges as arguments, so it needs no file.
        return true;
    }
    QFile conf(m_dir.filePath(QStringLiteral("proxy.conf")));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write ") + conf.fileName();
        return false;
    }
    conf.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    conf.close();
    // Read permission for others lets a proxy that has already become nobody open the file.
    conf.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    return true;
}

bool ProxyServer::start()
{
    m_error.clear();
    const QString program = Program(m_kind);
#ifdef Q_OS_WIN
    m_unavailable = true;
    m_error = QStringLiteral("the proxies run on the Linux side only");
    return false;
#else
    if (!QFileInfo(program).isExecutable()) {
        m_unavailable = true;
        m_error = program + QStringLiteral(" is not installed (scripts/setup.sh installs it)");
        return false;
    }
    // Loads the module and runs an empty script; a nonzero result means that Perl could not load
    // it.
    if (m_kind == Socks4Relay && QProcess::execute(program, {QStringLiteral("-MIO::Socket::Socks"),
                                                             QStringLiteral("-e1")}) != 0) {
        m_unavailable = true;
        m_error = QStringLiteral("IO::Socket::Socks is not installed (scripts/setup.sh installs "
                                 "libio-socket-socks-perl)");
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory");
        return false;
    }
    // Every attempt draws a new port and rewrites the configuration, since the port is part of it.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = FreePort();
        if (m_port == 0 || !writeConfig())
            continue;
        const QString conf = m_dir.filePath(QStringLiteral("proxy.conf"));
        QStringList arguments;
        QString command = program;
        switch (m_kind) {
        case Dante:
            arguments = {QStringLiteral("-f"), conf,
                         QStringLiteral("-p"), m_dir.filePath(QStringLiteral("proxy.pid")),
                         QStringLiteral("-N"), QStringLiteral("2")};
            break;
        case Tinyproxy:
            // -d keeps tinyproxy in the foreground, so it remains the child that m_process tracks.
            arguments = {QStringLiteral("-d"), QStringLiteral("-c"), conf};
            break;
        case FtpProxy:
            arguments = {QStringLiteral("-d"), QStringLiteral("-n"), QStringLiteral("-f"), conf};
            break;
        case Socks4Relay: {
            QStringList ports;
            // The ranges 5000 to 5002 and 6000 to 6000 become "5000-5002,6000-6000".
            for (const auto &range : m_allowed)
                ports << QStringLiteral("%1-%2").arg(range.first).arg(range.second);
            arguments = {QStringLiteral(PAYROLL_TEST_SOCKS4_SCRIPT), QString::number(m_port),
                         ports.join(QLatin1Char(','))};
            // The script has no user setting in a configuration, so setpriv switches to nobody and
            // then runs Perl. The program path must be prepended before the options, which leaves
            // it as the command setpriv executes.
            if (IsRoot()) {
                arguments.prepend(program);
                arguments =
                    QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                QStringLiteral("--clear-groups")} +
                    arguments;
                command = QStringLiteral("/usr/bin/setpriv");
            }
            break;
        }
        }
        m_process.setProgram(command);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before the program starts and makes its pid the group id as well; the
        // kill calls with a negative pid depend on this.
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start();
        if (!m_process.waitForStarted(kStartTimeoutMs)) {
            m_error = QStringLiteral("cannot start %1: %2").arg(command, m_process.errorString());
            continue;
        }
        QDeadlineTimer deadline(kStartTimeoutMs);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            if (Accepts(m_port))
                return true;
            QThread::msleep(50);
        }
        // The log text is inserted last, because a percent sign with a digit in it would otherwise
        // be taken as a place marker by a later arg().
        m_error = QStringLiteral("%1 did not accept connections on port %2: %3")
                      .arg(command)
                      .arg(m_port)
                      .arg(log().trimmed());
        const qint64 pid = m_process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        // QProcess refuses to start while its process is still running, so the killed one must be
        // gone before the next attempt.
        m_process.waitForFinished(3000);
    }
    return false;
#endif
}
