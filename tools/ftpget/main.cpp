// ftpget: downloads one file the way the updater's download step does
// (login, CWD, TYPE I, SIZE, passive RETR) and prints the lines the updater's
// activity log would show: the steps on stdout (with --verbose also the FTP dialogue, with
// -q none), the error on stderr. LOCALPATH "-" writes the file to stdout once it is whole
// (the lines then go to stderr); /dev/null (NUL on Windows) keeps nothing.
// Exit status 0 on success, 1 with the error otherwise, 64 for a usage error. An interrupt
// (SIGINT, SIGTERM; Ctrl+C or Ctrl+Break on Windows) aborts the transfer and leaves no file
// at LOCALPATH (with --continue, its .partial for the next run); a second one ends at once.

#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "settings/ProxySetting.h"
#include "settings/ServerAddress.h"
#include "settings/UpdateSettings.h"
#include "update/ClientSetup.h"
#include "update/PackageDownload.h"
#include "update/Platform.h"
#include "version/Version.h"

#include "ServerCheck.h"
#include "ToolConsole.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#ifdef Q_OS_WIN
#include <atomic>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

/// Where the lines go: stdout, or stderr when stdout carries the file.
FILE *g_lines = stdout;
/// -q: no lines but the error.
bool g_quiet = false;

// Every line may carry the server's text: nothing in it may drive the terminal.
void Print(const QString &line)
{
    if (!g_quiet)
        ToolConsole::WriteLine(g_lines, TerminalSafeText(ToolConsole::Plain(line)));
}

int Fail(const QString &message)
{
    ToolConsole::WriteLine(stderr, QStringLiteral("ftpget: ") +
                                       TerminalSafeText(ToolConsole::Plain(message)));
    return 1;
}

/// Where LOCALPATH sends the file.
enum class TDestination { File, Stdout, Discard };

TDestination DestinationOf(const QString &localPath)
{
    if (localPath == QLatin1String("-"))
        return TDestination::Stdout;
#ifdef Q_OS_WIN
    if (localPath.compare(QLatin1String("NUL"), Qt::CaseInsensitive) == 0 ||
        localPath.compare(QLatin1String("\\\\.\\NUL"), Qt::CaseInsensitive) == 0)
        return TDestination::Discard;
#else
    if (localPath == QLatin1String("/dev/null"))
        return TDestination::Discard;
#endif
    return TDestination::File;
}

/// Copies the downloaded `file` (open for reading: the very file that was written, which
/// no other program may open meanwhile) to stdout, byte for byte; empty when it was all
/// written.
QString CopyToStdout(QFile &file)
{
    if (!file.seek(0))
        return QStringLiteral("cannot read the downloaded file: ") + file.errorString();
    std::fflush(stdout);
#ifdef Q_OS_WIN
    // The file's bytes as they are: no "\r" before each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    QByteArray buffer;
    while (!(buffer = file.read(1 << 16)).isEmpty())
        if (std::fwrite(buffer.constData(), 1, size_t(buffer.size()), stdout) !=
            size_t(buffer.size()))
            return QStringLiteral("cannot write to stdout: ") +
                   QString::fromLocal8Bit(std::strerror(errno));
    if (std::fflush(stdout) != 0)
        return QStringLiteral("cannot write to stdout: ") +
               QString::fromLocal8Bit(std::strerror(errno));
    return {};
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
    const QCommandLineOption Port{QStringLiteral("port"),
                                  QStringLiteral("Control port (default: ftp, 21)."),
                                  QStringLiteral("P"), QStringLiteral("ftp")};
    const QCommandLineOption User{QStringLiteral("user"),
                                  QStringLiteral("User name (default: anonymous)."),
                                  QStringLiteral("U"), QStringLiteral("anonymous")};
    const QCommandLineOption Pass{QStringLiteral("pass"),
                                  QStringLiteral("Password (default: the account name)."),
                                  QStringLiteral("W")};
    const QCommandLineOption Active{QStringLiteral("active"),
                                    QStringLiteral("Active data connection (PORT).")};
    const QCommandLineOption Timeout{QStringLiteral("timeout"),
                                     QStringLiteral("Seconds without progress (0 = none; "
                                                    "default: 15)."),
                                     QStringLiteral("S"), QStringLiteral("15")};
    const QCommandLineOption Tls{
        QStringLiteral("tls"),
        QStringLiteral("Explicit TLS (AUTH TLS, PROT P); the server's certificate is checked.")};
    const QCommandLineOption Ca{
        QStringLiteral("cacert"),
        QStringLiteral("PEM file of the certificate authorities to trust for --tls "
                       "(default: the system's)."),
        QStringLiteral("FILE")};
    const QCommandLineOption Proxy = ServerCheck::ProxyOption();
    const QCommandLineOption Continue{
        QStringLiteral("continue"),
        QStringLiteral("Keep an interrupted download as LOCALPATH.partial and continue it the "
                       "next time (REST), while the server's size and time of the file are "
                       "unchanged.")};
    const QCommandLineOption MinRate{
        QStringLiteral("min-rate"),
        QStringLiteral("Bytes the transfer must bring within every --timeout seconds (0: no "
                       "such limit; default: 1024)."),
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
    const QCommandLineOption Quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Show the error only (on stderr).")};
    const QCommandLineOption Verbose{
        QStringLiteral("verbose"),
        QStringLiteral("Show the FTP dialogue with the server too (default: the steps and "
                       "the outcome).")};

    /// The proxy setting and where it came from.
    UpdateSettings::TSetting ProxySource;

    TCommandLine()
    {
        Parser.setApplicationDescription(
            QStringLiteral("Downloads one file by FTP like the updater."));
        Parser.addHelpOption();
        Parser.addVersionOption();
        // One option a line: options of their own are added here, each with its default.
        Parser.addOptions({
            Port,
            User,
            Pass,
            Active,
            Timeout,
            Tls,
            Ca,
            Proxy,
            Continue,
            MinRate,
            LimitRate,
            Epsv,
            Quiet,
            Verbose,
        });
        Parser.addPositionalArgument(
            QStringLiteral("HOST"),
            QStringLiteral("Server name or address (ftpes://HOST for TLS)."));
        Parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Remote directory."));
        Parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Remote file name."));
        Parser.addPositionalArgument(
            QStringLiteral("LOCALPATH"),
            QStringLiteral("Where to save it; \"-\": to stdout once it is whole (the lines then "
                           "go to stderr); %1: nowhere.")
#ifdef Q_OS_WIN
                .arg(QStringLiteral("NUL"))
#else
                .arg(QStringLiteral("/dev/null"))
#endif
        );
    }

    static QString Epilogue()
    {
        return QStringLiteral("Output: the steps on stdout (stderr with LOCALPATH \"-\"), the "
                              "error on stderr.\n"
                              "Environment: USER, else LOGNAME (USERNAME on Windows): the "
                              "default password.\n"
                              "Exit status: 0 the file was downloaded, 1 it was not, 64 usage "
                              "error (a bad option,\na bad value, a missing argument).");
    }

    /// Reads `arguments` into the settings of `download` and the client's `timeout` (help
    /// and version are printed here); with Usage, `why` says what is wrong with them.
    ToolConsole::TRequest Read(const QStringList &arguments, TPackageDownload &download,
                               int &timeout, QString *why)
    {
        const ToolConsole::TRequest request =
            ToolConsole::Parse(Parser, arguments, why, Epilogue());
        if (request != ToolConsole::TRequest::Run)
            return request;
        *why = Check(download, timeout);
        return why->isEmpty() ? request : ToolConsole::TRequest::Usage;
    }

private:
    QString Check(TPackageDownload &download, int &timeout)
    {
        const QStringList args = Parser.positionalArguments();
        if (args.size() != 4)
            return QStringLiteral("expected HOST DIR FILE LOCALPATH");
        bool timeoutOk = false;
        timeout = Parser.value(Timeout).toInt(&timeoutOk);
        if (!timeoutOk || timeout < 0)
            return QStringLiteral("--timeout needs a number of seconds");
        if (Parser.isSet(Quiet) && Parser.isSet(Verbose))
            return QStringLiteral("-q and --verbose exclude each other");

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
        if (!target.error.isEmpty())
            return target.error;
        if (target.host.isEmpty())
            return QStringLiteral("HOST \"%1\" names no host").arg(args.at(0));
        if (const QString why = ServerCheck::PortProblem(download.Port); !why.isEmpty())
            return why;
        ProxySource = UpdateSettings::Proxy(Parser.value(Proxy), Parser.isSet(Proxy));
        download.Proxy = UpdateSettings::ProxyFor(ProxySource, target.host);
        if (Parser.isSet(Proxy)) {
            if (const QString why = ProxySetting::Parse(download.Proxy).Error; !why.isEmpty())
                return QStringLiteral("--proxy: ") + why;
        }
        if (Parser.isSet(Ca) && !download.Tls)
            return QStringLiteral("--cacert needs --tls");
        download.QuitWhenDone = true;
        download.Resume = Parser.isSet(Continue);
        if (download.Resume && DestinationOf(download.LocalPath) != TDestination::File)
            return QStringLiteral("--continue needs a file as LOCALPATH");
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

    ToolConsole::Setup();

    TCommandLine commandLine;
    TPackageDownload download;
    int timeout = 0;
    QString why;
    switch (commandLine.Read(Arguments(argc, argv), download, timeout, &why)) {
    case ToolConsole::TRequest::Help:
    case ToolConsole::TRequest::Version:
        return 0;
    case ToolConsole::TRequest::Usage:
        return ToolConsole::UsageError(TerminalSafeText(NativePath::Shown(why)));
    case ToolConsole::TRequest::Run:
        break;
    }
    g_quiet = commandLine.Parser.isSet(commandLine.Quiet);
    const bool verbose = commandLine.Parser.isSet(commandLine.Verbose);

    // "-" and the null device: the file is fetched into a directory of this account's own
    // and then written out whole (or not at all), so that a download that does not count
    // leaves nothing half-written behind on stdout.
    const TDestination destination = DestinationOf(download.LocalPath);
    QTemporaryDir holder;
    if (destination != TDestination::File) {
        if (!holder.isValid())
            return Fail(QStringLiteral("cannot make a temporary directory: ") +
                        holder.errorString());
        download.LocalPath = QDir::toNativeSeparators(holder.filePath(QStringLiteral("download")));
    }
    if (destination == TDestination::Stdout)
        g_lines = stderr;
    download.OnLog = Print;
    // The retrieval makes LOCALPATH (any older file went first): a download that does not
    // count leaves nothing there, not even an empty file.
    bool retrieving = false;
    download.OnTransferStart = [&retrieving](qint64) { retrieving = true; };

    // The client as the updater sets it up; its dialogue with the server is shown with
    // --verbose.
    TFtpClient client;
    ClientSetup::Configure(client, timeout, [verbose](const QString &line) {
        if (verbose || !ToolConsole::IsFtpDialogue(line))
            Print(line);
    });
    if (!download.Proxy.isEmpty())
        Print(UpdateSettings::ProxyLine(commandLine.ProxySource, QStringLiteral("--proxy")));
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
    if (destination == TDestination::Stdout) {
        if (!result.Package)
            return Fail(QStringLiteral("the downloaded file cannot be read"));
        if (const QString failure = CopyToStdout(*result.Package); !failure.isEmpty())
            return Fail(failure);
    }
    return 0;
}
