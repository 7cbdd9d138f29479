#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdio>

/// Where a run's lines go: the operator's stream (stdout, or stderr when stdout carries the
/// JSON summary), and a log file when one is named. On a terminal the download draws a
/// progress bar and the search a count of directories, on one line that the next log line
/// replaces; elsewhere only the log lines are written.
class TConsole
{
public:
    TConsole(FILE *stream, bool terminal);

    /// Opens the log file `path` (its bytes as NativePath keeps them) to append to it, making
    /// it when it is missing; never through a link. False with the reason when it cannot be,
    /// and when it is no regular file, has a second name, belongs to another account or
    /// others may write it: a log in a shared directory must not turn the run's lines into
    /// another file.
    bool OpenLog(const QString &path, QString *reason);

    /// One log line, stripped of control characters; time-stamped in the log file.
    /// With `shown` false it goes to the log file only (the stream has it already).
    void Line(const QString &text, bool shown = true);
    /// The descriptor of the operator's stream.
    int StreamFd() const { return fileno(m_stream); }
    /// The download has `count` bytes of `expected` (-1 when unknown).
    void Progress(qint64 count, qint64 expected);
    /// The search has gone through `directories` directories.
    void Searched(qint64 directories);

private:
    /// Draws `text` on the status line, at most every RedrawMs unless `force`.
    void Status(const QString &text, bool force = false);
    void ClearStatus();

    static constexpr int RedrawMs = 100;

    FILE *m_stream;
    bool m_terminal;
    bool m_statusShown = false;
    QElapsedTimer m_drawn;
    QFile m_log;
};
