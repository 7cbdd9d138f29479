#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>

#include <cstdio>
#include <functional>

/// How much a line matters, as syslog(3) ranks it (the values are its levels).
enum class TSeverity { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

/// How much of the run the operator's stream shows: Quiet only the errors, Normal the steps,
/// their warnings and errors and the outcome, Verbose also the FTP dialogue (Debug lines).
enum class TVerbosity { Quiet, Normal, Verbose };

/// Where a run's lines go: the operator's stream (stdout, or stderr when stdout carries the
/// JSON summary), warnings and errors also to a second stream when one is given (stderr
/// beside stdout: a run whose stdout is thrown away still shows its failures), and a log
/// file and syslog when asked. On a terminal the download draws a progress bar with its
/// rate and the time left, and the search a count of directories and copies found, on one
/// line that the next log line replaces; elsewhere only the log lines are written.
class TConsole
{
public:
    /// `errors`: where warnings and errors are written as well; nullptr when nowhere else
    /// (it is the operator's stream itself, or leads to the same place).
    TConsole(FILE *stream, bool terminal, FILE *errors = nullptr);
    ~TConsole();

    void SetVerbosity(TVerbosity verbosity) { m_verbosity = verbosity; }
    TVerbosity Verbosity() const { return m_verbosity; }
    /// The operator's stream is read by the journal (a systemd service's stderr): each line
    /// there starts with its priority as sd-daemon(3) has it ("<4>").
    void SetJournalPrefixes(bool prefixes) { m_journalPrefixes = prefixes; }
    /// Nothing goes to the operator's streams (syslog carries the lines instead).
    void SetStreamsOff(bool off) { m_streamsOff = off; }

    /// Opens the log file `path` (its bytes as NativePath keeps them) to append to it, making
    /// it when it is missing; never through a link. False with the reason when it cannot be,
    /// and when it is no regular file, has a second name, belongs to another account or
    /// others may write it: a log in a shared directory must not turn the run's lines into
    /// another file.
    bool OpenLog(const QString &path, QString *reason);
    /// Sends every line from now on to syslog(3) too, with its priority (journald reads
    /// them there). False where there is no syslog (Windows).
    bool OpenSyslog();

    /// One log line of the steps (Info), stripped of control characters; with time,
    /// severity and process in the log file. With `shown` false it goes to the log file and
    /// syslog only (the stream has it already).
    void Line(const QString &text, bool shown = true);
    /// One line of `severity`.
    void Line(TSeverity severity, const QString &text);
    /// The descriptor of the operator's stream.
    int StreamFd() const { return fileno(m_stream); }
    /// The download has `count` bytes of `expected` (-1 when unknown).
    void Progress(qint64 count, qint64 expected);
    /// The search has gone through `directories` directories and found `copies` copies.
    void Searched(qint64 directories, qint64 copies = 0);

    /// A line of the log file: ISO 8601 time with its offset from UTC, the severity and the
    /// process ("2027-01-01T09:30:00+01:00 info payroll-update[4242]: done").
    static QString LogFileLine(const QDateTime &when, TSeverity severity, const QString &text);
    /// The severity's name in the log file: "error", "warning", "notice", "info", "debug".
    static QString SeverityName(TSeverity severity);
    /// The status line of a download of `count` of `expected` bytes (-1: unknown), `started`
    /// bytes at the first report and `elapsedMs` after it: bar, kbytes, rate, time left.
    static QString ProgressText(qint64 count, qint64 expected, qint64 started, qint64 elapsedMs);

    /// The text of the last error line; empty when none was written.
    const QString &LastError() const { return m_lastError; }

    /// Milliseconds of a monotonic clock, for the download's rate (a test sets its own).
    void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

private:
    /// Draws `text` on the status line, at most every RedrawMs unless `force`.
    void Status(const QString &text, bool force = false);
    void ClearStatus();
    /// `text` with its journal prefix when the stream has them.
    QString OnStream(TSeverity severity, const QString &text) const;

    static constexpr int RedrawMs = 100;

    FILE *m_stream;
    bool m_terminal;
    FILE *m_errors;
    TVerbosity m_verbosity = TVerbosity::Normal;
    bool m_journalPrefixes = false;
    bool m_streamsOff = false;
    bool m_syslog = false;
    bool m_statusShown = false;
    qint64 m_drawnAt = -1; ///< when the status line was drawn last (m_clock); -1: wiped
    QFile m_log;
    std::function<qint64()> m_clock;
    /// The download being drawn: bytes at its first report, when that was, the last count.
    qint64 m_transferStart = -1;
    qint64 m_transferStartMs = 0;
    qint64 m_lastCount = -1;
    QString m_lastError;
};
