#pragma once

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QProcess;

// What tests need from the operating system beyond Qt, the same on POSIX and Windows:
// file system set-ups that Qt cannot make, and what the system tells about files.
namespace SystemHelpers {

/// True when the Windows build runs under Wine rather than on Windows itself.
bool UnderWine();

/// Why a reset connection cannot be told from a closed one here; empty where it can.
/// Linux tells them apart by the connection's state, Windows by the error its receives
/// keep failing with; Wine closes a socket in order even when its linger time-out is zero.
std::string NoResetsHere();

/// A program of this build, by the path the build gave it. The Windows build puts every
/// program beside the tests, and there the build machine's path may lead nowhere (under
/// Wine it is taken on the current drive): the program is looked up beside the test.
inline QString BuiltProgram(const char *path)
{
#ifdef Q_OS_WIN
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') +
           QFileInfo(QString::fromUtf8(path)).fileName();
#else
    return QString::fromUtf8(path);
#endif
}

/// Empty when only the file's owner may open `path`, else who else may. POSIX: the mode
/// bits of group and others are clear. Windows: the access list is its own (nothing
/// inherited) and lets the current user alone in.
QString OthersWhoMayOpen(const QString &path);

/// Readies `process`, before it starts, for Interrupt(): on Windows a console event
/// reaches a process group, so the program gets a group of its own.
void PrepareInterrupt(QProcess &process);

/// Interrupts the running `process` as an operator or a service manager does: SIGTERM on
/// POSIX, Ctrl+Break on Windows. Empty when it was sent, else why not.
QString Interrupt(QProcess &process);

/// The account tests use as "another user": Debian's nobody (uid and gid 65534).
inline constexpr unsigned OtherAccount = 65534;

/// Why this process cannot act as another account; empty where it can (root on POSIX).
/// Windows tests have no second account: there it always says why.
std::string NoOtherAccount();

/// POSIX: runs `work` in a child process that has become the account `uid` (group `uid`,
/// no other groups) and gives back what it returned. The child writes nothing else and
/// ends right after. Empty, with a failure added, when the child cannot be made.
QString AsAccount(unsigned uid, const std::function<QString()> &work);

/// POSIX: `process`, when it starts, runs as the account `uid` (group `uid`, no others).
void StartAsAccount(QProcess &process, unsigned uid);

/// POSIX: gives `path` (a link itself, not what it names) to the account `uid`; false when
/// the system refuses.
bool GiveTo(const QString &path, unsigned uid);

/// Makes `link` another name of the existing file `existing` (a hard link).
bool HardLink(const QString &existing, const QString &link);

/// While it lives, `link` is a link to the directory `target` of the kind a walk of a drive
/// meets: a symbolic link on POSIX, a junction on Windows. Wine cannot make junctions but
/// lists a Unix symbolic link to a directory as a directory reparse point; there the link
/// is one. The link goes first, so that removing the tree around it does not follow it.
class DirectoryLink
{
public:
    DirectoryLink(const QString &target, const QString &link);
    ~DirectoryLink();
    DirectoryLink(const DirectoryLink &) = delete;
    DirectoryLink &operator=(const DirectoryLink &) = delete;

    /// Empty when the link is in place, else why it is not.
    QString Error() const { return m_error; }

private:
    QString m_link;
    QString m_error;
};

/// While it lives, `link` is a symbolic link to the file `target`, which need not exist: a
/// Unix one on POSIX and under Wine, a Windows one elsewhere.
class FileLink
{
public:
    FileLink(const QString &target, const QString &link);
    ~FileLink();
    FileLink(const FileLink &) = delete;
    FileLink &operator=(const FileLink &) = delete;

    /// Empty when the link is in place, else why it is not.
    QString Error() const { return m_error; }

private:
    QString m_link;
    QString m_error;
};

/// True when some handle holds `path` open: on Windows an open that shares nothing is
/// refused then. Elsewhere nothing tells, and the answer is false.
bool HeldOpen(const QString &path);

/// While it lives, `path` is a file that opens but whose first read fails. POSIX: a
/// symbolic link to /proc/self/mem, which the kernel refuses to read at offset 0.
/// Windows: the file locked whole by a handle of its own. Wine does not enforce such
/// locks; there the symbolic link is made as on Linux.
class UnreadableFile
{
public:
    /// `path` is replaced when it exists; `content` is what a Windows file holds.
    explicit UnreadableFile(const QString &path, const QByteArray &content = "unreadable");
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile &) = delete;
    UnreadableFile &operator=(const UnreadableFile &) = delete;

    /// Empty when the file is in place, else why it is not.
    QString Error() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    void *m_handle = nullptr;
    bool m_unixLink = false; ///< under Wine: Windows calls cannot delete it
};

/// While it lives, nobody else can open `path`: on Windows a handle that shares nothing
/// holds it; on POSIX its permissions are taken away (which root ignores).
class FileLockedAway
{
public:
    explicit FileLockedAway(const QString &path);
    ~FileLockedAway();
    FileLockedAway(const FileLockedAway &) = delete;
    FileLockedAway &operator=(const FileLockedAway &) = delete;

    /// Empty when an open of the file by anybody else fails now, else why it would not.
    QString Error() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    void *m_handle = nullptr;
};

/// While it lives, `path` is held under a lock of the whole file, as a running program
/// holds its data: an exclusive flock (or, with `record` true, an fcntl write lock) on
/// POSIX, LockFileEx on Windows. Reading and sharing stay allowed.
class FileHeldLocked
{
public:
    explicit FileHeldLocked(const QString &path, bool record = false);
    ~FileHeldLocked();
    FileHeldLocked(const FileHeldLocked &) = delete;
    FileHeldLocked &operator=(const FileHeldLocked &) = delete;

    /// Empty when the lock is held, else why not.
    QString Error() const { return m_error; }

private:
    QString m_error;
    int m_fd = -1;
    void *m_handle = nullptr;
};

/// While it lives, the processes descended from the Linux process `root` (the sessions of
/// a server) are stopped, as a server that stops answering mid-transfer; at the end they
/// are killed, and `root` goes on. POSIX: /proc and signals. Under Wine the same on the
/// Linux side: its /proc through drive Z:, its signals through its kill program.
class FrozenDescendants
{
public:
    explicit FrozenDescendants(qint64 root);
    ~FrozenDescendants();
    FrozenDescendants(const FrozenDescendants &) = delete;
    FrozenDescendants &operator=(const FrozenDescendants &) = delete;

    /// Empty when at least one process is stopped, else why none is.
    QString Error() const { return m_error; }

private:
    std::vector<qint64> m_pids;
    QString m_error;
};

} // namespace SystemHelpers
