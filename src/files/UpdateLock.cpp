#include "files/UpdateLock.h"

#include "files/NativePath.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstring>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

/// Longest note read back from a lock file.
constexpr int MaxNote = 256;

QByteArray OwnNote()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + ' ' +
           QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + '\n';
}

QString CannotTake(const QString &path, const QString &reason)
{
    return QStringLiteral("cannot take the update lock %1: %2")
        .arg(QDir::toNativeSeparators(path), reason);
}

} // namespace

TUpdateLock::TUpdateLock(QString path) : m_path(std::move(path)) {}

TUpdateLock::~TUpdateLock()
{
    Release();
}

QString TUpdateLock::RunningText(const QByteArray &note)
{
    const QList<QByteArray> fields = note.trimmed().split(' ');
    bool isNumber = false;
    const qint64 pid = fields.value(0).toLongLong(&isNumber);
    const QDateTime since =
        QDateTime::fromString(QString::fromLatin1(fields.value(1)), Qt::ISODate);
    QStringList known;
    if (isNumber && pid > 0)
        known << QStringLiteral("process %1").arg(pid);
    if (since.isValid())
        known << QStringLiteral("since %1")
                     .arg(since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return known.isEmpty()
               ? QStringLiteral("another update is running")
               : QStringLiteral("another update is running (%1)").arg(known.join(QStringLiteral(", ")));
}

#ifdef Q_OS_WIN

namespace {

QString SystemError(DWORD error)
{
    return qt_error_string(int(error));
}

/// The byte locked: far past the note, so that the note stays readable to others.
OVERLAPPED LockedByte()
{
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 1;
    return at;
}

} // namespace

QString TUpdateLock::Take()
{
    if (m_held)
        return {};
    const std::wstring wide = QDir::toNativeSeparators(m_path).toStdWString();
    CreateDirectoryW(QDir::toNativeSeparators(QFileInfo(m_path).absolutePath()).toStdWString().c_str(),
                     nullptr);
    // Another account's lock file may be closed to writing: a lock needs only reading.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (const DWORD access : {DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(GENERIC_READ)}) {
        file = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    if (file == INVALID_HANDLE_VALUE)
        return CannotTake(m_path, SystemError(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        return CannotTake(m_path, QStringLiteral("it is no regular file"));
    }
    OVERLAPPED at = LockedByte();
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        char note[MaxNote] = {};
        DWORD got = 0;
        OVERLAPPED start{};
        ReadFile(file, note, MaxNote - 1, &got, &start);
        CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return RunningText(QByteArray(note, int(got)));
        return CannotTake(m_path, SystemError(error));
    }
    // The note is for others' messages only; a file this account may not write keeps
    // the last holder's.
    const QByteArray note = OwnNote();
    DWORD written = 0;
    OVERLAPPED start{};
    if (WriteFile(file, note.constData(), DWORD(note.size()), &written, &start)) {
        LARGE_INTEGER end;
        end.QuadPart = note.size();
        if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
            SetEndOfFile(file);
    }
    m_file = intptr_t(file);
    m_held = true;
    return {};
}

void TUpdateLock::Release()
{
    if (!m_held)
        return;
    const HANDLE file = HANDLE(m_file);
    OVERLAPPED at = LockedByte();
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
    m_file = -1;
    m_held = false;
}

#else // POSIX

QString TUpdateLock::Take()
{
    if (m_held)
        return {};
    const QByteArray name = NativePath::Encode(m_path);
    // Never through a link: the lock's directory is shared by every account.
    int fd = open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // Every account that may update must be able to leave its note: no umask narrows it.
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666)
            fchmod(fd, 0666);
    } else if (errno == EACCES || errno == EROFS) {
        // A lock file another account made and closed to writing: a lock needs only reading.
        fd = open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return CannotTake(m_path, errno == ELOOP ? QStringLiteral("it is a symbolic link")
                                                 : QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return CannotTake(m_path, QStringLiteral("it is no regular file"));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char note[MaxNote];
        const ssize_t got = pread(fd, note, MaxNote - 1, 0);
        close(fd);
        if (error == EWOULDBLOCK)
            return RunningText(QByteArray(note, got > 0 ? qsizetype(got) : 0));
        return CannotTake(m_path, QString::fromLocal8Bit(std::strerror(error)));
    }
    // The note is for others' messages only; a file this account may not write keeps
    // the last holder's.
    const QByteArray note = OwnNote();
    if (pwrite(fd, note.constData(), size_t(note.size()), 0) != note.size() ||
        ftruncate(fd, note.size()) != 0) {
        // Only the message of a second update reads the note.
    }
    m_file = fd;
    m_held = true;
    return {};
}

void TUpdateLock::Release()
{
    if (!m_held)
        return;
    // Closing the last descriptor releases the lock.
    close(int(m_file));
    m_file = -1;
    m_held = false;
}

#endif
