// payroll-update: the whole update without the window, for scripts and configuration
// management. Downloads the package, extracts the payroll file, searches the drives and
// replaces every copy after a time-stamped backup; "restore" puts the newest backups back.
// Exit status 0: every copy updated (or restored, or all up to date); 1: nothing changed;
// 2: some copies failed, or the search could not search some places; 64: usage error (a bad
// option, a bad value, a missing argument; under --json still one JSON object); 100: --check
// found an update available.
// Streams: the log on stdout, its warnings and errors also on stderr; with --json the JSON
// summary alone on stdout and the log on stderr. -q: errors only; --verbose: the FTP
// dialogue too. The run's outcome is its last line, and on Windows an event in the
// Application log (source "payroll-update", EventLog.h).

#include "Commands.h"
#include "Console.h"
#include "EventLog.h"
#include "ServerCheck.h"
#include "Summary.h"
#include "ToolConsole.h"

#include "files/NativePath.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "settings/ProxySetting.h"
#include "settings/UpdateSettings.h"
#include "update/Platform.h"
#include "version/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#ifdef Q_OS_WIN
#include <atomic>

#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

/// What the operator's stream gets at once when the first interrupt comes, from the
/// handler itself: a long copy must not keep the acknowledgement waiting.
const char StopLine[] = "Interrupted: stopping after the current copy\n";
const char GiveUpLine[] =
    "Interrupted again: the current copy is given up, the installed file stays as it was\n";

/// The first stop request of the run: the run stops between two safe points, and a
/// download in progress is aborted. The line reached the operator's stream already.
void RequestStop(TStopRequest &stop, TConsole &console)
{
    if (stop.Requested)
        return;
    stop.Requested = true;
    console.Line(QString::fromLatin1(StopLine).trimmed(), false);
    if (stop.Client)
        stop.Client->AbortAsync();
}

#ifdef Q_OS_WIN
TStopRequest *g_stop = nullptr;
TConsole *g_console = nullptr;
int g_streamFd = -1;
std::atomic<int> g_interrupts{0};

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    const int count = ++g_interrupts;
    // A third interrupt gets the system's handling, which ends the process at once: the
    // copies in place are whole whatever step it stops.
    if (count > 2)
        return FALSE;
    if (count == 1) {
        _write(g_streamFd, StopLine, unsigned(sizeof StopLine - 1));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { RequestStop(*g_stop, *g_console); },
            Qt::QueuedConnection);
    } else {
        _write(g_streamFd, GiveUpLine, unsigned(sizeof GiveUpLine - 1));
    }
    return TRUE;
}

/// Turns Ctrl+C, Ctrl+Break and the console's closing into a stop request seen by the
/// event loop; a second one gives up the copy in progress.
void WatchStopSignals(TStopRequest &stop, TConsole &console)
{
    g_stop = &stop;
    g_console = &console;
    g_streamFd = console.StreamFd();
    stop.GiveUpCopy = [] { return g_interrupts.load() >= 2; };
    // A process started in a group of its own ignores Ctrl+C until it says otherwise.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}
#else
int g_signalPipe[2] = {-1, -1};
int g_streamFd = -1;
volatile std::sig_atomic_t g_interrupts = 0;

extern "C" void OnStopSignal(int signal)
{
    // The first interrupt stops the run between two safe points, the second gives up the
    // copy in progress, a third ends the process at once: the copies in place are whole
    // whatever step it stops.
    const int count = g_interrupts + 1;
    g_interrupts = count;
    if (count > 2) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char *line = count == 1 ? StopLine : GiveUpLine;
    const size_t size = count == 1 ? sizeof StopLine - 1 : sizeof GiveUpLine - 1;
    [[maybe_unused]] const ssize_t shown = write(g_streamFd, line, size);
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_signalPipe[1], &byte, 1);
}

/// Turns SIGINT, SIGTERM and SIGHUP (the terminal or the session going away) into a stop
/// request seen by the event loop; a second one gives up the copy in progress.
void WatchStopSignals(TStopRequest &stop, TConsole &console)
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_streamFd = console.StreamFd();
    stop.GiveUpCopy = [] { return g_interrupts >= 2; };
    auto *notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [&stop, &console] {
        char byte = 0;
        while (read(g_signalPipe[0], &byte, 1) > 0) {
        }
        RequestStop(stop, console);
    });
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A closed terminal must not end the run through a write to it either.
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

/// Whether stderr is a systemd service's connection to the journal: JOURNAL_STREAM names
/// its device and inode (systemd.exec(5)).
bool StderrIsJournal()
{
#ifdef Q_OS_WIN
    return false;
#else
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const QList<QByteArray> parts = stream.split(':');
    struct stat st;
    if (parts.size() != 2 || fstat(STDERR_FILENO, &st) != 0)
        return false;
    bool deviceOk = false, inodeOk = false;
    const qulonglong device = parts[0].toULongLong(&deviceOk);
    const qulonglong inode = parts[1].toULongLong(&inodeOk);
    return deviceOk && inodeOk && device == qulonglong(st.st_dev) && inode == qulonglong(st.st_ino);
#endif
}

/// `drive` as a path from the root: a relative one counts from the current directory, read
/// byte for byte; a drive letter ("C", "C:") stays as it is.
QString AbsoluteDrive(const QString &drive)
{
#ifdef Q_OS_WIN
    const bool letter = !drive.isEmpty() && drive.size() <= 2 && drive.front().isLetter() &&
                        (drive.size() == 1 || drive.at(1) == QLatin1Char(':'));
    if (letter || drive.isEmpty())
        return drive;
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::current().absoluteFilePath(drive)));
#else
    if (drive.startsWith(QLatin1Char('/')) || drive.isEmpty())
        return drive.size() > 1 ? QDir::cleanPath(drive) : drive;
    QByteArray here(4096, '\0');
    if (!getcwd(here.data(), size_t(here.size())))
        return drive;
    here.truncate(qsizetype(std::strlen(here.constData())));
    return QDir::cleanPath(NativePath::Decode(here) + QLatin1Char('/') + drive);
#endif
}

/// The command line with every byte of a POSIX argument kept (a --drive or --log name that
/// is no UTF-8 reaches the system as it was given); Windows hands its arguments over as text.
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

/// The command line: its options, their texts, and what they give the run.
struct TCommandLine
{
    QCommandLineParser Parser;
    const QCommandLineOption Host{
        QStringLiteral("host"),
        QStringLiteral("Update server: host, host:port or [v6addr]:port, as ftpes://... for "
                       "explicit TLS; several comma-separated are tried in order (default: "
                       "PAYROLL_UPDATE_HOST, else the machine settings, else the build setting)."),
        QStringLiteral("H[:P]")};
    const QCommandLineOption Ca{
        QStringLiteral("ca"),
        QStringLiteral("PEM file of the certificate authorities to trust for TLS (default: "
                       "PAYROLL_UPDATE_CA, else the machine settings, else the build setting, "
                       "else the system's)."),
        QStringLiteral("FILE")};
    const QCommandLineOption Proxy = ServerCheck::ProxyOption();
    const QCommandLineOption Drive{
        QStringLiteral("drive"),
        QStringLiteral("Where to search (repeatable; default: the root filesystem)."),
        QStringLiteral("PATH")};
    const QCommandLineOption Exclude{
        QStringLiteral("exclude"),
        QStringLiteral("A directory the search leaves out, with all below it (repeatable; "
                       "default: none beyond the updater's own working places)."),
        QStringLiteral("PATH")};
    const QCommandLineOption DryRun{
        QStringLiteral("dry-run"),
        QStringLiteral("Change no installed file; list what would be done.")};
    const QCommandLineOption CheckOnly{
        QStringLiteral("check"),
        QStringLiteral("Only find out whether an update is available: fetches the package's "
                       "size, modification time and signature, not the package, and changes "
                       "nothing. Exit status 0 when every copy holds the server's package, "
                       "100 when an update is available (or it cannot be known without the "
                       "package), 1 or 2 as an update.")};
    const QCommandLineOption Keep{
        QStringLiteral("keep"),
        QStringLiteral("After a copy is replaced, keep its N newest backups and remove the "
                       "older ones (N at least 1; default: keep all)."),
        QStringLiteral("N")};
    const QCommandLineOption Json{
        QStringLiteral("json"),
        QStringLiteral("Print one JSON summary on stdout; the log goes to stderr.")};
    const QCommandLineOption Log{
        QStringLiteral("log"),
        QStringLiteral("Append the log to FILE, each line with its ISO 8601 time and zone, "
                       "severity and process (default: no file)."),
        QStringLiteral("FILE")};
    const QCommandLineOption Syslog{
        QStringLiteral("syslog"),
        QStringLiteral("Send the log to syslog (facility daemon) with each line's priority; "
                       "journald reads it there. Not on Windows, where every run's outcome "
                       "goes to the Application event log.")};
    const QCommandLineOption Quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Show errors only (on stderr).")};
    const QCommandLineOption Verbose{
        QStringLiteral("verbose"),
        QStringLiteral("Show the FTP dialogue with the server too (default: the steps, their "
                       "warnings and errors, and the outcome).")};
    const QCommandLineOption Timeout{
        QStringLiteral("timeout"),
        QStringLiteral("Seconds without progress before the download gives up (default: 15)."),
        QStringLiteral("S"), QStringLiteral("15")};
    const QCommandLineOption MinRate{
        QStringLiteral("min-rate"),
        QStringLiteral("Bytes the package must bring within every --timeout seconds of its "
                       "transfer, else it ends as too slow (0: no such limit; default: 1024)."),
        QStringLiteral("BYTES"), QStringLiteral("1024")};
    const QCommandLineOption LimitRate{
        QStringLiteral("limit-rate"),
        QStringLiteral("Cap on the download's rate in bytes per second; k, M and G suffixes "
                       "count 1024, 1024² and 1024³ (\"512k\"); 0: no cap (default: "
                       "PAYROLL_UPDATE_RATE_LIMIT, else the machine setting UpdateRateLimit, "
                       "else none)."),
        QStringLiteral("RATE")};
    const QCommandLineOption Epsv{
        QStringLiteral("epsv"),
        QStringLiteral("Ask for the data connection with EPSV on IPv4 too (default: PASV; "
                       "IPv6 always uses EPSV).")};
    const QCommandLineOption RetryFor{
        QStringLiteral("retry-for"),
        QStringLiteral("Seconds within which servers that refuse the session for now (421, "
                       "busy) are tried again, after growing random waits (0: once; default: "
                       "300)."),
        QStringLiteral("SECONDS"), QStringLiteral("300")};
    const QCommandLineOption WaitLock{
        QStringLiteral("wait-lock"),
        QStringLiteral("Seconds to wait for another update that holds the machine's update "
                       "lock (0: give up at once; default: 0)."),
        QStringLiteral("SECONDS"), QStringLiteral("0")};

    TCommandLine()
    {
        Parser.setApplicationDescription(QStringLiteral(
            "Updates every installed copy of the payroll system from the update server, or "
            "with \"restore\" puts back the newest backup of each."));
        Parser.addHelpOption();
        Parser.addVersionOption();
        // One option a line: options of their own are added here, each with its default.
        Parser.addOptions({
            Host,    Ca,  Proxy,  Drive,   Exclude, DryRun,    CheckOnly, Keep,     Json,     Quiet,
            Verbose, Log, Syslog, Timeout, MinRate, LimitRate, Epsv,      RetryFor, WaitLock,
        });
        Parser.addPositionalArgument(QStringLiteral("restore"),
                                     QStringLiteral("Put back the newest backup of every copy."),
                                     QStringLiteral("[restore]"));
    }

    /// What --help shows after the options.
    static QString Epilogue()
    {
        return QStringLiteral(R"(Output:
  The log goes to stdout, and its warnings and errors also to stderr (once where
  both lead to the same terminal or file), so that failures show when stdout is
  thrown away. With --json, stdout carries the JSON summary alone and the log
  goes to stderr. The last line is the run's outcome. On a terminal the download
  shows its rate and the time left, the search the copies found so far.
  Under systemd (stderr is the journal: JOURNAL_STREAM) every line goes to
  stderr only, after its priority as "<N>"; with --syslog there, to syslog only.
  On Windows each run's outcome is also an event in the Application log (source
  payroll-update; 1000 success, 1001 partial, 1002 failure, 1003 update
  available).

Environment (the command line wins; then these; then the machine settings):
  PAYROLL_UPDATE_HOST  update servers, as --host (machine setting UpdateHost)
  PAYROLL_UPDATE_CA    certificate authorities, as --ca (machine setting UpdateCa)
  PAYROLL_UPDATE_KEY   the publisher's public key that the package's signature
                       must match (machine setting UpdateKey)
  PAYROLL_UPDATE_RATE_LIMIT
                       a cap on the download's rate, as --limit-rate (machine
                       setting UpdateRateLimit)
  ftp_proxy, all_proxy the proxy, as --proxy (either case; no_proxy: the servers
                       reached directly; machine setting UpdateProxy)
  PAYROLL_UPDATE_STATE the working directory (here: %1)
  PAYROLL_UPDATE_LOCK  the machine's update lock (here: %2)

Exit status:
  0    every copy updated or restored (or all already up to date)
  1    nothing changed: no copy found, or an earlier step failed
  2    some copies failed, or some places could not be searched
  64   usage error: a bad option, a bad value, a missing argument
       (with --json still one JSON object with exit_status and error)
  100  --check: an update is available)")
            .arg(NativePath::Shown(Platform::StateDirectory()),
                 NativePath::Shown(Platform::UpdateLockPath()));
    }

    /// Reads `arguments` into `options` and `restore` (help and version are printed here);
    /// with Usage, `why` says what is wrong with them.
    ToolConsole::TRequest Read(const QStringList &arguments, TRunOptions &options, bool &restore,
                               QString *why)
    {
        const ToolConsole::TRequest request =
            ToolConsole::Parse(Parser, arguments, why, Epilogue());
        if (request != ToolConsole::TRequest::Run)
            return request;
        *why = Check(options, restore);
        return why->isEmpty() ? request : ToolConsole::TRequest::Usage;
    }

private:
    /// What is wrong with the parsed command line; empty when it can be used.
    QString Check(TRunOptions &options, bool &restore)
    {
        const QStringList args = Parser.positionalArguments();
        restore = args.size() == 1 && args.first() == QLatin1String("restore");
        if (!args.isEmpty() && !restore)
            return QStringLiteral("unknown command \"%1\"").arg(args.join(' '));
        if (restore && (Parser.isSet(Host) || Parser.isSet(Timeout) || Parser.isSet(Ca) ||
                        Parser.isSet(Proxy) || Parser.isSet(MinRate) || Parser.isSet(RetryFor) ||
                        Parser.isSet(LimitRate) || Parser.isSet(Epsv)))
            return QStringLiteral("restore takes no server");
        if (restore && (Parser.isSet(CheckOnly) || Parser.isSet(Keep)))
            return QStringLiteral("restore takes neither --check nor --keep");
        if (Parser.isSet(CheckOnly) && Parser.isSet(Keep))
            return QStringLiteral("--check changes nothing: it takes no --keep");

        if (Parser.isSet(Quiet) && Parser.isSet(Verbose))
            return QStringLiteral("-q and --verbose exclude each other");
#ifdef Q_OS_WIN
        if (Parser.isSet(Syslog))
            return QStringLiteral("--syslog is not available on Windows: every run's outcome "
                                  "goes to the Application event log");
#endif
        options.Server = UpdateSettings::Host(Parser.value(Host));
        if (Parser.isSet(Host))
            if (const QString why = ServerCheck::SettingProblem(Parser.value(Host)); !why.isEmpty())
                return QStringLiteral("--host: ") + why;
        options.CaFile = Parser.value(Ca);
        options.Proxy = UpdateSettings::Proxy(Parser.value(Proxy), Parser.isSet(Proxy));
        if (Parser.isSet(Proxy)) {
            if (const QString why = ProxySetting::Parse(options.Proxy.Value).Error; !why.isEmpty())
                return QStringLiteral("--proxy: ") + why;
        }
        // A relative drive counts from where the tool was started; one given twice is one.
        for (const QString &drive : Parser.values(Drive))
            options.Drives << AbsoluteDrive(drive);
        options.Drives.removeDuplicates();
        if (options.Drives.isEmpty())
            options.Drives << Platform::DefaultDrive();
        for (const QString &dir : Parser.values(Exclude)) {
            if (dir.isEmpty())
                return QStringLiteral("--exclude needs a directory");
            options.Excluded << AbsoluteDrive(dir);
        }
        options.Excluded.removeDuplicates();
        options.DryRun = Parser.isSet(DryRun);
        options.Check = Parser.isSet(CheckOnly);
        if (Parser.isSet(Keep)) {
            bool keepOk = false;
            options.Keep = Parser.value(Keep).toInt(&keepOk);
            if (!keepOk || options.Keep < 1)
                return QStringLiteral("--keep needs a number of backups, at least 1");
        }
        bool timeoutOk = false;
        options.Timeout = Parser.value(Timeout).toInt(&timeoutOk);
        if (!timeoutOk || options.Timeout < 0)
            return QStringLiteral("--timeout needs a number of seconds");
        bool minRateOk = false;
        options.MinRate = Parser.value(MinRate).toLongLong(&minRateOk);
        if (!minRateOk || options.MinRate < 0)
            return QStringLiteral("--min-rate needs a number of bytes");
        qint64 commandRate = 0;
        if (Parser.isSet(LimitRate) &&
            !UpdateSettings::ParseRate(Parser.value(LimitRate), &commandRate))
            return QStringLiteral("--limit-rate needs a rate in bytes per second (e.g. 512k, 1M)");
        options.RateLimit = UpdateSettings::RateLimit(Parser.value(LimitRate));
        options.Epsv = Parser.isSet(Epsv);
        bool retryForOk = false;
        options.RetryFor = Parser.value(RetryFor).toInt(&retryForOk);
        if (!retryForOk || options.RetryFor < 0)
            return QStringLiteral("--retry-for needs a number of seconds");
        bool waitLockOk = false;
        options.WaitLock = Parser.value(WaitLock).toInt(&waitLockOk);
        if (!waitLockOk || options.WaitLock < 0)
            return QStringLiteral("--wait-lock needs a number of seconds");
        return {};
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("payroll-update"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));
    ToolConsole::Setup();

    const QStringList arguments = Arguments(argc, argv);
    TCommandLine commandLine;
    TRunOptions options;
    bool restore = false;
    QString why;
    switch (commandLine.Read(arguments, options, restore, &why)) {
    case ToolConsole::TRequest::Help:
    case ToolConsole::TRequest::Version:
        return 0;
    case ToolConsole::TRequest::Usage:
        // A command line too wrong to be parsed may still have asked for JSON.
        return ToolConsole::UsageError(NativePath::Shown(why),
                                       ToolConsole::HasOption(arguments, QStringLiteral("--json")));
    case ToolConsole::TRequest::Run:
        break;
    }

    const QCommandLineParser &parser = commandLine.Parser;
    const bool json = parser.isSet(commandLine.Json);
    const bool syslog = parser.isSet(commandLine.Syslog);
    // The log on stdout with its warnings and errors also on stderr; with --json, stdout is
    // the summary's and the log goes to stderr alone; under systemd, stderr is the journal.
    const bool journal = StderrIsJournal();
    FILE *stream = json || journal ? stderr : stdout;
    FILE *errors =
        stream == stdout && !ToolConsole::SameDestination(stdout, stderr) ? stderr : nullptr;
    TConsole console(stream, ToolConsole::IsTerminal(stream), errors);
    console.SetVerbosity(parser.isSet(commandLine.Quiet)     ? TVerbosity::Quiet
                         : parser.isSet(commandLine.Verbose) ? TVerbosity::Verbose
                                                             : TVerbosity::Normal);
    console.SetJournalPrefixes(journal);
    // In the journal once: syslog brings the lines there when asked to.
    console.SetStreamsOff(journal && syslog);
    if (syslog)
        console.OpenSyslog();

    // A log that cannot be opened stops the run before anything is done, with one line.
    if (parser.isSet(commandLine.Log)) {
        QString reason;
        if (!console.OpenLog(parser.value(commandLine.Log), &reason)) {
            const QString line = QStringLiteral("cannot open the log file %1: %2")
                                     .arg(parser.value(commandLine.Log), reason);
            ToolConsole::WriteLine(stderr, QStringLiteral("payroll-update: ") +
                                               TerminalSafeText(NativePath::Shown(line)));
            EventLog::Report(1, line);
            return 1;
        }
    }

    TSummary summary;
    TStopRequest stop;
    WatchStopSignals(stop, console);
    if (restore)
        RunRestore(options, console, summary, stop);
    else if (options.Check)
        RunCheck(options, console, summary, stop);
    else
        RunUpdate(options, console, summary, stop);

    // The outcome ends the log, unless the error that stopped the run ended it already.
    const int status = summary.ExitStatus();
    const QString outcome = summary.OutcomeLine();
    if (!(status == 1 && !summary.Error.isEmpty() && console.LastError() == summary.Error))
        console.Line(status == 0 || status == 100 ? TSeverity::Notice : TSeverity::Error, outcome);
    EventLog::Report(status, TerminalSafeText(NativePath::Shown(outcome)));

    if (json)
        ToolConsole::Write(stdout, QString::fromUtf8(summary.Json()));
    return status;
}
