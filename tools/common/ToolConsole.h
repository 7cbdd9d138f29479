#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

/// The conventions every command-line tool keeps: `--help` and `--version` on standard
/// output with exit status 0, usage errors on standard error with UsageExitStatus, never a
/// message box (a Windows program without a console gets none either), and text in UTF-8
/// when the stream is a file or a pipe (a Windows console gets it as wide characters).
namespace ToolConsole {

/// The exit status of a usage error (a bad option, a bad value, a missing argument), as
/// sysexits' EX_USAGE.
constexpr int UsageExitStatus = 64;

/// Prepares the standard streams: on Windows, binary mode (the tool writes "\r\n" itself
/// where it means it) and escape sequences on a console. Call once, first.
void Setup();

/// Writes `text` as it stands to `stream` and flushes it: UTF-8 bytes to a file or a pipe;
/// on a Windows console, wide characters.
void Write(FILE *stream, const QString &text);
/// `text` and a line end.
void WriteLine(FILE *stream, const QString &text);

/// Whether `stream` is a terminal (a console on Windows).
bool IsTerminal(FILE *stream);
/// Whether `a` and `b` lead to the same place (the same terminal, file or pipe): a line meant
/// for both is then written once.
bool SameDestination(FILE *a, FILE *b);

/// What the command line asks of the tool.
enum class TRequest {
    Run,     ///< do the work
    Help,    ///< the help was printed
    Version, ///< the version was printed
    Usage,   ///< the command line is wrong: the error text says how
};

/// Parses `arguments` with `parser` (which has addHelpOption and addVersionOption). Prints
/// the help (with `epilogue` after the parser's text) or the version itself, on stdout;
/// a wrong command line gives Usage with `error` set and prints nothing.
TRequest Parse(QCommandLineParser &parser, const QStringList &arguments, QString *error,
               const QString &epilogue = {});

/// Parse() for a tool without --json: the exit status when the tool is to end at once (0
/// after the help or the version, UsageExitStatus after a usage error, which is printed),
/// nothing when it is to run.
std::optional<int> ParseOrExit(QCommandLineParser &parser, const QStringList &arguments,
                               const QString &epilogue = {});

/// Prints "TOOL: MESSAGE" and a pointer to --help on stderr; with `json`, also one JSON
/// object {"exit_status": 64, "error": MESSAGE} on stdout. Returns UsageExitStatus.
int UsageError(const QString &message, bool json = false);

/// "NAME VERSION" on stdout; returns 0.
int PrintVersion();

/// `line` without the names of the program's exception classes that the FTP layer puts
/// into the replies it makes up itself ("500 ESocketException: Connect: invalid port"
/// becomes "500 Connect: invalid port"): the operator reads what happened, not how the
/// program is built.
QString Plain(const QString &line);

/// Whether `line`, one of the FTP client's lines as the activity log has them, is of the
/// dialogue with the server (commands, replies, connect codes), which the tools show with
/// --verbose only; the client's own notes ("FTP ! TLS: ...", the transfer's statistics) are
/// steps of the download and always shown.
bool IsFtpDialogue(const QString &line);

/// Whether `arguments` hold `option` (as "--name") before a "--" that ends the options.
bool HasOption(const QStringList &arguments, const QString &option);

} // namespace ToolConsole
