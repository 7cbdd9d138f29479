#include "Console.h"

#include "files/NativePath.h"
#include "files/PrivateFiles.h"

#include "ftp/FtpParse.h"

#include <QDateTime>
#include <QDir>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int BarWidth = 30;

} // namespace

TConsole::TConsole(FILE *stream, bool terminal) : m_stream(stream), m_terminal(terminal) {}

bool TConsole::OpenLog(const QString &path, QString *reason)
{
    QString why;
#ifdef Q_OS_WIN
    const std::wstring name = NativePath::Long(path);
    // Another account's file, or a link, is refused before anything is written.
    why = PrivateFiles::NotOwnFile(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (why.isEmpty()) {
        handle = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            why = qt_error_string(int(GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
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
        fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
        if (fd < 0)
            why = qt_error_string(errno);
    }
    if (!why.isEmpty() && handle != INVALID_HANDLE_VALUE && fd < 0)
        CloseHandle(handle);
#else
    const QByteArray name = NativePath::Encode(path);
    struct stat st;
    // Looked at first for the line only: the system may refuse a link in a shared directory
    // with EACCES before O_NOFOLLOW would say ELOOP.
    const bool link = lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode);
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

void TConsole::Line(const QString &text, bool shown)
{
    // Bytes of a path that are no UTF-8 show as \xNN.
    const QString safe = TerminalSafeText(NativePath::Shown(text));
    if (shown) {
        ClearStatus();
        std::fputs(safe.toLocal8Bit().constData(), m_stream);
        std::fputc('\n', m_stream);
        std::fflush(m_stream);
    } else {
        m_statusShown = false;
    }
    if (m_log.isOpen()) {
        m_log.write(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")).toUtf8() +
            safe.toUtf8() + '\n');
        m_log.flush();
    }
}

void TConsole::Progress(qint64 count, qint64 expected)
{
    if (!m_terminal)
        return;
    const qint64 kbytes = count / 1000;
    if (expected <= 0) {
        Status(QStringLiteral("%1 kbytes").arg(kbytes));
        return;
    }
    const int percent = static_cast<int>(std::min<qint64>(100, count * 100 / expected));
    const int filled = percent * BarWidth / 100;
    Status(QStringLiteral("[%1%2] %3%  %4 of %5 kbytes")
               .arg(QString(filled, QLatin1Char('#')), QString(BarWidth - filled, QLatin1Char('.')))
               .arg(percent, 3)
               .arg(kbytes)
               .arg(expected / 1000),
           percent == 100);
}

void TConsole::Searched(qint64 directories)
{
    if (m_terminal)
        Status(QStringLiteral("Searching: %1 directories").arg(directories));
}

void TConsole::Status(const QString &text, bool force)
{
    if (!force && m_drawn.isValid() && m_drawn.elapsed() < RedrawMs)
        return;
    m_drawn.start();
    // "\r" and erase-to-end-of-line redraw the one status line in place.
    std::fputs(("\r" + text + QStringLiteral("\033[K")).toLocal8Bit().constData(), m_stream);
    std::fflush(m_stream);
    m_statusShown = true;
}

void TConsole::ClearStatus()
{
    if (!m_statusShown)
        return;
    std::fputs("\r\033[K", m_stream);
    m_statusShown = false;
    // The wiped line is drawn again by the next status, however soon it comes.
    m_drawn.invalidate();
}
