// The console conventions every tool keeps, as administrators and scripts meet them: help and
// version on stdout with exit status 0, usage errors on stderr with 64 (and one JSON object
// under --json), failures visible on stderr when stdout is thrown away, UTF-8 in files and
// pipes. Each tool runs with its output redirected to files and, on Windows, without a
// console: a message box there would wait for a click, and the run would not end.

#include "QStringPrinter.h"
#include "SystemHelpers.h"
#include "ZipBuilder.h"
#include "version/Version.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

// What one run of a tool left behind. When RunTool gives up early, because the tool did not start
// or did not end in time, the status stays -1 and both texts stay empty, so the caller's own
// checks fail beside the failure already recorded.
struct ToolRun
{
    int exitStatus = -1;
    QByteArray out;
    QByteArray err;
};

#ifdef Q_OS_WIN
/// `argument` quoted for a command line as the C runtime splits it.
std::wstring Quoted(const QString &argument)
{
    std::wstring quoted = L"\"";
    // Backslashes are held back until the next character is known, because the C runtime gives
    // them a special meaning only before a double quote.
    int backslashes = 0;
    for (const wchar_t c : argument.toStdWString()) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, each held backslash is doubled and one more escapes the quote: a\"b has
        // one, so 1 * 2 + 1 = 3 are written and then the quote. Before any other character they go
        // out as they came, so C:\dir keeps its single one.
        quoted.append(size_t(c == L'"' ? backslashes * 2 + 1 : backslashes), L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(size_t(backslashes * 2), L'\\');
    return quoted + L"\"";
}

/// An inheritable handle of `path`, made new for writing (or the null device).
HANDLE OutputHandle(const QString &path)
{
    // TRUE makes the handle inheritable. CreateProcessW passes on only such handles, even when it
    // is told to inherit.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties a file that is already there, so no bytes of an earlier run stay
    // behind a shorter output.
    return CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

/// Runs `program` with `args`, its stdout and stderr redirected to files of `dir` (and on
/// Windows without a console); `outToNull` throws its stdout away instead. Windows' line
/// ends come back as "\n". `extra` is added to the environment.
ToolRun RunTool(const char *program, const QStringList &args, const QTemporaryDir &dir,
                bool outToNull = false, const QProcessEnvironment &extra = {})
{
    // The two names are fixed, so a second run in the same directory replaces the first one's
    // files. That is why ToolRun carries the bytes and not the paths: a test can still compare an
    // earlier run after a later one.
    const QString outFile = dir.filePath(QStringLiteral("stdout.txt"));
    const QString errFile = dir.filePath(QStringLiteral("stderr.txt"));
    QFile::remove(outFile);
    // A JOURNAL_STREAM in `extra` names the stderr file by device and inode. Removing the file
    // could give its successor another inode, and the tool would no longer recognise its stderr as
    // that stream. The file is kept then, and opening it for the run empties it.
    if (!extra.contains(QStringLiteral("JOURNAL_STREAM")))
        QFile::remove(errFile);
    // The tool inherits the environment of the test, less two variables that would change its
    // behaviour on a machine where they happen to be set. `extra` goes in after the removal; the
    // other way round, a JOURNAL_STREAM asked for by the caller would be lost again.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("PAYROLL_UPDATE_HOST"));
    env.remove(QStringLiteral("JOURNAL_STREAM"));
    env.insert(extra);
    ToolRun run;
#ifdef Q_OS_WIN
    // The process is made here, with files as its standard handles and no console at all (as
    // under a scheduled task or a remote shell's redirection).
    std::wstring commandLine =
        Quoted(QDir::toNativeSeparators(SystemHelpers::BuiltProgram(program)));
    for (const QString &arg : args)
        commandLine += L" " + Quoted(arg);
    // The form CreateProcessW expects: NAME=value entries, each ended by a NUL, and one more NUL
    // after the last, as in A=1, NUL, B=2, NUL, NUL. The NUL is appended as a character, since a
    // string literal holding it would count as empty and add nothing.
    std::wstring block;
    for (const QString &key : env.keys())
        block += (key + QLatin1Char('=') + env.value(key)).toStdWString() + L'\0';
    block += L'\0';
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Reading from NUL gives end of file at once, so a tool that reads its stdin does not wait for
    // input.
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE output = OutputHandle(outToNull ? QStringLiteral("NUL") : outFile);
    HANDLE error = OutputHandle(errFile);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles set below would be ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION info{};
    // With no application name given, the program is the first quoted word of the command line.
    // The line is passed through data() because CreateProcessW may write into that buffer.
    // DETACHED_PROCESS gives the tool no console, and CREATE_UNICODE_ENVIRONMENT is needed because
    // the block holds wide characters.
    const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                        nullptr, &startup, &info);
    // The child has inherited handles of its own, so these are closed here whether or not it
    // started, ahead of the early returns below.
    CloseHandle(input);
    CloseHandle(output);
    CloseHandle(error);
    if (!started) {
        // ADD_FAILURE rather than an ASSERT macro: those return without a value and so cannot
        // stand in a function that returns a ToolRun.
        ADD_FAILURE() << "cannot start the tool: " << GetLastError();
        return run;
    }
    CloseHandle(info.hThread);
    // One minute is the limit for a run. A tool that is still there is ended by force, so that one
    // hanging tool costs a failure and not the whole test run.
    if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        ADD_FAILURE() << "the tool did not end (a message box waiting for a click?)";
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    run.exitStatus = int(code);
#else
    QProcess process;
    process.setProcessEnvironment(env);
    // QProcess writes straight to the files, so the output needs no reading while the tool runs
    // and cannot fill a pipe.
    if (outToNull)
        process.setStandardOutputFile(QProcess::nullDevice());
    else
        process.setStandardOutputFile(outFile);
    process.setStandardErrorFile(errFile);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(SystemHelpers::BuiltProgram(program), args);
    // This is also false when the program could not be started at all. After kill() the second
    // wait lets the process really end before the QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the tool did not end";
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is reported as -1 and
    // matches no expected status.
    run.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
#endif
    // With `outToNull` nothing was written here, and the removal above makes sure that no earlier
    // run's stdout is taken for this one's.
    run.out = ReadFile(outFile).replace("\r\n", "\n");
    run.err = ReadFile(errFile).replace("\r\n", "\n");
    return run;
}

// The tools that must all keep the common conventions; a new tool gets the checks of the next test
// by a row here. The paths are macros set by the build.
const struct
{
    // Compared with the tool's own output: it must open the version line and each usage error, so
    // it has to be spelled as the tool spells it.
    const char *name;
    const char *path;
} Tools[] = {
    {"payroll-update", PAYROLL_UPDATE_BINARY}, {"ftpget", FTPGET_BINARY},
    {"payroll-sign", PAYROLL_SIGN_BINARY},     {"drivesearch", DRIVESEARCH_BINARY},
    {"zipextract", ZIPEXTRACT_BINARY},
};

// --help and --version answer on stdout and do nothing else; a wrong option is a usage
// error of its own status, on stderr, that names the tool and points to --help.
TEST(ConventionsTest, EveryToolHasHelpVersionAndUsageErrors)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &tool : Tools) {
        SCOPED_TRACE(tool.name);
        const QByteArray name(tool.name);

        // The exact status and the empty stderr matter to scripts: a pipe such as --help into a
        // pager has to get the whole text and no error.
        const ToolRun help = RunTool(tool.path, {QStringLiteral("--help")}, dir);
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_TRUE(help.out.contains("Usage: ")) << help.out.toStdString();
        EXPECT_TRUE(help.out.contains("--version"));
        EXPECT_TRUE(help.out.contains("64")) << "the help names the usage error's status";
        EXPECT_EQ(help.err, QByteArray());

        const ToolRun version = RunTool(tool.path, {QStringLiteral("--version")}, dir);
        EXPECT_EQ(version.exitStatus, 0);
        EXPECT_EQ(version.out.trimmed(), name + ' ' + PAYROLL_VERSION);
        EXPECT_EQ(version.err, QByteArray());
        // The short form must print the very same line as the long one.
        EXPECT_EQ(RunTool(tool.path, {QStringLiteral("-v")}, dir).out.trimmed(),
                  name + ' ' + PAYROLL_VERSION);

        // The option is one that no tool knows. The message quotes it without its dashes, begins
        // with the tool's name and ends by pointing to the help.
        const ToolRun wrong = RunTool(tool.path, {QStringLiteral("--no-such-option")}, dir);
        EXPECT_EQ(wrong.exitStatus, 64);
        EXPECT_EQ(wrong.out, QByteArray());
        EXPECT_TRUE(wrong.err.startsWith(name + ": Unknown option 'no-such-option'"))
            << wrong.err.toStdString();
        EXPECT_TRUE(wrong.err.trimmed().endsWith("(see --help)"));
        // After trimming, the final line end is gone, so any newline left would mean a second
        // line.
        EXPECT_EQ(wrong.err.trimmed().count('\n'), 0) << "one line";
    }
}

// Each tool's own usage errors and clear one-line messages, stdout and stderr apart.
TEST(ConventionsTest, UsageErrorsAndMessagesTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 300 bytes of the letter x form no zip archive, yet the file exists and can be opened, so
    // zipextract gets as far as reading it and fails there.
    const QString notZip = dir.filePath(QStringLiteral("notzip.bin"));
    ASSERT_TRUE(WriteFile(notZip, QByteArray(300, 'x')));
    // A directory that is never made, with a non-ASCII first letter: its U+00DC must come out as
    // the UTF-8 bytes C3 9C in files, whatever the code page of the system. Native separators are
    // used because the expected messages repeat the path byte for byte.
    const QString missingDrive =
        QDir::toNativeSeparators(dir.filePath(QStringLiteral("\u00dcbersee-nowhere")));
    const QByteArray missingDriveUtf8 = missingDrive.toUtf8();
    // A loopback address, so that no row talks to a real update server. The rows using it expect
    // the run to fail over the missing drive.
    const QString server = QStringLiteral("127.0.0.1:1");
    // One row is one command line with what must and must not show. The members are filled by
    // position, so a row that sets one of the last flags has to spell out the members before it,
    // as the --json rows do with an empty list for `errLacks`.
    const struct
    {
        const char *name;
        const char *program;
        QStringList args;
        // Under --json the same number must also stand in the object's exit_status.
        int exitStatus;
        // An empty list, unlike {""}, checks nothing about stdout; the row that throws stdout away
        // and the plain drive search use it.
        std::vector<QByteArray> outHas; ///< UTF-8 bytes stdout holds; {""} alone: empty
        // Every text must occur somewhere in stderr. An empty list here does not demand an empty
        // stderr.
        std::vector<QByteArray> errHas;
        // Texts that must not reach stderr, such as "Exception" in the message about port 99999,
        // which is above the highest port, 65535, and has to be explained in plain words.
        std::vector<QByteArray> errLacks = {};
        bool outIsJson = false; ///< stdout is one JSON object with the exit status and error
        // Passed on to RunTool. Such a row can expect nothing of stdout, since none of it is kept.
        bool outToNull = false;
    } rows[] = {
        {"payroll-update: an unknown command",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("\u00dcpdate")},
         64,
         {""},
         {"payroll-update: unknown command \"\xc3\x9cpdate\""}},
        {"payroll-update: a usage error under --json is still one JSON object",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--json"), QStringLiteral("--timeout"), QStringLiteral("soon")},
         64,
         {"\"exit_status\": 64", "--timeout needs a number of seconds"},
         {"payroll-update: --timeout needs a number of seconds"},
         {},
         true},
        {"payroll-update: an option that is not one, under --json",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--json"), QStringLiteral("--\u00dc")},
         64,
         {"\"exit_status\": 64", "Unknown option '\xc3\x9c'"},
         {"payroll-update: Unknown option '\xc3\x9c'"},
         {},
         true},
        {"payroll-update: a missing value",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--host")},
         64,
         {""},
         {"payroll-update: Missing value after '--host'"}},
        {"payroll-update: a server list without a server",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--host"), QStringLiteral(",")},
         64,
         {""},
         {"payroll-update: --host: \",\" names no server"}},
        {"payroll-update: a port out of range, in the operator's words",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--json"), QStringLiteral("--host"), QStringLiteral("host:99999")},
         64,
         {"Port 99999 is not a valid port"},
         {"payroll-update: --host: host:99999: Port 99999 is not a valid port"},
         {"Exception", "500 "},
         true},
        {"payroll-update: -q and --verbose",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("-q"), QStringLiteral("--verbose")},
         64,
         {""},
         {"-q and --verbose exclude each other"}},
        {"payroll-update: a failure shows on stderr as well as in the log on stdout",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--host"), server, QStringLiteral("--drive"), missingDrive},
         1,
         {"Drive " + missingDriveUtf8 + " cannot be searched: no such directory\n"},
         {"Drive " + missingDriveUtf8 + " cannot be searched: no such directory"},
         {"Update server"}},
        {"payroll-update: with stdout thrown away the failure is still on stderr",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--host"), server, QStringLiteral("--drive"), missingDrive},
         1,
         {},
         {"Drive " + missingDriveUtf8 + " cannot be searched: no such directory"},
         {"Update server"},
         false,
         true},
        {"payroll-update: -q shows the error alone, on stderr",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("-q"), QStringLiteral("--host"), server, QStringLiteral("--drive"),
          missingDrive},
         1,
         {""},
         {"Drive " + missingDriveUtf8 + " cannot be searched: no such directory"},
         {"Update server"}},
        {"payroll-update: under --json the log is on stderr, once",
         PAYROLL_UPDATE_BINARY,
         {QStringLiteral("--json"), QStringLiteral("--host"), server, QStringLiteral("--drive"),
          missingDrive},
         1,
         {"\"exit_status\": 1", "\"error\": \"Drive "},
         {"Drive " + missingDriveUtf8 + " cannot be searched: no such directory\n"},
         {},
         true},
        {"ftpget: a port out of range",
         FTPGET_BINARY,
         {QStringLiteral("--port"), QStringLiteral("99999"), QStringLiteral("host"),
          QStringLiteral("/"), QStringLiteral("f"), QStringLiteral("f")},
         64,
         {""},
         {"ftpget: Port 99999 is not a valid port"},
         {"Exception"}},
        {"ftpget: missing arguments",
         FTPGET_BINARY,
         {QStringLiteral("host"), QStringLiteral("/")},
         64,
         {""},
         {"ftpget: expected HOST DIR FILE LOCALPATH"}},
        {"ftpget: --continue cannot continue stdout",
         FTPGET_BINARY,
         {QStringLiteral("--continue"), QStringLiteral("host"), QStringLiteral("/"),
          QStringLiteral("f"), QStringLiteral("-")},
         64,
         {""},
         {"ftpget: --continue needs a file as LOCALPATH"}},
        {"payroll-sign: no command",
         PAYROLL_SIGN_BINARY,
         {},
         64,
         {""},
         {"payroll-sign: a command is missing"}},
        {"drivesearch: --help searches nothing",
         DRIVESEARCH_BINARY,
         {QStringLiteral("--help")},
         0,
         {"Usage: "},
         {},
         {"Excluding"}},
        {"drivesearch: no directory",
         DRIVESEARCH_BINARY,
         {},
         64,
         {""},
         {"drivesearch: expected DIR [NAME]"}},
        {"drivesearch: a bad number of readers",
         DRIVESEARCH_BINARY,
         {QStringLiteral("--readers"), QStringLiteral("many"), QStringLiteral(".")},
         64,
         {""},
         {"drivesearch: --readers needs a number of threads"}},
        {"drivesearch: no empty exclusion lines",
         DRIVESEARCH_BINARY,
         {dir.path()},
         0,
         {},
         {},
         {"Excluding \n", "Excluding \r\n"}},
        {"zipextract: no member",
         ZIPEXTRACT_BINARY,
         {notZip},
         64,
         {""},
         {"zipextract: expected ARCHIVE MEMBER [DIRECTORY]"}},
        {"zipextract: the archive and the member are named",
         ZIPEXTRACT_BINARY,
         {notZip, QStringLiteral("PayrollSys.zip")},
         1,
         {""},
         {"zipextract: " + notZip.toUtf8() + ": PayrollSys.zip: Error reading zip file"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun run = RunTool(row.program, row.args, dir, row.outToNull);
        EXPECT_EQ(run.exitStatus, row.exitStatus) << run.err.toStdString();
        // Emptiness needs this check of its own: every byte array contains the empty text, so the
        // loop below would pass {""} for any output.
        if (row.outHas.size() == 1 && row.outHas.front().isEmpty()) {
            EXPECT_EQ(run.out, QByteArray());
        }
        for (const QByteArray &text : row.outHas)
            EXPECT_TRUE(run.out.contains(text)) << run.out.toStdString();
        for (const QByteArray &text : row.errHas)
            EXPECT_TRUE(run.err.contains(text)) << run.err.toStdString();
        for (const QByteArray &text : row.errLacks)
            EXPECT_FALSE(run.err.contains(text)) << run.err.toStdString();
        // The whole of stdout is parsed, so a log line before or after the object already breaks
        // the parse. A missing exit_status reads as 0, which no row with this flag expects, so it
        // is caught as well.
        if (row.outIsJson) {
            QJsonParseError error{};
            const QJsonObject json = QJsonDocument::fromJson(run.out, &error).object();
            EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
            EXPECT_EQ(json.value(QStringLiteral("exit_status")).toInt(), row.exitStatus);
            EXPECT_FALSE(json.value(QStringLiteral("error")).toString().isEmpty());
        }
        // No line of any tool names a class of the program.
        EXPECT_FALSE(QRegularExpression(QStringLiteral("\\bE[A-Z][A-Za-z]*Exception\\b"))
                         .match(QString::fromUtf8(run.out + run.err))
                         .hasMatch());
    }
}

// The help says what the defaults are, where the environment comes in, and the exit statuses.
TEST(ConventionsTest, PayrollUpdateHelpNamesDefaultsEnvironmentAndExitStatuses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ToolRun help = RunTool(PAYROLL_UPDATE_BINARY, {QStringLiteral("--help")}, dir);
    // Fatal, because without the help text every entry of the list below would be reported as
    // missing.
    ASSERT_EQ(help.exitStatus, 0);
    // The texts are matched with their exact spacing, as in "0    every copy", so a new column
    // layout of the help needs a change here too.
    for (const char *text :
         {"PAYROLL_UPDATE_HOST", "PAYROLL_UPDATE_CA", "PAYROLL_UPDATE_KEY", "default: 15",
          "default: 1024", "default: 300", "-q, --quiet", "--verbose", "--syslog", "--log <FILE>",
          "0    every copy", "1    nothing changed", "2    some copies failed", "64   usage error",
          "100  --check", "stderr"})
        EXPECT_TRUE(help.out.contains(text)) << text;
}

#ifndef Q_OS_WIN
// A systemd service's stderr is the journal's stream (JOURNAL_STREAM names it): every line
// goes there once, after its priority; stdout gets none of them.
TEST(ConventionsTest, UnderSystemdEveryLineCarriesItsPriority)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString errFile = dir.filePath(QStringLiteral("stderr.txt"));
    // The file has to exist before the run, because its device and inode numbers go into
    // JOURNAL_STREAM. RunTool then writes to this same file and does not make a new one.
    ASSERT_TRUE(WriteFile(errFile, QByteArray()));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(errFile).constData(), &st), 0);
    QProcessEnvironment env;
    // The form is device:inode in decimal, so inode 1234 on device 2049 gives "2049:1234".
    env.insert(QStringLiteral("JOURNAL_STREAM"),
               QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino)));
    // The drive directory does not exist, which gives one known error line to look for.
    const ToolRun run =
        RunTool(PAYROLL_UPDATE_BINARY,
                {QStringLiteral("--host"), QStringLiteral("127.0.0.1:1"), QStringLiteral("--drive"),
                 dir.filePath(QStringLiteral("nowhere"))},
                dir, false, env);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, QByteArray());
    // Comparing all of stderr shows two things at once: the line came only once, and it starts
    // with <3>, the syslog priority of an error. encodeName gives the path in the bytes the file
    // system uses.
    EXPECT_EQ(run.err, "<3>Drive " + QFile::encodeName(dir.filePath(QStringLiteral("nowhere"))) +
                           " cannot be searched: no such directory\n");

    // A JOURNAL_STREAM of another file (a shell started from the service) changes nothing.
    env.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("1:1"));
    // JOURNAL_STREAM is set again, so stderr.txt is kept and merely emptied; the <3> line of the
    // first run is gone before this one writes.
    const ToolRun other =
        RunTool(PAYROLL_UPDATE_BINARY,
                {QStringLiteral("--host"), QStringLiteral("127.0.0.1:1"), QStringLiteral("--drive"),
                 dir.filePath(QStringLiteral("nowhere"))},
                dir, false, env);
    // The failure is back on both streams, and as each begins with "Drive " there is no priority
    // in front.
    EXPECT_TRUE(other.out.startsWith("Drive ")) << other.out.toStdString();
    EXPECT_TRUE(other.err.startsWith("Drive ")) << other.err.toStdString();
}
#endif

#ifdef Q_OS_WIN
// The event log's texts are payroll-update.exe's own message table, the one the installer
// names as the source's EventMessageFile: each event ID has its text with the run's line.
TEST(ConventionsTest, TheMessageTableHoldsEveryEvent)
{
    const std::wstring path =
        QDir::toNativeSeparators(SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY)).toStdWString();
    // Loaded as a data file, the program is only mapped for its resources: none of its code runs
    // and its libraries are not looked up.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    const struct
    {
        DWORD id;
        // The fixed text that comes before the inserted line.
        const char *text;
    } events[] = {{1000, "The update run succeeded: "},
                  {1001, "The update run was incomplete: "},
                  {1002, "The update run failed: "},
                  {1003, "An update is available: "}};
    for (const auto &event : events) {
        SCOPED_TRACE(event.id);
        // The line carries a non-ASCII letter, to show that the insert passes through unharmed.
        const wchar_t *line = L"Done: 2 copies replaced, 0 up to date \u00dc";
        // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is read as an array of such values
        // and not as a va_list, hence the cast in the call. The first element fills the message's
        // %1.
        DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(line)};
        wchar_t buffer[512] = {};
        const DWORD size = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, event.id, 0x409,
            buffer, DWORD(std::size(buffer)), reinterpret_cast<va_list *>(inserts));
        // FormatMessageW returns 0 on failure, for instance when the table has no text for this
        // ID; otherwise the number of characters without the closing NUL.
        ASSERT_GT(size, 0u) << GetLastError();
        // Trimming drops the line end after the message, and what is left must be the fixed text
        // followed directly by the whole line.
        EXPECT_EQ(QString::fromWCharArray(buffer, int(size)).trimmed(),
                  QLatin1String(event.text) + QString::fromWCharArray(line));
    }
    FreeLibrary(module);
}
#endif

} // namespace
