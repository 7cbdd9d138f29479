// ftpget: downloads one file the way the updater's download step does
// (login, CWD, TYPE I, SIZE, passive RETR) and prints the lines the updater's
// activity log would show. Exit code 0 on success, 1 with the error otherwise. An interrupt
// (SIGINT, SIGTERM; Ctrl+C or Ctrl+Break on Windows) aborts the transfer and leaves no file
// at LOCALPATH (with --continue, its .partial for the next run); a second one ends at once.

#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "settings/ServerAddress.h"
#include "settings/UpdateSettings.h"
#include "update/ClientSetup.h"
#include "update/PackageDownload.h"
#include "update/Platform.h"
#include "version/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#ifdef Q_OS_WIN
#include <atomic>

#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Every line may carry the server's text: nothing in it may drive the terminal.
void Print(const QString &line)
{
    out() << TerminalSafeText(line) << Qt::endl;
}

int Fail(const QString &message)
{
    out().flush();
    QTextStream(stderr) << "ftpget: " << TerminalSafeText(message) << Qt::endl;
    return 1;
}

/// What an interrupt does, on the event loop's thread.
std::function<void()> g_onInterrupt;

#ifdef Q_OS_WIN
std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    // A second interrupt gets the system's handling, which ends the process at once.
    if (g_interrupted.exchange(true))
        return FALSE;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { g_onInterrupt(); }, Qt::QueuedConnection);
    return TRUE;
}

void WatchInterrupts()
{
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}
#else
int g_signalPipe[2] = {-1, -1};

extern "C" void OnInterruptSignal(int signal)
{
    // A second interrupt ends the process at once.
    std::signal(signal, SIG_DFL);
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_signalPipe[1], &byte, 1);
}

void WatchInterrupts()
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        while (read(g_signalPipe[0], &byte, 1) > 0) {
        }
        g_onInterrupt();
    });
    std::signal(SIGINT, OnInterruptSignal);
    std::signal(SIGTERM, OnInterruptSignal);
}
#endif

/// The command line with every byte of a POSIX argument kept (a LOCALPATH that is no UTF-8
/// is written where it was named).
QStringList Arguments(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return QCoreApplication::arguments();
#else
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << NativePath::Decode(argv[i], qsizetype(std::strlen(argv[i])));
    return arguments;
#endif
}

/// The command line: its options, their texts, and the download they describe.
struct TCommandLine
{
    QCommandLineParser Parser;
    const QCommandLineOption Port{QStringLiteral("port"), QStringLiteral("Control port."),
                                  QStringLiteral("P"), QStringLiteral("ftp")};
    const QCommandLineOption User{QStringLiteral("user"), QStringLiteral("User name."),
                                  QStringLiteral("U"), QStringLiteral("anonymous")};
    const QCommandLineOption Pass{QStringLiteral("pass"),
                                  QStringLiteral("Password (default: the account name)."),
                                  QStringLiteral("W")};
    const QCommandLineOption Active{QStringLiteral("active"),
                                    QStringLiteral("Active data connection (PORT).")};
    const QCommandLineOption Timeout{QStringLiteral("timeout"),
                                     QStringLiteral("Seconds without progress (0 = none)."),
                                     QStringLiteral("S"), QStringLiteral("15")};
    const QCommandLineOption Tls{
        QStringLiteral("tls"),
        QStringLiteral("Explicit TLS (AUTH TLS, PROT P); the server's certificate is checked.")};
    const QCommandLineOption Ca{
        QStringLiteral("cacert"),
        QStringLiteral("PEM file of the certificate authorities to trust for --tls "
                       "(default: the system's)."),
        QStringLiteral("FILE")};
    const QCommandLineOption Continue{
        QStringLiteral("continue"),
        QStringLiteral("Keep an interrupted download as LOCALPATH.partial and continue it the "
                       "next time (REST), while the server's size and time of the file are "
                       "unchanged.")};
    const QCommandLineOption MinRate{
        QStringLiteral("min-rate"),
        QStringLiteral("Bytes the transfer must bring within every --timeout seconds (0: no "
                       "such limit)."),
        QStringLiteral("BYTES"), QStringLiteral("1024")};

    const QCommandLineOption LimitRate{
        QStringLiteral("limit-rate"),
        QStringLiteral("Cap on the transfer's rate in bytes per second; k, M and G suffixes "
                       "count 1024, 1024² and 1024³ (\"512k\"); 0: no cap."),
        QStringLiteral("RATE"), QStringLiteral("0")};
    const QCommandLineOption Epsv{
        QStringLiteral("epsv"),
        QStringLiteral("Passive data connection through EPSV on IPv4 too (default: PASV; IPv6 "
                       "always uses EPSV).")};

    TCommandLine()
    {
        Parser.setApplicationDescription(
            QStringLiteral("Downloads one file by FTP like the updater."));
        Parser.addHelpOption();
        Parser.addVersionOption();
        Parser.addOptions(
            {Port, User, Pass, Active, Timeout, Tls, Ca, Continue, MinRate, LimitRate, Epsv});
        Parser.addPositionalArgument(
            QStringLiteral("HOST"),
            QStringLiteral("Server name or address (ftpes://HOST for TLS)."));
        Parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Remote directory."));
        Parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Remote file name."));
        Parser.addPositionalArgument(QStringLiteral("LOCALPATH"),
                                     QStringLiteral("Where to save it."));
    }

    /// Reads `arguments` (help and version end the process here) into the settings of
    /// `download` and the client's `timeout`; empty when they can be used, else what is
    /// wrong with them.
    QString Read(const QStringList &arguments, TPackageDownload &download, int &timeout)
    {
        Parser.process(arguments);
        const QStringList args = Parser.positionalArguments();
        if (args.size() != 4)
            return QStringLiteral("expected HOST DIR FILE LOCALPATH (see --help)");
        bool timeoutOk = false;
        timeout = Parser.value(Timeout).toInt(&timeoutOk);
        if (!timeoutOk)
            return QStringLiteral("--timeout needs a number of seconds");

        QString password = Parser.value(Pass);
        if (!Parser.isSet(Pass))
            password = Platform::AccountName();

        // The host may carry its port ("host:2121", "[::1]:2121"); --port is used otherwise.
        const ServerAddress::HostAndPort target = ServerAddress::Parse(args.at(0));
        download.Host = target.host;
        download.Port = target.port == QLatin1String("ftp") || Parser.isSet(Port)
                            ? Parser.value(Port)
                            : target.port;
        download.UserName = Parser.value(User);
        download.PassWord = password;
        download.Directory = args.at(1);
        download.FileName = args.at(2);
        download.LocalPath = args.at(3);
        download.Passive = !Parser.isSet(Active);
        download.Tls = target.tls || Parser.isSet(Tls);
        download.CaFile = Parser.value(Ca);
        download.SetupError = target.error;
        if (Parser.isSet(Ca) && !download.Tls)
            return QStringLiteral("--cacert needs --tls");
        download.QuitWhenDone = true;
        download.Resume = Parser.isSet(Continue);
        bool minRateOk = false;
        download.MinTransferBytes = Parser.value(MinRate).toLongLong(&minRateOk);
        if (!minRateOk || download.MinTransferBytes < 0)
            return QStringLiteral("--min-rate needs a number of bytes");
        if (!UpdateSettings::ParseRate(Parser.value(LimitRate), &download.RateLimit))
            return QStringLiteral("--limit-rate needs a rate in bytes per second (e.g. 512k, 1M)");
        download.Epsv = Parser.isSet(Epsv);
        if (download.Epsv && !download.Passive)
            return QStringLiteral("--epsv is for passive mode: it cannot go with --active");
        return {};
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ftpget"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));

    TCommandLine commandLine;
    TPackageDownload download;
    int timeout = 0;
    if (const QString why = commandLine.Read(Arguments(argc, argv), download, timeout);
        !why.isEmpty())
        return Fail(why);
    download.OnLog = Print;
    // The retrieval makes LOCALPATH (any older file went first): a download that does not
    // count leaves nothing there, not even an empty file.
    bool retrieving = false;
    download.OnTransferStart = [&retrieving](qint64) { retrieving = true; };

    // The client as the updater sets it up; the lines go to standard output.
    TFtpClient client;
    ClientSetup::Configure(client, timeout, Print);
    // An interrupt aborts the transfer; the download then ends as aborted.
    bool interrupted = false;
    download.AbortFlag = &interrupted;
    g_onInterrupt = [&] {
        if (interrupted)
            return;
        interrupted = true;
        Print(QStringLiteral("Interrupted: stopping the download"));
        client.AbortAsync();
    };
    WatchInterrupts();
    const TPackageDownload::TResult result = download.Run(client);
    if (!result.Counted) {
        // With --continue the file is written under its .partial name, kept for the next run.
        if (retrieving && !download.Resume)
            PrivateFiles::ClearOwnFile(download.LocalPath);
        if (interrupted || result.Failure == TPackageDownload::TFailure::Aborted)
            return Fail(download.Resume ? QStringLiteral("interrupted: the part received is kept "
                                                         "as %1.partial")
                                              .arg(NativePath::Shown(download.LocalPath))
                                        : QStringLiteral("interrupted: nothing is left at %1")
                                              .arg(NativePath::Shown(download.LocalPath)));
        return Fail(result.Reason);
    }
    return 0;
}
