/*
 * Sets up file system, account, console and process states that Qt offers no call for, with a
 * Windows and a POSIX branch in nearly every function. Under Wine the Windows branch hands links
 * and signals to Unix programs, and since their exit status cannot be read, it polls for the
 * effect instead. Failures come back as text, where an empty string means success. The guard
 * classes keep that text in m_error: the constructor does the work, and the destructor undoes it
 * from the state the constructor left, so check Error() before relying on the effect. The account
 * functions share Become(), which runs in a child so that the test process keeps its own identity.
 */
#include "SystemHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <cstring>
#include <functional>
#include <vector>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace SystemHelpers {

namespace {

#ifdef Q_OS_WIN

// The result is a temporary at the call sites, so a c_str() taken from it holds only until the end
// of that full expression.
std::wstring Wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The Unix name Wine gives a Windows path; empty outside Wine.
QString UnixName(const QString &path)
{
    using ToUnix = char *(CDECL *)(const wchar_t *);
    // The detour through void (*)() keeps GCC's -Wcast-function-type quiet, which lets that type
    // match any function type.
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return {};
    char *name = toUnix(Wide(QFileInfo(path).absoluteFilePath()).c_str());
    if (!name)
        return {};
    const QString result = QString::fromUtf8(name);
    // Wine allocates the name on the process heap and leaves it to the caller, so it is freed
    // here, after the copy into a QString.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// The Windows name Wine gives a Unix path; empty outside Wine.
QString DosName(const QString &unixPath)
{
    using ToDos = wchar_t *(CDECL *)(const char *);
    const auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!toDos)
        return {};
    wchar_t *name = toDos(unixPath.toUtf8().constData());
    if (!name)
        return {};
    const QString result = QString::fromWCharArray(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Under Wine, runs the Linux side's `program` with `args` until `done` holds. A Unix
// program's process cannot be waited for from Windows, nor its exit status read: `done`
// tells. False when it does not come within 5 s.
bool RunUnix(const QString &program, const QStringList &args, const std::function<bool()> &done)
{
    // Wine starts a Unix program when it is given the program's Windows name, so a path like
    // /bin/ln is translated first.
    const QString dosName = DosName(program);
    if (dosName.isEmpty() || !QProcess::startDetached(dosName, args))
        return false;
    // 200 tries of 25 ms make the 5 s. The first check comes before any sleep, so a quick program
    // costs little; one that started but failed looks the same as one that is too slow.
    for (int tries = 0; tries < 200; ++tries) {
        if (done())
            return true;
        QThread::msleep(25);
    }
    return false;
}

// Under Wine, a Unix symbolic link to `unixTarget` made by the Linux side's own tool.
QString UnixSymbolicLink(const QString &unixTarget, const QString &link)
{
    const QString unixLink = UnixName(link);
    if (unixTarget.isEmpty() || unixLink.isEmpty())
        return QStringLiteral("no Unix name for %1").arg(link);
    if (!RunUnix(QStringLiteral("/bin/ln"), {QStringLiteral("-s"), unixTarget, unixLink},
                 [&link] { return QFileInfo::exists(link); }))
        return QStringLiteral("ln -s %1 %2 made no link").arg(unixTarget, unixLink);
    return {};
}

// Under Wine, removes the Unix symbolic link at `link`, which Windows calls take for the
// directory it leads to.
void RemoveUnixSymbolicLink(const QString &link)
{
    const QString unixLink = UnixName(link);
    // The outcome is dropped, as the callers have nowhere to report it. The wait still matters:
    // code that follows, such as removing the tree around the link, should not meet it.
    if (!unixLink.isEmpty())
        RunUnix(QStringLiteral("/bin/rm"), {QStringLiteral("-f"), unixLink},
                [&link] { return !QFileInfo::exists(link); });
}

// The layout of a mount point's reparse data (REPARSE_DATA_BUFFER, which the SDK keeps in
// the driver headers).
struct MountPointData
{
    // The fields fall on their natural boundaries, so the struct is 16 bytes without padding, and
    // the two names follow it directly.
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    // Offsets count bytes from the end of this struct, and lengths count bytes without the closing
    // null character.
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
};

// Makes `link` a new, empty directory and then turns it into a mount point by writing reparse data
// to it. Empty on success, else the reason; a `link` that exists already is refused by
// CreateDirectoryW and left alone.
QString Junction(const QString &target, const QString &link)
{
    const std::wstring absolute = Wide(QFileInfo(target).absoluteFilePath());
    const std::wstring substitute = L"\\??\\" + absolute;
    if (!CreateDirectoryW(Wide(link).c_str(), nullptr))
        return QStringLiteral("cannot make %1: %2").arg(link, qt_error_string(int(GetLastError())));
    // Backup semantics are what lets CreateFileW open a directory at all; the reparse flag opens
    // the directory itself instead of following it.
    const HANDLE handle =
        CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QStringLiteral("cannot open %1: %2").arg(link, qt_error_string(int(GetLastError())));
    // Both names, each followed by a null character, after the fixed part.
    const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
    const size_t printBytes = absolute.size() * sizeof(wchar_t);
    // The vector starts out zeroed, so the null character after each name is there without being
    // written. For C:\t the names take 16 and 8 bytes, and the buffer 16 + 16 + 8 + 4 = 44.
    std::vector<char> buffer(sizeof(MountPointData) + substituteBytes + printBytes +
                             2 * sizeof(wchar_t));
    MountPointData head{};
    head.tag = IO_REPARSE_TAG_MOUNT_POINT;
    head.substituteLength = WORD(substituteBytes);
    // The print name starts behind the substitute name and its null character: 16 + 2 = 18 for
    // C:\t.
    head.printOffset = WORD(substituteBytes + sizeof(wchar_t));
    head.printLength = WORD(printBytes);
    // The length leaves out the tag, the length itself and the reserved word, 8 bytes together: 36
    // of the 44 for C:\t.
    head.dataLength = WORD(buffer.size() - 8);
    std::memcpy(buffer.data(), &head, sizeof head);
    std::memcpy(buffer.data() + sizeof head, substitute.c_str(), substituteBytes);
    std::memcpy(buffer.data() + sizeof head + head.printOffset, absolute.c_str(), printBytes);
    DWORD returned = 0;
    const bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      DWORD(buffer.size()), nullptr, 0, &returned, nullptr);
    // Read before CloseHandle(), which may set another error code.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (made)
        return {};
    // Takes back the directory made above, so that a failure leaves no plain directory where a
    // link was asked for. The handle shares nothing and must be closed before this.
    RemoveDirectoryW(Wide(link).c_str());
    return QStringLiteral("cannot make %1 a junction: %2").arg(link, qt_error_string(int(error)));
}

#endif

// The Linux side's /proc: this system's own, or Wine's drive Z: name of it.
QString ProcDirectory()
{
#ifdef Q_OS_WIN
    return DosName(QStringLiteral("/proc"));
#else
    return QStringLiteral("/proc");
#endif
}

// The fields of /proc/PID/stat after the process's name: its state, then its parent.
QList<QByteArray> StatFields(const QString &proc, qint64 pid)
{
    // A process that has ended has no stat file; the empty list returned then is how
    // SignalAndWait() knows that it is gone.
    QFile stat(QStringLiteral("%1/%2/stat").arg(proc).arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    // For "42 (a b) S 7 ..." the last ')' is at index 7, so the split starts at 9 and gives "S",
    // then "7". Searching from the end also copes with a name that holds a ')' itself.
    const QByteArray text = stat.readAll();
    // "pid (name) state ppid ...": the name may hold blanks, so count from its end.
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

// The processes descended from `root`.
std::vector<qint64> Descendants(const QString &proc, qint64 root)
{
    // The list is also the work queue: each process found is later searched for children of its
    // own. With 11 a child of 10 and 12 a child of 11, it grows from {10} to {10, 11} to {10, 11,
    // 12}. The loop goes by index because push_back() may move the elements.
    std::vector<qint64> found{root};
    // Listed once, so a process started after this point is not found.
    const QStringList entries = QDir(proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const QString &entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            // Skips entries that are not process numbers, and processes already found, so that
            // none is listed twice.
            if (!number || std::find(found.begin(), found.end(), pid) != found.end())
                continue;
            const QList<QByteArray> fields = StatFields(proc, pid);
            if (fields.size() > 1 && fields[1].toLongLong() == found[i])
                found.push_back(pid);
        }
    }
    // The root only seeded the search; without this it would be stopped and killed along with its
    // descendants.
    found.erase(found.begin());
    return found;
}

// Sends the Linux processes `pids` the signal `name` ("STOP", "KILL") and waits (at most
// 5 s) until each is in one of `states` ("T", "Z") or gone; false when one is not.
bool SignalAndWait(const std::vector<qint64> &pids, const char *name, const QByteArray &states)
{
    const QString proc = ProcDirectory();
    // A process without a stat file counts as settled, since it can no longer run.
    const auto settled = [&] {
        for (qint64 pid : pids) {
            const QList<QByteArray> fields = StatFields(proc, pid);
            if (!fields.isEmpty() && !states.contains(fields[0]))
                return false;
        }
        return true;
    };
#ifdef Q_OS_WIN
    QStringList args{QStringLiteral("-") + QLatin1String(name)};
    for (qint64 pid : pids)
        args << QString::number(pid);
    return RunUnix(QStringLiteral("/bin/kill"), args, settled);
#else
    // Here every name other than "STOP" sends SIGKILL, so a further signal needs a case of its
    // own.
    const int signal = qstrcmp(name, "STOP") == 0 ? SIGSTOP : SIGKILL;
    // The result is not looked at: a process that ended in the meantime makes kill() fail, and
    // settled() accepts it as gone.
    for (qint64 pid : pids)
        ::kill(pid_t(pid), signal);
    for (int tries = 0; tries < 200; ++tries) {
        if (settled())
            return true;
        QThread::msleep(25);
    }
    return false;
#endif
}

} // namespace

bool UnderWine()
{
#ifdef Q_OS_WIN
    // Wine's ntdll exports this function and that of Windows does not. The static keeps the
    // answer, so the lookup is done once.
    static const bool wine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
#else
    return false;
#endif
}

std::string NoResetsHere()
{
#if defined(Q_OS_LINUX)
    return {};
#elif defined(Q_OS_WIN)
    return UnderWine() ? "Wine closes a socket with a zero linger time-out in order, without a "
                         "reset"
                       : "";
#else
    return "resets are told apart on Linux and Windows only";
#endif
}

std::string NoOtherAccount()
{
#ifdef Q_OS_WIN
    return "tests on Windows have no second account to act as";
#else
    return geteuid() == 0 ? std::string() : "only root can act as another account";
#endif
}

#ifndef Q_OS_WIN
namespace {

/// In a child: becomes the account `uid`; false when the system refuses.
bool Become(unsigned uid)
{
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups. The && stops at the first refusal, so `work` does not run with half the change made.
    return setgroups(0, nullptr) == 0 && setgid(gid_t(uid)) == 0 && setuid(uid_t(uid)) == 0;
}

} // namespace
#endif

// Forks, changes the account in the child alone, and brings the result back through a pipe. What
// `work` changes in memory stays in the child, and so does a test failure added there; the
// returned string is all that reaches the caller.
QString AsAccount(unsigned uid, const std::function<QString()> &work)
{
#ifdef Q_OS_WIN
    Q_UNUSED(uid);
    Q_UNUSED(work);
    ADD_FAILURE() << "no second account on Windows";
    return {};
#else
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "no child: " << std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (child == 0) {
        close(fds[0]);
        // A refused change of account travels the same way as a result, so the caller gets this
        // text as if `work` had returned it.
        const QByteArray answer =
            Become(uid) ? work().toUtf8() : QByteArray("cannot become the other account");
        // write() may take less than it is offered, so the loop goes on from where the last call
        // ended.
        for (qsizetype done = 0; done < answer.size();) {
            const ssize_t put =
                write(fds[1], answer.constData() + done, size_t(answer.size() - done));
            if (put <= 0)
                break;
            done += put;
        }
        // _exit() skips the exit handlers and the flushing of stdio buffers copied from the test
        // process, which would otherwise run a second time in the child.
        _exit(0);
    }
    // The parent has to drop its own writing end first: read() reports the end only when no writer
    // is left, and the loop below would wait forever.
    close(fds[1]);
    QByteArray answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        // A signal that interrupts the read is not the end of the answer.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, got);
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child so that it does not stay a zombie. This comes after the reading, because a
    // child with an answer larger than the pipe holds would block in write() and not end.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return QString::fromUtf8(answer);
#endif
}

void StartAsAccount(QProcess &process, unsigned uid)
{
#ifdef Q_OS_WIN
    Q_UNUSED(process);
    Q_UNUSED(uid);
#else
    // Runs in the child between fork and exec, so it has to be set before the process is started;
    // `uid` is copied as the lambda outlives this call. If the change is refused, the child ends
    // with status 126 and the program does not run under the wrong account.
    process.setChildProcessModifier([uid] {
        if (!Become(uid))
            _exit(126);
    });
#endif
}

bool GiveTo(const QString &path, unsigned uid)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    Q_UNUSED(uid);
    return false;
#else
    // The group gets the same number as the account, which matches the group that Become() takes
    // on.
    return lchown(QFile::encodeName(path).constData(), uid_t(uid), gid_t(uid)) == 0;
#endif
}

bool HardLink(const QString &existing, const QString &link)
{
#ifdef Q_OS_WIN
    // The argument orders differ: CreateHardLinkW() takes the new name first, link() the existing
    // one.
    return CreateHardLinkW(Wide(link).c_str(), Wide(existing).c_str(), nullptr);
#else
    return ::link(QFile::encodeName(existing).constData(), QFile::encodeName(link).constData()) ==
           0;
#endif
}

namespace {

// A Unix symbolic link at `link` to `target`: made with symlink() on POSIX, and under Wine
// by a Unix program, with Wine's Unix names. Empty when made, else why not.
QString UnixLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    // An absolute target needs its Unix name, since the link is resolved on the Linux side. A
    // relative one only gets forward slashes and stays relative to the link's directory.
    return UnixSymbolicLink(
        QDir::isAbsolutePath(target) ? UnixName(target) : QDir::fromNativeSeparators(target), link);
#else
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0)
        return QStringLiteral("symlink %1: %2").arg(link, QString::fromLocal8Bit(strerror(errno)));
    return {};
#endif
}

} // namespace

DirectoryLink::DirectoryLink(const QString &target, const QString &link) : m_link(link)
{
#ifdef Q_OS_WIN
    m_error = UnderWine() ? UnixLink(target, link) : Junction(target, link);
#else
    m_error = UnixLink(target, link);
#endif
}

DirectoryLink::~DirectoryLink()
{
    // Nothing was made, so whatever stands at the path, perhaps the very thing that made the
    // constructor fail, is not ours to remove.
    if (!m_error.isEmpty())
        return;
#ifdef Q_OS_WIN
    // RemoveDirectoryW() on a junction removes the junction and leaves the target's content alone.
    if (UnderWine())
        RemoveUnixSymbolicLink(m_link);
    else
        RemoveDirectoryW(Wide(m_link).c_str());
#else
    QFile::remove(m_link);
#endif
}

FileLink::FileLink(const QString &target, const QString &link) : m_link(link)
{
#ifdef Q_OS_WIN
    if (UnderWine()) {
        m_error = UnixLink(target, link);
        // Wine lists a Unix link to a directory as a reparse point, but one to a file as the
        // file it names: there a program cannot tell the link, and no test can show it.
        const DWORD attributes = GetFileAttributesW(Wide(link).c_str());
        // Without the reparse attribute the link is useless to a test, so it is reported as an
        // error.
        if (m_error.isEmpty() && attributes != INVALID_FILE_ATTRIBUTES &&
            !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // It has to go here, because the destructor does nothing once m_error is set.
            RemoveUnixSymbolicLink(link);
            m_error =
                QStringLiteral("Wine shows a Unix symbolic link to a file as the file itself");
        }
    } else if (!CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        m_error = QStringLiteral("CreateSymbolicLink %1: %2")
                      .arg(link, qt_error_string(int(GetLastError())));
    }
#else
    m_error = UnixLink(target, link);
#endif
}

FileLink::~FileLink()
{
    if (!m_error.isEmpty())
        return;
#ifdef Q_OS_WIN
    // DeleteFileW() on a symbolic link deletes the link, not the file it names.
    if (UnderWine())
        RemoveUnixSymbolicLink(m_link);
    else
        DeleteFileW(Wide(m_link).c_str());
#else
    ::unlink(QFile::encodeName(m_link).constData());
#endif
}

bool HeldOpen(const QString &path)
{
#ifdef Q_OS_WIN
    // The share mode of 0 is the probe: it conflicts with handles that have the file open for
    // reading, writing or deleting. Other failures, such as a missing file, count as not held.
    const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(handle);
    return false;
#else
    Q_UNUSED(path);
    return false;
#endif
}

UnreadableFile::UnreadableFile(const QString &path, const QByteArray &content) : m_path(path)
{
    // Clears the path first, as a link cannot be made over an existing file.
    QFile::remove(path);
#ifdef Q_OS_WIN
    if (UnderWine()) {
        m_error = UnixSymbolicLink(QStringLiteral("/proc/self/mem"), path);
        // Tells the destructor that there is a link to remove, and that Unix has to do it.
        m_unixLink = m_error.isEmpty();
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return;
    }
    // Writes out what QFile still buffers. This must come before the lock, which would refuse
    // writes through this other handle.
    file.close();
    // Sharing everything lets others open the file, so that it is their read that meets the lock
    // and not their open.
    const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_error =
            QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(int(GetLastError())));
        return;
    }
    // The zeroed structure puts the start at offset 0, and the two MAXDWORD halves give the
    // longest range there is, so the lock covers the file whatever its size. It belongs to this
    // handle: reads through another one fail even in this process.
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        m_error =
            QStringLiteral("cannot lock %1: %2").arg(path, qt_error_string(int(GetLastError())));
        CloseHandle(handle);
        return;
    }
    m_handle = handle;
#else
    Q_UNUSED(content);
    if (!QFile::link(QStringLiteral("/proc/self/mem"), path))
        m_error = QStringLiteral("cannot link %1 to /proc/self/mem").arg(path);
#endif
}

UnreadableFile::~UnreadableFile()
{
#ifdef Q_OS_WIN
    if (m_handle)
        CloseHandle(m_handle);
    // A locked file stays on disk with its content; closing the handle above has released it.
    if (m_unixLink)
        RemoveUnixSymbolicLink(m_path);
#endif
}

FileLockedAway::FileLockedAway(const QString &path) : m_path(path)
{
#ifdef Q_OS_WIN
    const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        m_error =
            QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(int(GetLastError())));
    else
        m_handle = handle;
#else
    // Permissions do not stop root, so the constructor reports that instead of leaving a test to
    // expect a refusal.
    if (geteuid() == 0)
        m_error = QStringLiteral("root opens any file whatever its permissions");
    else if (!QFile::setPermissions(path, {}))
        m_error = QStringLiteral("cannot take the permissions of %1 away").arg(path);
#endif
}

FileLockedAway::~FileLockedAway()
{
#ifdef Q_OS_WIN
    if (m_handle)
        CloseHandle(m_handle);
#else
    // The file becomes readable and writable for its owner alone (mode 0600), whatever it was
    // before. After an error its permissions are left as they are.
    if (m_error.isEmpty())
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner);
#endif
}

FileHeldLocked::FileHeldLocked(const QString &path, [[maybe_unused]] bool record)
{
#ifdef Q_OS_WIN
    const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_error =
            QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(int(GetLastError())));
        return;
    }
    OVERLAPPED at{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &at)) {
        m_error =
            QStringLiteral("cannot lock %1: %2").arg(path, qt_error_string(int(GetLastError())));
        CloseHandle(handle);
        return;
    }
    m_handle = handle;
#else
    // An fcntl write lock needs a descriptor open for writing, while flock() takes a read-only
    // one. O_CLOEXEC keeps the descriptor from programs started meanwhile, whose copy would keep a
    // flock alive after this object is gone.
    m_fd = open(QFile::encodeName(path).constData(), (record ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) {
        m_error =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    // The zeroed start and length mean from the first byte to the end of the file, however far it
    // grows.
    struct flock whole
    {
    };
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Both calls fail at once instead of waiting for another holder. An fcntl lock belongs to the
    // process, so it does not conflict within this process and is lost when any descriptor of the
    // file is closed here; a flock belongs to this one open.
    if (record ? fcntl(m_fd, F_SETLK, &whole) != 0 : flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        m_error =
            QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        close(m_fd);
        m_fd = -1;
    }
#endif
}

FileHeldLocked::~FileHeldLocked()
{
#ifdef Q_OS_WIN
    if (m_handle)
        CloseHandle(m_handle);
#else
    if (m_fd >= 0)
        close(m_fd);
#endif
}

// On Windows each question that cannot be answered returns a text too, so an empty result means
// that the whole list was read.
QString OthersWhoMayOpen(const QString &path)
{
#ifdef Q_OS_WIN
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD code =
            GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &acl, nullptr, &descriptor);
        code != ERROR_SUCCESS)
        return QStringLiteral("no access list: ") + qt_error_string(int(code));
    // `acl` points into the descriptor, so this one release covers both, and it must not happen
    // before the loop below is done.
    const auto freeDescriptor = qScopeGuard([&] { LocalFree(descriptor); });
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision))
        return QStringLiteral("no descriptor control: ") + qt_error_string(int(GetLastError()));
    if (!(control & SE_DACL_PROTECTED))
        return QStringLiteral("whoever its folder lets in (the access list inherits)");
    // A missing list lets everybody in, whereas an empty one lets nobody in: there the loop below
    // finds no entry and the answer is empty.
    if (!acl)
        return QStringLiteral("everybody (no access list)");

    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QStringLiteral("unknown: no access token");
    DWORD size = 0;
    // This call is expected to fail; it is made for the buffer size it puts into `size`.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> user(size ? size : 1);
    const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!known)
        return QStringLiteral("unknown: no user in the access token");
    // The SID lies inside `user`, which therefore has to outlive the loop.
    const PSID me = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;

    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(acl, i, &ace))
            return QStringLiteral("unknown: entry %1 unreadable").arg(i);
        const auto *header = static_cast<ACE_HEADER *>(ace);
        // Deny entries let nobody in, so they do not count.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        // The comparison is with the user's own SID, so an entry for a group counts as another
        // account even when the user belongs to it.
        if (!EqualSid(sid, me))
            return QStringLiteral("another account (entry %1 of the access list)").arg(i);
    }
    return {};
#else
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions permissions = QFile::permissions(path);
    // The mode is shown in Qt's flags, in hexadecimal: a file with mode 0644 gives ReadGroup
    // (0x40) and ReadOther (0x4), printed as 44.
    if (permissions & others)
        return QStringLiteral("group or others (mode %1)").arg(int(permissions & others), 0, 16);
    return {};
#endif
}

void PrepareInterrupt(QProcess &process)
{
#ifdef Q_OS_WIN
    // The program gets a console of its own, which the interrupt is sent through.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        // With a group of its own the program's process id is also its group id, which Interrupt()
        // passes on when it sends the event.
        arguments->flags |= CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE;
        arguments->flags &= ~DWORD(CREATE_NO_WINDOW);
    });
#else
    Q_UNUSED(process);
#endif
}

QString Interrupt(QProcess &process)
{
#ifdef Q_OS_WIN
    // A console event reaches only the processes of the sender's console.
    const DWORD pid = DWORD(process.processId());
    // A process can be attached to one console at a time, so the test gives up its own first. It
    // is not attached again afterwards.
    FreeConsole();
    if (!AttachConsole(pid))
        return QStringLiteral("cannot attach to the console of %1: ").arg(pid) +
               qt_error_string(int(GetLastError()));
    // Ctrl+Break rather than Ctrl+C, because Ctrl+C cannot be aimed at a single group and is
    // switched off in a new one. Aimed at the group `pid`, the event does not hit the test itself.
    const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
    const DWORD error = GetLastError();
    FreeConsole();
    if (!sent)
        return QStringLiteral("Ctrl+Break cannot be sent: ") + qt_error_string(int(error));
#else
    process.terminate();
#endif
    return {};
}

FrozenDescendants::FrozenDescendants(qint64 root)
{
#ifdef Q_OS_WIN
    if (!UnderWine()) {
        m_error = QStringLiteral("the server runs on the Linux side, which only Wine reaches");
        return;
    }
#endif
    // QProcess gives 0 as the id of a process that is not running.
    if (root <= 0) {
        m_error = QStringLiteral("no process id of the server");
        return;
    }
    // Kept even when stopping them fails below, so that the destructor kills them in that case
    // too.
    m_pids = Descendants(ProcDirectory(), root);
    if (m_pids.empty())
        m_error =
            QStringLiteral("process %1 has no descendants in %2").arg(root).arg(ProcDirectory());
    else if (!SignalAndWait(m_pids, "STOP", "T"))
        m_error = QStringLiteral("the processes of %1 did not stop").arg(root);
}

FrozenDescendants::~FrozenDescendants()
{
    // SIGKILL also ends a stopped process. "Z" is enough to wait for, since a killed process stays
    // a zombie until its parent collects it.
    if (!m_pids.empty())
        SignalAndWait(m_pids, "KILL", "Z");
}

} // namespace SystemHelpers
