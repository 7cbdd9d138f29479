/*
 * Sends a run's log lines to the operator's streams, a log file and syslog, and keeps one status
 * line on the stream that is redrawn in place. A line's text is filtered for the terminal first;
 * severity and verbosity then decide which destinations get it. Progress and Searched draw through
 * Status, which limits how often it writes, and a line bound for a stream wipes the drawing
 * through ClearStatus. These share m_statusShown and m_drawnAt, so output written to the stream by
 * other means must be matched by a change to m_statusShown, as the unshown form of Line does.
 */
#include "Console.h"

#include "files/NativePath.h"
#include "files/PrivateFiles.h"

#include "ftp/FtpParse.h"

#include "ToolConsole.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#endif

namespace {

constexpr int BarWidth = 30;

/// The rate is shown once the transfer has run this long: the first moments say little.
constexpr qint64 RateAfterMs = 500;

/// `bytesPerSecond` as "850 kB/s" or "12.3 MB/s" (decimal units, as the kbytes).
QString RateText(double bytesPerSecond)
{
    // Both branches work in decimal units: 12345678 gives "12.3 MB/s", while 850999 is cut, not
    // rounded, to "850 kB/s". Rates below 1000 show as "0 kB/s".
    if (bytesPerSecond >= 1e6)
        return QStringLiteral("%1 MB/s").arg(bytesPerSecond / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 kB/s").arg(qint64(bytesPerSecond / 1e3));
}

/// `seconds` as "m:ss" or "h:mm:ss".
QString DurationText(qint64 seconds)
{
    // 3725 seconds give 1 hour, 62 % 60 = 2 minutes and the tail "05", so "1:02:05"; 65 seconds
    // give "1:05". Minutes are padded only behind an hour.
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    const QString tail = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(tail);
    return QStringLiteral("%1:%2").arg(minutes).arg(tail);
}

qint64 MonotonicMs()
{
    // The clock starts at the first call, which therefore returns about 0. Only differences
    // between two readings mean anything, and changes of the system time do not disturb them.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

// A second stream equal to the first is dropped, or each error would appear twice. Only the
// pointers are compared, so the caller has to notice two FILE objects that lead to the same place.
TConsole::TConsole(FILE *stream, bool terminal, FILE *errors)
    : m_stream(stream), m_terminal(terminal), m_errors(errors == stream ? nullptr : errors),
      m_clock(MonotonicMs)
{
}

TConsole::~TConsole()
{
#ifndef Q_OS_WIN
    // closelog belongs to a successful OpenSyslog only; the connection is the process's, not this
    // object's.
    if (m_syslog)
        closelog();
#endif
}

bool TConsole::OpenSyslog()
{
#ifdef Q_OS_WIN
    return false;
#else
    // openlog keeps the pointer: the name lives as long as the process.
    static const QByteArray ident = QCoreApplication::applicationName().toUtf8();
    // LOG_PID adds the process id to each entry. The name was fixed at the first call, so the
    // application name has to be set before that.
    openlog(ident.constData(), LOG_PID, LOG_DAEMON);
    m_syslog = true;
    return true;
#endif
}

bool TConsole::OpenLog(const QString &path, QString *reason)
{
    // Stays empty as long as all is well: each step below runs only while it is empty, and the
    // first failure fills it.
    QString why;
#ifdef Q_OS_WIN
    const std::wstring name = NativePath::Long(path);
    // Another account's file, or a link, is refused before anything is written.
    why = PrivateFiles::NotOwnFile(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (why.isEmpty()) {
        // FILE_APPEND_DATA without the right to write data makes each write land at the end.
        // Sharing for reading only lets others follow the log but not write, rename or delete it
        // meanwhile. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which
        // lets the attribute check below see it.
        handle = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            why = qt_error_string(int(GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // These checks ask the open handle, not the path, so they describe the very file that will be
    // written even if the name is changed in between.
    if (why.isEmpty()) {
        if (!GetFileInformationByHandle(handle, &info))
            why = qt_error_string(int(GetLastError()));
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            why = QStringLiteral("it is a link");
        else if (GetFileType(handle) != FILE_TYPE_DISK)
            why = QStringLiteral("it is not a regular file");
        else if (info.nNumberOfLinks != 1)
            why = QStringLiteral("it has %1 names (a hard link)").arg(info.nNumberOfLinks);
    }
    int fd = -1;
    if (why.isEmpty()) {
        // On success the descriptor owns the handle, and closing it closes both. Binary mode
        // leaves line endings to QFile, whose Text flag already turns "\n" into "\r\n"; a second
        // translation would double the "\r".
        fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
        if (fd < 0)
            why = qt_error_string(errno);
    }
    // Only a handle that no descriptor has taken over is closed here.
    if (!why.isEmpty() && handle != INVALID_HANDLE_VALUE && fd < 0)
        CloseHandle(handle);
#else
    const QByteArray name = NativePath::Encode(path);
    struct stat st;
    // Looked at first for the line only: the system may refuse a link in a shared directory
    // with EACCES before O_NOFOLLOW would say ELOOP.
    const bool link = lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode);
    // O_NOFOLLOW catches a link put there after the lstat above. O_NONBLOCK keeps the open from
    // hanging on a FIFO without a reader, which fails with ENXIO instead, and O_NOCTTY keeps a
    // terminal device from becoming the controlling one. The checks that follow use fstat on the
    // descriptor; the last step drops O_NONBLOCK and has to repeat O_APPEND, because F_SETFL
    // replaces the status flags as a set.
    const int fd =
        link ? -1
             : open(name.constData(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0644);
    if (link)
        why = QStringLiteral("it is a symbolic link");
    else if (fd < 0)
        why = errno == ELOOP   ? QStringLiteral("it is a symbolic link")
              : errno == ENXIO ? QStringLiteral("it is not a regular file")
                               : QString::fromLocal8Bit(std::strerror(errno));
    else if (fstat(fd, &st) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        why = QStringLiteral("it is not a regular file");
    else if (st.st_nlink != 1)
        why = QStringLiteral("it has %1 names (a hard link)").arg(st.st_nlink);
    else if (st.st_uid != geteuid())
        why = QStringLiteral("it belongs to another account (uid %1)").arg(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = QStringLiteral("other accounts may write to it (mode %1)")
                  .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else if (fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    if (!why.isEmpty() && fd >= 0)
        close(fd);
#endif
    if (why.isEmpty()) {
        m_log.setFileName(QString());
        // From here QFile owns the descriptor and closes it. When the open fails it is still ours
        // and is closed below.
        if (m_log.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                       QFileDevice::AutoCloseHandle))
            return true;
        why = m_log.errorString();
#ifdef Q_OS_WIN
        _close(fd);
#else
        close(fd);
#endif
    }
    if (reason)
        *reason = why;
    return false;
}

QString TConsole::SeverityName(TSeverity severity)
{
    // There is no default, so a compiler can warn when a new severity lacks its name; a value
    // outside the enum gives an empty string.
    switch (severity) {
    case TSeverity::Error:
        return QStringLiteral("error");
    case TSeverity::Warning:
        return QStringLiteral("warning");
    case TSeverity::Notice:
        return QStringLiteral("notice");
    case TSeverity::Info:
        return QStringLiteral("info");
    case TSeverity::Debug:
        return QStringLiteral("debug");
    }
    return {};
}

QString TConsole::LogFileLine(const QDateTime &when, TSeverity severity, const QString &text)
{
    // ISO 8601 with the offset written out: a local time without its zone cannot be put
    // beside the lines of another machine.
    const int offset = when.offsetFromUtc();
    // The sign is taken off before dividing and written once: an offset of -12600 seconds is 210
    // minutes, which gives "-03:30".
    const int minutes = std::abs(offset) / 60;
    const QString zone = QStringLiteral("%1%2:%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                             .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return when.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")) + zone + QLatin1Char(' ') +
           SeverityName(severity) + QLatin1Char(' ') + QCoreApplication::applicationName() +
           QStringLiteral("[%1]: ").arg(QCoreApplication::applicationPid()) + text;
}

QString TConsole::OnStream(TSeverity severity, const QString &text) const
{
    return m_journalPrefixes ? QStringLiteral("<%1>").arg(int(severity)) + text : text;
}

void TConsole::Line(const QString &text, bool shown)
{
    if (shown) {
        Line(TSeverity::Info, text);
        return;
    }
    // The stream has the line already, written past the status line.
    m_statusShown = false;
    // Filtered here as well, since the log file and syslog must not receive control characters
    // from a path either.
    const QString safe = TerminalSafeText(NativePath::Shown(text));
    if (m_log.isOpen()) {
        m_log.write(LogFileLine(QDateTime::currentDateTime(), TSeverity::Info, safe).toUtf8() +
                    '\n');
        m_log.flush();
    }
#ifndef Q_OS_WIN
    if (m_syslog)
        syslog(LOG_DAEMON | LOG_INFO, "%s", safe.toUtf8().constData());
#endif
}

void TConsole::Line(TSeverity severity, const QString &text)
{
    // Bytes of a path that are no UTF-8 show as \xNN; the FTP layer's class names go.
    const QString safe = TerminalSafeText(ToolConsole::Plain(NativePath::Shown(text)));
    // Kept as it was passed, before the filtering, and whatever the verbosity.
    if (severity == TSeverity::Error)
        m_lastError = text;
    const bool quiet = m_verbosity == TVerbosity::Quiet;
    // Lower values are more serious, so a line passes when its value is at most the limit. In
    // Quiet a warning (4) exceeds Error (3) and reaches neither stream, though the log file still
    // keeps it.
    const TSeverity shownUpTo = quiet                                ? TSeverity::Error
                                : m_verbosity == TVerbosity::Verbose ? TSeverity::Debug
                                                                     : TSeverity::Info;
    const TSeverity errorsUpTo = quiet ? TSeverity::Error : TSeverity::Warning;
    if (!m_streamsOff) {
        // Quiet with a second stream: the errors go there alone, the stream stays empty.
        const bool onStream = int(severity) <= int(shownUpTo) && !(quiet && m_errors);
        const bool onErrors = m_errors && int(severity) <= int(errorsUpTo);
        // Wiped also when only the second stream gets the line, because both may be the same
        // terminal and the text would land behind the progress bar.
        if (onStream || onErrors)
            ClearStatus();
        if (onStream)
            ToolConsole::WriteLine(m_stream, OnStream(severity, safe));
        if (onErrors)
            ToolConsole::WriteLine(m_errors, safe);
    }
    // The log file and syslog keep the steps whatever the stream shows, and the FTP
    // dialogue when it is asked for.
    const bool kept = int(severity) <= int(TSeverity::Info) || m_verbosity == TVerbosity::Verbose;
    if (kept && m_log.isOpen()) {
        m_log.write(LogFileLine(QDateTime::currentDateTime(), severity, safe).toUtf8() + '\n');
        // Flushed line by line, so the log is current for a reader and complete up to the last
        // line if the process dies.
        m_log.flush();
    }
#ifndef Q_OS_WIN
    // The severity values are syslog's levels and need no mapping. The text goes in through "%s",
    // so a percent sign in a path is not read as a format.
    if (kept && m_syslog)
        syslog(LOG_DAEMON | int(severity), "%s", safe.toUtf8().constData());
#endif
}

QString TConsole::ProgressText(qint64 count, qint64 expected, qint64 started, qint64 elapsedMs)
{
    const qint64 kbytes = count / 1000;
    // Bytes present at the first report are left out, or a resumed download would look too fast.
    // 5000000 bytes from a start of 0 in 2000 ms give 2.5 MB/s.
    const double rate =
        elapsedMs >= RateAfterMs ? double(count - started) * 1000.0 / double(elapsedMs) : 0.0;
    QString text;
    // Catches an unknown size and also 0, which would otherwise divide by zero below.
    if (expected <= 0) {
        text = QStringLiteral("%1 kbytes").arg(kbytes);
    } else {
        // With 5000000 of 20000000 bytes this is 25 percent and 25 * 30 / 100 = 7 filled cells.
        // The cap at 100 keeps the count of empty cells from going negative when more arrives than
        // was expected.
        const int percent = static_cast<int>(std::min<qint64>(100, count * 100 / expected));
        const int filled = percent * BarWidth / 100;
        text = QStringLiteral("[%1%2] %3%  %4 of %5 kbytes")
                   .arg(QString(filled, QLatin1Char('#')),
                        QString(BarWidth - filled, QLatin1Char('.')))
                   .arg(percent, 3)
                   .arg(kbytes)
                   .arg(expected / 1000);
    }
    // Besides leaving out a meaningless rate, this keeps the division for the time left from
    // dividing by zero.
    if (rate <= 0)
        return text;
    text += QStringLiteral("  ") + RateText(rate);
    // Adding 0.999 before the cut rounds up: 6.2 seconds show as 7, so the display does not reach
    // "0:00" while a noticeable wait remains.
    if (expected > 0 && count < expected)
        text += QStringLiteral("  %1 left")
                    .arg(DurationText(qint64(double(expected - count) / rate + 0.999)));
    return text;
}

void TConsole::Progress(qint64 count, qint64 expected)
{
    if (!m_terminal || m_streamsOff || m_verbosity == TVerbosity::Quiet)
        return;
    // A count that goes back is the next transfer (another server, a retry).
    if (m_transferStart < 0 || count < m_lastCount) {
        // The first report only sets the base; its elapsed time is near 0, so the rate appears
        // with later ones.
        m_transferStart = count;
        m_transferStartMs = m_clock();
    }
    m_lastCount = count;
    const qint64 elapsed = m_clock() - m_transferStartMs;
    // The report that completes the download is drawn even within RedrawMs of the last, so the bar
    // does not stop short of 100 percent.
    Status(ProgressText(count, expected, m_transferStart, elapsed),
           expected > 0 && count >= expected);
}

void TConsole::Searched(qint64 directories, qint64 copies)
{
    if (!m_terminal || m_streamsOff || m_verbosity == TVerbosity::Quiet)
        return;
    Status(QStringLiteral("Searching: %1 directories, %2 %3 found")
               .arg(directories)
               .arg(copies)
               .arg(copies == 1 ? QStringLiteral("copy") : QStringLiteral("copies")));
}

void TConsole::Status(const QString &text, bool force)
{
    const qint64 now = m_clock();
    // The skipped text is dropped, not queued; the next call brings newer numbers.
    if (!force && m_drawnAt >= 0 && now - m_drawnAt < RedrawMs)
        return;
    m_drawnAt = now;
    // "\r" and erase-to-end-of-line redraw the one status line in place.
    ToolConsole::Write(m_stream, QLatin1Char('\r') + text + QStringLiteral("\033[K"));
    m_statusShown = true;
}

void TConsole::ClearStatus()
{
    if (!m_statusShown)
        return;
    ToolConsole::Write(m_stream, QStringLiteral("\r\033[K"));
    m_statusShown = false;
    // The wiped line is drawn again by the next status, however soon it comes.
    m_drawnAt = -1;
}
