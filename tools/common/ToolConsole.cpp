/*
 * Gives command line tools one way to write text, read their options and report misuse. Output
 * goes through Write, which picks between a Windows console and a plain byte stream. Parse sorts
 * the arguments into help, version, misuse or a normal run, and ParseOrExit turns that into an
 * exit status or leave to go on. Setup changes the console mode, so it belongs before the first
 * escape sequence is written.
 */
#include "ToolConsole.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ToolConsole {

namespace {

#ifdef Q_OS_WIN
/// The console behind `stream`; nullptr when it leads to a file, a pipe or nowhere.
HANDLE ConsoleOf(FILE *stream)
{
    // The C library answers -1 for a bad descriptor and -2 for a stream tied to no output; neither
    // is a handle to ask about.
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle == -1 || handle == -2)
        return nullptr;
    DWORD mode = 0;
    // The call succeeds for console handles only, so its success is the test and the mode itself
    // is dropped.
    return GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode)
               ? reinterpret_cast<HANDLE>(handle)
               : nullptr;
}
#endif

} // namespace

void Setup()
{
#ifdef Q_OS_WIN
    // The progress line redraws itself with escape sequences, which a console shows as
    // such only when asked.
    for (FILE *stream : {stdout, stderr})
        if (HANDLE console = ConsoleOf(stream)) {
            DWORD mode = 0;
            // The current mode is read first so that adding the flag keeps the others.
            if (GetConsoleMode(console, &mode))
                SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
#endif
}

void Write(FILE *stream, const QString &text)
{
#ifdef Q_OS_WIN
    if (HANDLE console = ConsoleOf(stream)) {
        // What the C library holds for the stream goes first, so that the order stays.
        std::fflush(stream);
        // A console takes UTF-16 directly, which keeps characters outside its code page intact.
        const std::wstring wide = text.toStdWString();
        DWORD written = 0;
        WriteConsoleW(console, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
#endif
    // Everything else gets UTF-8, whatever the locale, and is flushed at once so that a reader on
    // a pipe need not wait for a full buffer.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void WriteLine(FILE *stream, const QString &text)
{
    Write(stream, text + QLatin1Char('\n'));
}

bool IsTerminal(FILE *stream)
{
#ifdef Q_OS_WIN
    return ConsoleOf(stream) != nullptr;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool SameDestination(FILE *a, FILE *b)
{
#ifdef Q_OS_WIN
    // Two handles of one console; files and pipes are told apart by what they are.
    if (ConsoleOf(a) && ConsoleOf(b))
        return true;
    BY_HANDLE_FILE_INFORMATION one{}, other{};
    const auto handle = [](FILE *stream) {
        return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    };
    return GetFileInformationByHandle(handle(a), &one) &&
           GetFileInformationByHandle(handle(b), &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
#else
    struct stat one, other;
    // A closed stream fails here and counts as a different destination.
    if (fstat(fileno(a), &one) != 0 || fstat(fileno(b), &other) != 0)
        return false;
    // An inode number is unique only within its device, so both must match. After 2>&1 the two
    // streams share both, and the answer is true.
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino &&
           (S_ISCHR(one.st_mode) || S_ISREG(one.st_mode) || S_ISFIFO(one.st_mode) ||
            S_ISSOCK(one.st_mode));
#endif
}

// Sets `error` for Usage only. For Help and Version the text is already printed when this returns,
// and help wins when both are given.
TRequest Parse(QCommandLineParser &parser, const QStringList &arguments, QString *error,
               const QString &epilogue)
{
    // Never QCommandLineParser::process: on Windows without a console it shows the help,
    // the version and its errors in a message box that waits for a click.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        // UsageError appends " (see --help)", which would read badly after a full stop.
        if (error->endsWith(QLatin1Char('.')))
            error->chop(1);
        return TRequest::Usage;
    }
    // These are the names as typed, so each spelling is looked up; unlike isSet(), this gives no
    // warning for a name the parser does not define.
    const QStringList given = parser.optionNames();
    for (const char *name : {"h", "?", "help", "help-all"})
        if (given.contains(QLatin1String(name))) {
            QString text = parser.helpText();
            if (!epilogue.isEmpty())
                text += QLatin1Char('\n') + epilogue + QLatin1Char('\n');
            Write(stdout, text);
            return TRequest::Help;
        }
    if (given.contains(QLatin1String("v")) || given.contains(QLatin1String("version"))) {
        PrintVersion();
        return TRequest::Version;
    }
    return TRequest::Run;
}

// The message goes to stderr and the JSON object to stdout, so a program reading stdout gets JSON
// alone. The result is meant as the exit status.
int UsageError(const QString &message, bool json)
{
    WriteLine(stderr, QCoreApplication::applicationName() + QStringLiteral(": ") + message +
                          QStringLiteral(" (see --help)"));
    if (json) {
        const QJsonObject object{{QStringLiteral("exit_status"), UsageExitStatus},
                                 {QStringLiteral("error"), message}};
        Write(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)));
    }
    return UsageExitStatus;
}

int PrintVersion()
{
    WriteLine(stdout, QCoreApplication::applicationName() + QLatin1Char(' ') +
                          QCoreApplication::applicationVersion());
    return 0;
}

QString Plain(const QString &line)
{
    // The word boundary keeps longer names whole: "FtpException: login failed" becomes "login
    // failed", while "MyException: x" stays as it is.
    static const QRegularExpression className(
        QStringLiteral("\\b(?:ESocketException|FtpException|Exception): "));
    QString text = line;
    return text.remove(className);
}

bool IsFtpDialogue(const QString &line)
{
    // Only this exact prefix at the very start rules a line out; any other line counts, even an
    // empty one.
    return !line.startsWith(QLatin1String("FTP ! "));
}

// Looks at the raw arguments, so it needs no successful parse. The match is exact: "--json=1" does
// not count as "--json".
bool HasOption(const QStringList &arguments, const QString &option)
{
    // Index 0 is the program's name. After "--" come positional arguments, so in "tool -- --json"
    // the option is not given.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--"))
            return false;
        if (arguments.at(i) == option)
            return true;
    }
    return false;
}

// No value means carry on. Help and version yield 0, so callers must test whether a value is
// present, not whether it is nonzero.
std::optional<int> ParseOrExit(QCommandLineParser &parser, const QStringList &arguments,
                               const QString &epilogue)
{
    QString why;
    switch (Parse(parser, arguments, &why, epilogue)) {
    case TRequest::Help:
    case TRequest::Version:
        return 0;
    case TRequest::Usage:
        return UsageError(why);
    case TRequest::Run:
        break;
    }
    return std::nullopt;
}

} // namespace ToolConsole
