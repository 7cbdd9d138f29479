#pragma once

#include <QString>

#ifndef _WIN32
#include <sys/types.h>
#endif

// Files of a run that may be privileged, in places other accounts can reach: what is at a
// name is looked at without following a link, and a directory or file the run relies on
// must be its own account's and closed to everybody else.
namespace PrivateFiles {

/// What is at a name, the name itself looked at (a link is a link, not what it names).
enum class TKind {
    Missing,   ///< nothing
    File,      ///< a regular file
    Directory, ///< a directory
    Link,      ///< a symbolic link, or on Windows any reparse point
    Other,     ///< a device, a pipe, a socket
    Unknown    ///< it could not be looked at
};
TKind KindOf(const QString &path);

/// Where the link `path` points, as it is written; empty when it is no link or cannot be read.
QString LinkTarget(const QString &path);

/// Makes `path` a directory that only the running account can use, creating it (and its
/// missing parents) when it does not exist: mode 0700 on POSIX, an access list for the
/// running account alone on Windows. A directory that exists must be the account's own
/// and closed to others; a link in its place, another owner or wider rights are refused.
/// Empty when it can be used, else why not ("it belongs to another account", ...).
QString EnsurePrivateDirectory(const QString &path);

/// Why the name `path` is held by something other than a regular file of the running
/// account (a link, a file of another account, a directory); empty when it is free or
/// holds such a file.
QString NotOwnFile(const QString &path);

/// Readies the name `path` for a file of the running account to be created there new: a
/// regular file of the account is removed; a link, a file of another account or anything
/// that is no regular file is left alone and refused. Empty when the name is free now,
/// else why it cannot be used.
QString ClearOwnFile(const QString &path);

#ifndef _WIN32
/// The kind of file a stat() mode tells.
TKind KindOfMode(mode_t mode);

/// Opens the directory `path` for reading, following on the way only the symbolic links that
/// root or the running account owns: a link another account made (in a directory it may
/// write) is refused, so that it cannot turn a run to a directory of the run's choosing.
/// The descriptor, or -1 with `why` set ("a symbolic link of another account (uid N) is on
/// the way: P", or the system's reason).
int OpenDirectoryTrusted(const QString &path, QString *why);

/// The process that holds an flock on the file with this device and inode, as the system's
/// table of locks (/proc/locks) lists it; 0 when none is listed. Some filesystems list
/// another device than stat() reports: the inode alone is taken when no entry has both.
qint64 FlockHolder(quint64 device, quint64 inode);
#endif

#ifdef _WIN32
/// Whether the SID `sid` is the running account's: its user, or the owner its new files get
/// (an administrators' group when it runs elevated).
bool IsRunningAccount(void *sid);

/// Gives the file or directory `path` an access list of its own that lets the running
/// account alone in: nothing is inherited from its folder, whose entries may let others
/// in. Empty when done, else why not.
QString KeepToCurrentUser(const QString &path);
#endif

} // namespace PrivateFiles
