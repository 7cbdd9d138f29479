#include "files/UpdateLock.h"

#include "files/DirectoryEntries.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimeZone>

#include <cstring>
#include <utility>

#ifdef Q_OS_WIN
#include <QScopeGuard>

#include <aclapi.h>
#include <restartmanager.h>
#include <sddl.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

QString CannotTake(const QString &path, const QString &reason)
{
    return QStringLiteral("cannot take the update lock %1: %2")
        .arg(NativePath::Shown(QDir::toNativeSeparators(path)), reason);
}

} // namespace

TUpdateLock::TUpdateLock(QString path) : m_path(std::move(path)) {}

TUpdateLock::~TUpdateLock()
{
    Release();
}

QString TUpdateLock::RunningText(const THolder &holder)
{
    QStringList known;
    if (holder.Pid > 0)
        known << QStringLiteral("process %1").arg(holder.Pid);
    if (!holder.Program.isEmpty())
        known << holder.Program;
    if (holder.Started.isValid())
        known << QStringLiteral("since %1")
                     .arg(holder.Started.toLocalTime().toString(
                         QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return known.isEmpty() ? QStringLiteral("another update is running")
                           : QStringLiteral("another update is running (%1)")
                                 .arg(known.join(QStringLiteral(", ")));
}

#ifdef Q_OS_WIN

namespace {

QString SystemError(DWORD error)
{
    return qt_error_string(int(error));
}

/// The byte locked, far past any content, as every version of the lock locks it.
OVERLAPPED LockedByte()
{
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 1;
    return at;
}

/// Creates the lock's directory for the system and the administrators to write and every
/// other account to read: nothing inherited from its folder, whose entries may let users
/// create files in it.
void CreateLockDirectory(const QString &dir)
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1,
            &attributes.lpSecurityDescriptor, nullptr))
        return;
    CreateDirectoryW(NativePath::Long(dir).c_str(), &attributes);
    LocalFree(attributes.lpSecurityDescriptor);
}

/// Why the open file `file` belongs to an account other than the running one, the system
/// and the administrators; empty when it does not.
QString ForeignOwner(HANDLE file)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    const auto freeDescriptor = qScopeGuard([&] { LocalFree(descriptor); });
    if (!owner || IsWellKnownSid(owner, WinLocalSystemSid) ||
        IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || PrivateFiles::IsRunningAccount(owner))
        return {};
    return QStringLiteral("it belongs to another account");
}

/// The process that holds `path` open besides this one, as the Restart Manager reports it.
TUpdateLock::THolder HolderOf(const QString &path)
{
    TUpdateLock::THolder holder;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS)
        return holder;
    const auto endSession = qScopeGuard([&] { RmEndSession(session); });
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    LPCWSTR names[] = {name.c_str()};
    if (RmRegisterResources(session, 1, names, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
        return holder;
    RM_PROCESS_INFO processes[8];
    UINT needed = 0, count = 8;
    DWORD reasons = 0;
    if (RmGetList(session, &needed, &count, processes, &reasons) != ERROR_SUCCESS)
        return holder;
    for (UINT i = 0; i < count; ++i) {
        if (processes[i].Process.dwProcessId == GetCurrentProcessId())
            continue;
        holder.Pid = processes[i].Process.dwProcessId;
        holder.Program = QString::fromWCharArray(processes[i].strAppName);
        ULARGE_INTEGER started;
        started.LowPart = processes[i].Process.ProcessStartTime.dwLowDateTime;
        started.HighPart = processes[i].Process.ProcessStartTime.dwHighDateTime;
        // FILETIME counts 100 ns steps from 1601.
        constexpr quint64 EpochOffset = 116444736000000000ULL;
        if (started.QuadPart > EpochOffset)
            holder.Started = QDateTime::fromMSecsSinceEpoch(
                qint64((started.QuadPart - EpochOffset) / 10000), QTimeZone::utc());
        break;
    }
    return holder;
}

} // namespace

QString TUpdateLock::Take()
{
    if (m_held)
        return {};
    m_busy = false;
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QFileInfo::exists(dir))
        CreateLockDirectory(dir);
    const std::wstring wide = NativePath::Long(m_path);
    // Read access is all a lock needs; nothing is ever written into the file.
    const HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return CannotTake(m_path, SystemError(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    QString refused;
    if (!GetFileInformationByHandle(file, &info))
        refused = SystemError(GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        refused = QStringLiteral("it is a link");
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        refused = QStringLiteral("it is a directory");
    else if (GetFileType(file) != FILE_TYPE_DISK)
        refused = QStringLiteral("it is no regular file");
    else if (info.nNumberOfLinks != 1)
        refused = QStringLiteral("it has %1 names (a hard link)").arg(info.nNumberOfLinks);
    else
        refused = ForeignOwner(file);
    if (!refused.isEmpty()) {
        CloseHandle(file);
        return CannotTake(m_path, refused);
    }
    OVERLAPPED at = LockedByte();
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            m_busy = true;
            return RunningText(HolderOf(m_path));
        }
        return CannotTake(m_path, SystemError(error));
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

namespace {

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray ReadSmallFile(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

/// When the process `pid` started, from its clock ticks after the boot.
QDateTime StartOf(qint64 pid)
{
    const QByteArray stat = ReadSmallFile(QByteArray("/proc/" + QByteArray::number(pid) + "/stat"));
    // The program's name, in parentheses, may hold spaces: the fields count from its end.
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    constexpr int StartTimeField = 22 - 3; // field 22 of the line, counted after the name
    bool ticksKnown = false;
    const qint64 ticks = fields.value(StartTimeField).toLongLong(&ticksKnown);
    qint64 boot = -1;
    for (const QByteArray &line : ReadSmallFile("/proc/stat").split('\n'))
        if (line.startsWith("btime "))
            boot = line.mid(6).trimmed().toLongLong();
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (!ticksKnown || boot < 0 || perSecond <= 0)
        return {};
    return QDateTime::fromMSecsSinceEpoch((boot * 1000) + ticks * 1000 / perSecond,
                                          QTimeZone::utc());
}

/// The process that holds a flock on the file `st`, as the system's table of locks lists it.
TUpdateLock::THolder HolderOf(const struct stat &st)
{
    TUpdateLock::THolder holder;
    holder.Pid = PrivateFiles::FlockHolder(st.st_dev, st.st_ino);
    if (holder.Pid <= 0)
        return {};
    holder.Program =
        QString::fromLocal8Bit(
            ReadSmallFile(QByteArray("/proc/" + QByteArray::number(holder.Pid) + "/comm")))
            .trimmed();
    holder.Started = StartOf(holder.Pid);
    return holder;
}

/// Why the directory or lock file `st` could be changed by another account than its owner,
/// root or the running one; empty when it cannot.
QString OthersMayChange(const struct stat &st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return QStringLiteral("belongs to another account (uid %1)").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("may be written by other accounts (mode %1)")
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

/// Opens the lock file `name` of `dirFd` read-only, creating it (mode 0644) when it is
/// missing and the account may; never through a link, never waiting on a FIFO.
int OpenLockFile(int dirFd, const char *name, int *error)
{
    constexpr int Flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 2; ++tries) {
        int fd = openat(dirFd, name, Flags);
        if (fd >= 0)
            return fd;
        if (errno != ENOENT) {
            *error = errno;
            return -1;
        }
        fd = openat(dirFd, name, Flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            // Made by this run: readable by every account that may update, whatever the umask.
            fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) {
            *error = errno;
            return -1;
        }
    }
    *error = EEXIST;
    return -1;
}

} // namespace

QString TUpdateLock::Take()
{
    if (m_held)
        return {};
    m_busy = false;
    const QString dir = TDirectoryEntries::DirectoryOf(m_path);
    const QByteArray dirName = NativePath::Encode(dir);
    constexpr int DirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dirFd = open(dirName.constData(), DirFlags);
    if (dirFd < 0 && errno == ENOENT) {
        if (mkdir(dirName.constData(), 0755) != 0 && errno != EEXIST)
            return CannotTake(m_path, QStringLiteral("its directory %1 does not exist, and this "
                                                     "account cannot make it: %2")
                                          .arg(NativePath::Shown(dir), SystemError(errno)));
        dirFd = open(dirName.constData(), DirFlags);
        // Made by this run: every account that may update must reach the file.
        if (dirFd >= 0)
            fchmod(dirFd, 0755);
    }
    if (dirFd < 0)
        return CannotTake(m_path, QStringLiteral("its directory %1 cannot be opened: %2")
                                      .arg(NativePath::Shown(dir),
                                           errno == ELOOP ? QStringLiteral("it is a symbolic link")
                                                          : SystemError(errno)));
    struct stat st;
    if (fstat(dirFd, &st) == 0) {
        if (const QString why = OthersMayChange(st); !why.isEmpty()) {
            close(dirFd);
            return CannotTake(
                m_path, QStringLiteral("its directory %1 %2").arg(NativePath::Shown(dir), why));
        }
    }
    int error = 0;
    const int fd = OpenLockFile(
        dirFd, NativePath::Encode(TDirectoryEntries::NameOf(m_path)).constData(), &error);
    close(dirFd);
    if (fd < 0)
        return CannotTake(m_path, error == ELOOP    ? QStringLiteral("it is a symbolic link")
                                  : error == EACCES ? QStringLiteral("this account may not open it")
                                                    : SystemError(error));
    QString refused;
    if (fstat(fd, &st) != 0)
        refused = SystemError(errno);
    else if (S_ISDIR(st.st_mode))
        refused = QStringLiteral("it is a directory");
    else if (S_ISFIFO(st.st_mode))
        refused = QStringLiteral("it is a FIFO");
    else if (!S_ISREG(st.st_mode))
        refused = QStringLiteral("it is no regular file");
    else if (st.st_nlink != 1)
        refused = QStringLiteral("it has %1 names (a hard link)").arg(st.st_nlink);
    else if (const QString why = OthersMayChange(st); !why.isEmpty())
        refused = QStringLiteral("it ") + why;
    if (!refused.isEmpty()) {
        close(fd);
        return CannotTake(m_path, refused);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        close(fd);
        if (lockError == EWOULDBLOCK) {
            m_busy = true;
            return RunningText(HolderOf(st));
        }
        return CannotTake(m_path, SystemError(lockError));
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
