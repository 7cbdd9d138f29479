/*
 * Checks that files and directories belong to the running account, and creates, restricts or
 * removes them, with one implementation for Windows and one for POSIX. Functions that return a
 * QString give an empty one for success and otherwise a reason, worded to follow the path in a
 * message. Creation is followed by a fresh look at what now stands at the path, and that look
 * decides the result, so an entry made meanwhile by another process is judged too. ClearOwnFile
 * removes a file only after NotOwnFile has accepted it. No state is kept between calls: identity
 * and attributes are asked of the system each time.
 */
#include "files/PrivateFiles.h"

#include "files/NativePath.h"

#include <QDir>
#include <QFileInfo>
#include <QList>

#ifdef _WIN32
#include <QScopeGuard>

#include <memory>
#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace PrivateFiles {

#ifdef _WIN32

namespace {

// Every path handed to a Windows call here goes through this, so that paths beyond MAX_PATH work
// too.
std::wstring Wide(const QString &path)
{
    return NativePath::Long(path);
}

QString SystemError(DWORD code)
{
    return qt_error_string(int(code));
}

/// A SID of the process's access token (TokenUser: the account; TokenOwner: the owner
/// its new objects get), copied out of the token's answer; empty when unknown.
std::vector<char> TokenSid(TOKEN_INFORMATION_CLASS part)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    // The first call has no room for an answer and only reports the size needed. If even that
    // fails, size stays 0, the buffer still gets one byte, and the second call decides the
    // outcome.
    GetTokenInformation(token, part, nullptr, 0, &size);
    std::vector<char> answer(size ? size : 1);
    const bool known = GetTokenInformation(token, part, answer.data(), size, &size);
    CloseHandle(token);
    if (!known)
        return {};
    // The answer holds pointers into itself: the SID is copied out before it goes.
    const PSID sid = part == TokenUser
                         ? reinterpret_cast<const TOKEN_USER *>(answer.data())->User.Sid
                         : reinterpret_cast<const TOKEN_OWNER *>(answer.data())->Owner;
    std::vector<char> copy(GetLengthSid(sid));
    if (!CopySid(DWORD(copy.size()), copy.data(), sid))
        return {};
    return copy;
}

/// The running account's SID and the owner its new files get (an administrators' group
/// when the process runs elevated).
struct TIdentity
{
    std::vector<char> user, owner;
    // Both accessors point into the vectors, so a PSID from them is valid only while this object
    // lives. An unknown SID is a null pointer, which IsMe tests before EqualSid sees it.
    PSID User() const { return user.empty() ? nullptr : PSID(const_cast<char *>(user.data())); }
    PSID Owner() const { return owner.empty() ? nullptr : PSID(const_cast<char *>(owner.data())); }
    bool IsMe(PSID sid) const
    {
        // Either SID counts as the account: an elevated process may create files owned by the
        // administrators' group, and those must still be recognised as its own. A null `sid` never
        // matches.
        return sid && ((User() && EqualSid(sid, User())) || (Owner() && EqualSid(sid, Owner())));
    }
};

TIdentity Me()
{
    return {TokenSid(TokenUser), TokenSid(TokenOwner)};
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type);
}

/// Why the existing `path` (a directory, or with `directory` false a file) is not the
/// running account's own and closed to others; empty when it is. The system and the
/// administrators may be let in, as they can do anything anyway.
QString ForeignRights(const QString &path, bool directory)
{
    // `owner` and `acl` will point into `descriptor`, the one block the system allocates; it is
    // freed by the guard below, after the last use of both.
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &acl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS)
        return QStringLiteral("its owner cannot be read: ") + SystemError(code);
    const auto freeDescriptor = qScopeGuard([&] { LocalFree(descriptor); });
    const TIdentity me = Me();
    if (owner && !me.IsMe(owner) && !IsWellKnown(owner, WinLocalSystemSid) &&
        !IsWellKnown(owner, WinBuiltinAdministratorsSid))
        return QStringLiteral("it belongs to another account");
    // For a file only the owner counts; the access list is examined for directories alone.
    if (!directory)
        return {};
    // A missing access list grants everybody everything. That differs from an empty one, which
    // grants nothing and passes the loop below without a finding.
    if (!acl)
        return QStringLiteral("its access list lets everybody in");
    // Rights that change the contents, the access list or the owner. An entry that lets another
    // account only read has none of these bits and is not a reason to refuse.
    const ACCESS_MASK writing = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_ADD_FILE |
                                FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC |
                                WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(acl, i, &ace))
            return QStringLiteral("its access list cannot be read");
        if (static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        // SidStart is the first DWORD of a SID stored inside the entry itself, so its address is
        // the SID's address.
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if ((allowed->Mask & writing) && !me.IsMe(sid) && !IsWellKnown(sid, WinLocalSystemSid) &&
            !IsWellKnown(sid, WinBuiltinAdministratorsSid))
            return QStringLiteral("its access list lets other accounts write to it");
    }
    return {};
}

/// Creates the directory `path` with an access list for the running account alone.
QString CreatePrivate(const QString &path)
{
    const TIdentity me = Me();
    LPWSTR sid = nullptr;
    if (!me.User() || !ConvertSidToStringSidW(me.User(), &sid))
        return QStringLiteral("the running account is unknown");
    // "D:P" is an access list protected from inheriting the parent's entries. Its single entry
    // allows (A) full file access (FA) to the account's SID, and OICI passes that on to files and
    // directories created inside.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr))
        return QStringLiteral("no access list: ") + SystemError(GetLastError());
    const bool made = CreateDirectoryW(Wide(path).c_str(), &attributes);
    // Read before LocalFree, which could replace the error code.
    const DWORD error = GetLastError();
    LocalFree(attributes.lpSecurityDescriptor);
    // A directory that exists already is no error here, but it did not get the access list above.
    // The caller therefore has to examine what is there, as EnsurePrivateDirectory does.
    if (!made && error != ERROR_ALREADY_EXISTS)
        return SystemError(error);
    return {};
}

} // namespace

bool IsRunningAccount(void *sid)
{
    // The temporary identity lives until the end of this expression, long enough for the pointers
    // IsMe compares.
    return Me().IsMe(PSID(sid));
}

TKind KindOf(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TKind::Missing
                                                                              : TKind::Unknown;
    }
    // Tested before the directory bit because a junction or a link to a directory carries both
    // attributes. Any reparse point is reported as a link, whatever its kind.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return TKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return TKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return TKind::Other;
    return TKind::File;
}

QString LinkTarget(const QString &path)
{
    const QFileInfo info(path);
    // Qt treats junctions apart from symbolic links, so they are asked for separately. For a path
    // that is neither, the result is empty.
    if (info.isJunction())
        return QDir::toNativeSeparators(info.junctionTarget());
    return QDir::toNativeSeparators(info.symLinkTarget());
}

QString KeepToCurrentUser(const QString &path)
{
    const TIdentity me = Me();
    if (!me.User())
        return QStringLiteral("the running account is unknown");
    // With TRUSTEE_IS_SID, ptstrName carries a SID pointer rather than a name. It points into
    // `me`, which must live until the list has been built.
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(me.User());
    PACL acl = nullptr;
    // No old list is passed in, so the new one holds this single entry and nothing of the file's
    // former access list.
    if (const DWORD code = SetEntriesInAclW(1, &access, nullptr, &acl); code != ERROR_SUCCESS)
        return QStringLiteral("no access list: ") + SystemError(code);
    std::wstring name = Wide(path);
    // PROTECTED_DACL_SECURITY_INFORMATION cuts off inheritance; without it the parent directory's
    // inheritable entries would be added to the list again.
    const DWORD code =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    if (code != ERROR_SUCCESS)
        return QStringLiteral("access list not set: ") + SystemError(code);
    return {};
}

QString EnsurePrivateDirectory(const QString &path)
{
    // Only the last directory gets the private access list; missing parents are made by mkpath
    // with whatever they inherit.
    if (KindOf(path) == TKind::Missing) {
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            return QStringLiteral("its folder %1 cannot be created").arg(parent);
        if (const QString why = CreatePrivate(path); !why.isEmpty())
            return QStringLiteral("it cannot be created: ") + why;
    }
    // Looked at again even after a successful creation, since another process may have put a link,
    // a file or its own directory there first.
    switch (KindOf(path)) {
    case TKind::Directory:
        break;
    case TKind::Link:
        return QStringLiteral("a link is in its place");
    case TKind::Missing:
    case TKind::Unknown:
        return QStringLiteral("it cannot be looked at: ") + SystemError(GetLastError());
    default:
        return QStringLiteral("it is not a directory");
    }
    return ForeignRights(path, true);
}

QString NotOwnFile(const QString &path)
{
    // A missing file is fine, as nothing stands in the way of creating one. A link is refused
    // without looking at its target.
    switch (KindOf(path)) {
    case TKind::Missing:
        return {};
    case TKind::File:
        break;
    case TKind::Link:
        return QStringLiteral("a link is in its place");
    case TKind::Unknown:
        return QStringLiteral("it cannot be looked at: ") + SystemError(GetLastError());
    default:
        return QStringLiteral("something other than a file is in its place");
    }
    if (const QString why = ForeignRights(path, false); !why.isEmpty())
        return QStringLiteral("the file in its place cannot be used: ") + why;
    return {};
}

QString ClearOwnFile(const QString &path)
{
    if (const QString why = NotOwnFile(path); !why.isEmpty())
        return why;
    // A file that vanished since the check counts as removed.
    if (!DeleteFileW(Wide(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return QStringLiteral("the old file cannot be removed: ") + SystemError(GetLastError());
    return {};
}

#else // POSIX

namespace {

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Makes the missing directories above `path` (not `path` itself), with the usual mode.
bool MakeParents(const QByteArray &path)
{
    // The search starts at index 1 to skip the root's slash. For "/a/b/c" it finds the slashes at
    // 2 and 4 and makes "/a" and "/a/b", then ends. A trailing slash would make the last directory
    // here too, with the wrong mode, so the path must be clean.
    for (qsizetype slash = path.indexOf('/', 1); slash > 0 && slash < path.size();
         slash = path.indexOf('/', slash + 1)) {
        const QByteArray part = path.left(slash);
        // An existing entry is accepted without asking its type; if it is no directory, the next
        // mkdir below it fails.
        if (mkdir(part.constData(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

// Links are only seen when the mode comes from lstat or an equivalent, since stat reports the
// target's mode. FIFOs, sockets and devices come out as Other.
TKind KindOfMode(mode_t mode)
{
    if (S_ISLNK(mode))
        return TKind::Link;
    if (S_ISREG(mode))
        return TKind::File;
    if (S_ISDIR(mode))
        return TKind::Directory;
    return TKind::Other;
}

TKind KindOf(const QString &path)
{
    struct stat st;
    // ENOTDIR means that something above the name is not a directory, so the name cannot exist:
    // for "/a/f/x" with a plain file "f", "x" is missing.
    if (lstat(NativePath::Encode(path).constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? TKind::Missing : TKind::Unknown;
    return KindOfMode(st.st_mode);
}

QString LinkTarget(const QString &path)
{
    QByteArray target(4096, '\0');
    // readlink writes no terminating null, so the returned size alone bounds the text. The target
    // is given as stored: a relative one is not resolved. A path that is no link gives an empty
    // string.
    const ssize_t size =
        readlink(NativePath::Encode(path).constData(), target.data(), size_t(target.size()));
    return size < 0 ? QString() : NativePath::Decode(target.constData(), size);
}

QString EnsurePrivateDirectory(const QString &path)
{
    // Cleaning removes a trailing slash, which would make lstat follow a link at the end instead
    // of reporting it, and would make MakeParents create the directory itself.
    const QByteArray name = NativePath::Encode(QDir::cleanPath(path));
    struct stat st;
    if (lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT)
            return QStringLiteral("it cannot be looked at: ") + SystemError(errno);
        if (!MakeParents(name))
            return QStringLiteral("its parent directories cannot be created: ") +
                   SystemError(errno);
        // mkdir() takes the umask off, never adds to 0700.
        if (mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("it cannot be created: ") + SystemError(errno);
        // Fills `st` from what is really there, whether this mkdir made it or another process was
        // first (EEXIST); the checks below then apply to both cases.
        if (lstat(name.constData(), &st) != 0)
            return QStringLiteral("it cannot be looked at: ") + SystemError(errno);
    }
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link is in its place");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (st.st_uid != geteuid())
        return QStringLiteral("it belongs to another account (uid %1)").arg(st.st_uid);
    // Any right for group or others refuses the directory, reading included: 0750 & 077 leaves
    // 050. The mode is shown as four octal digits, such as "0750".
    if (st.st_mode & 077)
        return QStringLiteral("its mode %1 lets other accounts in (it must be 0700)")
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

QString NotOwnFile(const QString &path)
{
    struct stat st;
    if (lstat(NativePath::Encode(path).constData(), &st) != 0) {
        // Only ENOENT counts as nothing there; unlike in KindOf, ENOTDIR is reported as an error.
        if (errno == ENOENT)
            return {};
        return QStringLiteral("it cannot be looked at: ") + SystemError(errno);
    }
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link is in its place");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("something other than a file is in its place");
    if (st.st_uid != geteuid())
        return QStringLiteral("a file of another account (uid %1) is in its place").arg(st.st_uid);
    return {};
}

// Walks the path one part at a time, holding a descriptor of the directory reached, so that each
// symbolic link on the way is met here and its owner checked before it is followed. Returns a
// descriptor the caller must close, or -1 with the reason in `*why`.
int OpenDirectoryTrusted(const QString &path, QString *why)
{
    // O_PATH needs no read permission on the directories passed through; only the last one must be
    // readable. O_NOFOLLOW makes a link fail to open instead of being followed silently.
    constexpr int Step = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Links followed at most, as the system itself allows.
    constexpr int MaxLinks = 40;
    QList<QByteArray> left = NativePath::Encode(path).split('/');
    int fd = open(path.startsWith(QLatin1Char('/')) ? "/" : ".", Step & ~O_NOFOLLOW);
    // Kept for messages only: "/a" for an absolute path, "./a" for a relative one.
    QByteArray walked = path.startsWith(QLatin1Char('/')) ? QByteArray() : QByteArray(".");
    int links = 0;
    // The reason is built before this is called, so closing the descriptor cannot spoil the errno
    // it was made from.
    const auto fail = [&](const QString &reason) {
        if (fd >= 0)
            close(fd);
        *why = reason;
        return -1;
    };
    if (fd < 0)
        return fail(SystemError(errno));
    while (!left.isEmpty()) {
        const QByteArray part = left.takeFirst();
        // Empty parts come from leading, doubled or trailing slashes. ".." is not skipped: openat
        // resolves it from the directory actually reached, which after a link may differ from the
        // parent in the text.
        if (part.isEmpty() || part == ".")
            continue;
        const int next = openat(fd, part.constData(), Step);
        if (next >= 0) {
            close(fd);
            fd = next;
            walked += '/' + part;
            continue;
        }
        const int error = errno;
        struct stat st;
        // A link yields one of these two errors, but a plain file gives ENOTDIR as well, so
        // fstatat settles which it is. The first error was saved because fstatat may overwrite
        // errno.
        if ((error != ELOOP && error != ENOTDIR) ||
            fstatat(fd, part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return fail(SystemError(error));
        const QString shown = NativePath::Decode(walked + '/' + part);
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return fail(
                QStringLiteral("a symbolic link of another account (uid %1) is on the way: %2")
                    .arg(st.st_uid)
                    .arg(NativePath::Shown(shown)));
        // The count covers the whole walk, so links that point at each other end with ELOOP too.
        if (++links > MaxLinks)
            return fail(SystemError(ELOOP));
        QByteArray target(4096, '\0');
        const ssize_t size = readlinkat(fd, part.constData(), target.data(), size_t(target.size()));
        if (size < 0)
            return fail(SystemError(errno));
        target.truncate(size);
        // An absolute target starts again from the root. A relative one goes on from `fd`, which
        // is still the directory holding the link.
        if (target.startsWith('/')) {
            close(fd);
            fd = open("/", Step & ~O_NOFOLLOW);
            walked.clear();
            if (fd < 0)
                return fail(SystemError(errno));
        }
        const QList<QByteArray> parts = target.split('/');
        // Prepending in reverse keeps the order: with "z" still left and a target of "m/n", the
        // walk goes on with "m", "n", "z".
        for (auto it = parts.crbegin(); it != parts.crend(); ++it)
            left.prepend(*it);
    }
    // A path descriptor cannot be listed: the directory reached is opened for reading.
    const int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(SystemError(errno));
    close(fd);
    return dir;
}

// Looks through the kernel's lock table for the process holding a flock on the file. Returns 0
// when the table cannot be read or has no such entry.
qint64 FlockHolder(quint64 device, quint64 inode)
{
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    qint64 byInode = 0;
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953681 0 EOF"; "1: -> FLOCK …" waits for it.
    for (const QByteArray &line : table.read(1 << 20).split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // In a waiting entry the second field is "->", so only holders get past this test.
        if (fields.size() < 6 || fields.at(1) != "FLOCK")
            continue;
        const QList<QByteArray> file = fields.at(5).split(':');
        if (file.size() != 3 || file.at(2).toULongLong() != inode)
            continue;
        const qint64 pid = fields.at(4).toLongLong();
        // Device numbers in the table are hexadecimal, the inode decimal: "fe:00:10953681" is
        // major 254, minor 0, inode 10953681, held by process 4242 in the line above.
        if (file.at(0).toUInt(nullptr, 16) == major(dev_t(device)) &&
            file.at(1).toUInt(nullptr, 16) == minor(dev_t(device)))
            return pid;
        // The inode matches but the device does not, as on file systems where stat reports another
        // device number than the lock table. The first such process is kept in case no exact match
        // follows.
        if (!byInode)
            byInode = pid;
    }
    return byInode;
}

QString ClearOwnFile(const QString &path)
{
    if (const QString why = NotOwnFile(path); !why.isEmpty())
        return why;
    const QByteArray name = NativePath::Encode(path);
    // A file that another process writes under its exclusive lock (a transfer's share
    // mode) is refused, as Windows refuses to remove a file open without sharing.
    if (const int fd = open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        fd >= 0) {
        // The trial lock does not wait, and close() releases it if it was obtained. Only
        // EWOULDBLOCK means another holder; other failures, such as a file system without locks,
        // do not stop the removal. The result is taken before close() can change errno.
        const bool inUse = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        if (inUse)
            return QStringLiteral("it is being used by another process");
    }
    if (unlink(name.constData()) != 0 && errno != ENOENT)
        return QStringLiteral("the old file cannot be removed: ") + SystemError(errno);
    return {};
}

#endif

} // namespace PrivateFiles
