/*
 * Provides a vsftpd on loopback for a test, with a root directory that addFile() fills. On POSIX
 * start() picks free ports, writes a configuration into the object's temporary directory, launches
 * the server and polls until it greets. On Windows start() attaches to a server that already runs,
 * reading its ports from its configuration file, and stop() merely gives it up. Call setTls()
 * before start(), which uses what it stores.
 */
#include "VsftpdServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>
#include <vector>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr int kStartAttempts = 3;
// Spent separately on starting the process and on waiting for its greeting, so one attempt can
// take twice as long.
constexpr int kStartTimeoutMs = 10000;

// Mode 0755: started by root, vsftpd serves as another user, who must be able to enter and list
// these directories.
const QFile::Permissions kDirMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::ExeOther;
const QFile::Permissions kFileMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

#ifdef Q_OS_WIN
// Server objects of this process, and the shared servers they use.
int g_objects = 0;
// Holds a server's name from a successful attach() until the same object's stop(). Two users at
// once would mix their files and log lines.
QSet<QString> g_attached;

const char *const kSharedDir = "PAYROLL_TEST_FTP_DIR";

// Empties `dir` without removing it.
void Empty(const QString &dir)
{
    const QDir base(dir);
    for (const QFileInfo &entry : base.entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                     QDir::System | QDir::NoDotAndDotDot)) {
        // A link to a directory is removed as a link, so that what it points to keeps its content.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

// The value of `key=` in the configuration file `path`.
QString ConfigValue(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // With the "=" in the prefix, "listen" does not match a line for "listen_port". The first
    // match wins; a missing key or file gives an empty string, which attach() turns into port 0
    // and refuses.
    const QString prefix = key + QLatin1Char('=');
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return {};
}
#else
/// `count` consecutive free loopback ports, the first chosen by the system.
/// Each is checked by binding it; the bindings are released on return, so
/// another process may still take one before the server does (start() retries).
quint16 FreePorts(int count)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Keeps every port of the run bound until the attempt ends, and lets go of them all before
        // the next attempt.
        std::vector<std::unique_ptr<QTcpServer>> held;
        held.push_back(std::make_unique<QTcpServer>());
        if (!held.back()->listen(QHostAddress::LocalHost, 0))
            continue;
        const quint16 first = held.back()->serverPort();
        // The last port is first + count - 1 and may be 65535 at most. With a count of 10, 65526
        // still fits and 65527 does not; past that, the cast below would wrap round to low ports.
        if (int(first) + count > 65536)
            continue;
        bool ok = true;
        for (int i = 1; i < count && ok; ++i) {
            held.push_back(std::make_unique<QTcpServer>());
            ok = held.back()->listen(QHostAddress::LocalHost, quint16(first + i));
        }
        if (ok)
            return first;
    }
    // After 20 failed attempts; start() reads 0 as no free ports.
    return 0;
}

QString UserThatExists(const char *preferred, const char *fallback)
{
    return QString::fromLatin1(::getpwnam(preferred) ? preferred : fallback);
}
#endif

// Whether the server gives its 220 greeting on 127.0.0.1:port.
bool Greets(quint16 port, QString *greeting)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    if (!probe.waitForConnected(500))
        return false;
    QByteArray got;
    // One limit for the whole greeting, so a server that sends it byte by byte cannot stretch the
    // wait.
    QDeadlineTimer deadline(2000);
    while (!got.contains('\n') && !deadline.hasExpired() &&
           probe.state() == QAbstractSocket::ConnectedState) {
        // At least 1 ms, as the time may run out between the loop's check and this call.
        if (probe.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            got += probe.readAll();
    }
    *greeting = QString::fromLatin1(got).trimmed();
    // The first line of a multi-line greeting, "220-", counts as well. The text goes back to the
    // caller either way, for its error message.
    return got.startsWith("220");
}

} // namespace

VsftpdServer::VsftpdServer()
{
#ifdef Q_OS_WIN
    // The files live in the shared directory here, so the object's own temporary one is not
    // needed.
    m_dir.remove();
    m_base = qEnvironmentVariable(kSharedDir);
    m_sharedName = QStringLiteral("plain");
    // What the test before left behind goes.
    if (g_objects++ == 0 && !m_base.isEmpty())
        Empty(root());
#else
    m_base = m_dir.path();
    m_serverDir = m_base;
    m_dir.setAutoRemove(true);
    if (m_dir.isValid()) {
        QDir(m_dir.path()).mkpath(QStringLiteral("root"));
        QDir(m_dir.path()).mkpath(QStringLiteral("empty"));
        // QTemporaryDir makes its directory for the owner alone, and what mkpath() gives depends
        // on the umask. All three get their mode set, so that the user vsftpd switches to can
        // reach the files. "empty" becomes the server's secure_chroot_dir.
        QFile::setPermissions(m_dir.path(), kDirMode);
        QFile::setPermissions(root(), kDirMode);
        QFile::setPermissions(m_dir.filePath(QStringLiteral("empty")), kDirMode);
    }
#endif
}

VsftpdServer::~VsftpdServer()
{
    // Has to come before the members go: it ends the whole process group, while QProcess by itself
    // would end only the main process.
    stop();
#ifdef Q_OS_WIN
    --g_objects;
#endif
}

void VsftpdServer::setTls(const TestCertificates &certificates, TestCertificates::TServer server)
{
#ifdef Q_OS_WIN
    Q_UNUSED(certificates);
    // For Localhost this is "tls-server". The name selects the server's directory in attach() and
    // is also the key in g_attached, so it must not change while attached.
    m_sharedName = QStringLiteral("tls-") + TestCertificates::Name(server);
#else
    // Adds to the lines already there, so a second call does not replace the first one's
    // certificate.
    m_extraConfig << certificates.vsftpdConfig(server);
#endif
}

QString VsftpdServer::root() const
{
    return QDir(m_base).filePath(QStringLiteral("root"));
}

bool VsftpdServer::addFile(const QString &path, const QByteArray &bytes)
{
    // Cleaning comes first, so that the check sees where the path really leads: "a/../../b"
    // becomes "../b" and is refused, "a/../b" becomes "b" and is accepted.
    const QString relative = QDir::cleanPath(path);
    if (relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return false;
    QDir base(root());
    const QString dir = QFileInfo(relative).path();
    // path() gives "." for a bare file name, which needs no directory.
    if (dir != QLatin1String(".")) {
        if (!base.mkpath(dir))
            return false;
        // mkpath() may have made several levels, and each needs the mode: for "a/b/c.txt" first
        // "a", then "a/b".
        QString sub;
        for (const QString &part : dir.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            sub = sub.isEmpty() ? part : sub + QLatin1Char('/') + part;
            QFile::setPermissions(base.filePath(sub), kDirMode);
        }
    }
    QFile file(base.filePath(relative));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    // Closing writes out the buffered bytes before the mode is set.
    file.close();
    return file.setPermissions(kFileMode);
}

QString VsftpdServer::log() const
{
    QFile file(QDir(m_serverDir).filePath(QStringLiteral("vsftpd.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

#ifdef Q_OS_WIN

bool VsftpdServer::start()
{
    m_error.clear();
    m_unavailable = false;
    return attach();
}

bool VsftpdServer::attach()
{
    // Lets go of this object's own hold first; otherwise a second start() would find its name in
    // g_attached and refuse.
    stop();
    if (m_base.isEmpty()) {
        m_unavailable = true;
        m_error = QStringLiteral("no FTP server on Windows: %1 is not set (scripts/windows.sh "
                                 "starts vsftpd on the Linux side and sets it)")
                      .arg(QLatin1String(kSharedDir));
        return false;
    }
    m_serverDir = QDir(m_base).filePath(m_sharedName);
    const QString conf = QDir(m_serverDir).filePath(QStringLiteral("vsftpd.conf"));
    if (!QFileInfo::exists(conf)) {
        m_unavailable = true;
        m_error = QStringLiteral("the Linux side runs no %1 server for the Windows tests (no %2)")
                      .arg(m_sharedName, conf);
        return false;
    }
    if (g_attached.contains(m_sharedName)) {
        m_unavailable = true;
        m_error = QStringLiteral("the Windows tests share the %1 server, and another test "
                                 "server of this process is using it")
                      .arg(m_sharedName);
        return false;
    }
    m_port = quint16(ConfigValue(conf, QStringLiteral("listen_port")).toUInt());
    m_pasvMin = quint16(ConfigValue(conf, QStringLiteral("pasv_min_port")).toUInt());
    const quint16 pasvMax = quint16(ConfigValue(conf, QStringLiteral("pasv_max_port")).toUInt());
    // A missing or unreadable number comes out as 0. The upper passive port must also match the
    // one pasvMaxPort() gives, since tests check data ports against that.
    if (m_port == 0 || m_pasvMin == 0 || pasvMax != pasvMaxPort()) {
        m_error = QStringLiteral("%1 does not name a server with %2 passive ports")
                      .arg(conf)
                      .arg(kPasvPorts);
        return false;
    }
    QString greeting;
    if (!Greets(m_port, &greeting)) {
        m_error = QStringLiteral("the %1 FTP server on port %2 does not greet (got \"%3\")")
                      .arg(m_sharedName)
                      .arg(m_port)
                      .arg(greeting);
        return false;
    }
    // Entered only after the greeting, so a failed attach leaves nothing to give back.
    g_attached.insert(m_sharedName);
    m_attached = true;
    // Log lines of the tests before are not this test's.
    for (const char *log : {"vsftpd.log", "xferlog"})
        QFile(QDir(m_serverDir).filePath(QLatin1String(log))).resize(0);
    return true;
}

qint64 VsftpdServer::pid() const
{
    QFile file(QDir(m_serverDir).filePath(QStringLiteral("vsftpd.pid")));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

void VsftpdServer::stop()
{
    // Only the holder takes the name out, so stopping an object that never attached leaves
    // another's hold alone. The server itself runs on.
    if (m_attached)
        g_attached.remove(m_sharedName);
    m_attached = false;
}

#else

bool VsftpdServer::start()
{
    m_error.clear();
    m_unavailable = false;
    // A missing binary is the one failure here that sets m_unavailable, which tells "cannot run on
    // this machine" from "went wrong".
    if (!QFileInfo(binary()).isExecutable()) {
        m_unavailable = true;
        m_error = binary() + QStringLiteral(" is not installed (scripts/setup.sh installs it)");
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory: ") + m_dir.errorString();
        return false;
    }
    // Ports picked here may be taken by a parallel test before the server binds them.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = FreePorts(1);
        m_pasvMin = FreePorts(kPasvPorts);
        if (m_port == 0 || m_pasvMin == 0) {
            m_error = QStringLiteral("no free loopback ports");
            continue;
        }
        // New ports would not help against an unwritable file, so this failure ends the attempts.
        if (!writeConfig())
            return false;
        if (launch())
            return true;
        // A server that started but did not greet still runs, and m_process must be free before
        // the next launch.
        stop();
    }
    return false;
}

bool VsftpdServer::writeConfig()
{
    const QString dir = m_dir.path();
    // background=NO keeps vsftpd the direct child that m_process watches and stop() signals. Both
    // logs are switched on, and vsftpd.log is the one log() returns.
    QStringList lines = {
        QStringLiteral("listen=YES"),
        QStringLiteral("listen_ipv6=NO"),
        QStringLiteral("listen_address=127.0.0.1"),
        QStringLiteral("listen_port=%1").arg(m_port),
        QStringLiteral("background=NO"),
        QStringLiteral("anonymous_enable=YES"),
        QStringLiteral("anon_root=%1").arg(root()),
        QStringLiteral("no_anon_password=YES"),
        QStringLiteral("local_enable=NO"),
        QStringLiteral("write_enable=NO"),
        QStringLiteral("pasv_enable=YES"),
        QStringLiteral("pasv_min_port=%1").arg(pasvMinPort()),
        QStringLiteral("pasv_max_port=%1").arg(pasvMaxPort()),
        QStringLiteral("port_enable=YES"),
        QStringLiteral("connect_from_port_20=NO"),
        QStringLiteral("seccomp_sandbox=NO"),
        QStringLiteral("isolate=NO"),
        QStringLiteral("isolate_network=NO"),
        QStringLiteral("secure_chroot_dir=%1/empty").arg(dir),
        QStringLiteral("nopriv_user=%1").arg(UserThatExists("ftp", "nobody")),
        QStringLiteral("ftp_username=%1").arg(UserThatExists("ftp", "nobody")),
        QStringLiteral("vsftpd_log_file=%1/vsftpd.log").arg(dir),
        QStringLiteral("xferlog_enable=YES"),
        QStringLiteral("xferlog_file=%1/xferlog").arg(dir),
        QStringLiteral("dual_log_enable=YES"),
        QStringLiteral("log_ftp_protocol=YES"),
        QStringLiteral("syslog_enable=NO"),
        QStringLiteral("dirmessage_enable=NO"),
    };
    // Without root the server cannot change users or chroot; it can still
    // serve as the user that started it.
    if (::geteuid() != 0)
        lines << QStringLiteral("run_as_launching_user=YES");
    lines << m_extraConfig;
    QFile conf(m_dir.filePath(QStringLiteral("vsftpd.conf")));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write ") + conf.fileName();
        return false;
    }
    conf.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    return true;
}

qint64 VsftpdServer::pid() const
{
    return m_process.processId();
}

bool VsftpdServer::launch()
{
    m_process.setProgram(binary());
    m_process.setArguments({m_dir.filePath(QStringLiteral("vsftpd.conf"))});
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Its own process group, so that the stop also ends the session processes it forks.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process.start();
    if (!m_process.waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(binary(), m_process.errorString());
        return false;
    }
    // Polls because a started process may not listen yet. A refused connection makes Greets()
    // return at once, so the pause at the end of the loop keeps it from spinning.
    QDeadlineTimer deadline(kStartTimeoutMs);
    QString greeting;
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running) {
            m_error = QStringLiteral("%1 exited: %2")
                          .arg(binary(), QString::fromLocal8Bit(m_process.readAll()).trimmed());
            return false;
        }
        if (Greets(m_port, &greeting))
            return true;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("%1 did not greet on port %2 within %3 ms (got \"%4\"): %5")
                  .arg(binary())
                  .arg(m_port)
                  .arg(kStartTimeoutMs)
                  .arg(greeting, QString::fromLocal8Bit(m_process.readAll()).trimmed());
    return false;
}

void VsftpdServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Read before waiting, as processId() is 0 once the process has finished.
    const qint64 pid = m_process.processId();
    // A negative number signals the whole group that launch() set up. The check matters because
    // kill() with 0 would signal the test's own group.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGTERM);
    // The group gets three seconds to end by itself before SIGKILL. The second wait lets QProcess
    // collect the ended process, so that it can be started again.
    if (!m_process.waitForFinished(3000)) {
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

#endif
