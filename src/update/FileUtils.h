#pragma once

#include <QString>

#include <functional>
#include <stdexcept>

class QDateTime;

/// A file operation failed; what() is the message the activity log shows (UTF-8).
class EFileError : public std::runtime_error
{
public:
    explicit EFileError(const QString &message);
    /// what() as text.
    QString Message() const;
};

/// The source of a copy cannot be opened: "Cannot open file NAME".
class EFOpenError : public EFileError
{
public:
    using EFileError::EFileError;
};

/// The destination of a copy cannot be created: "Cannot create file NAME".
class EFCreateError : public EFileError
{
public:
    using EFileError::EFileError;
};

/// Reading the source of a copy failed part way.
class EReadError : public EFileError
{
public:
    using EFileError::EFileError;
};

/// Writing the destination of a copy failed: "Cannot write file NAME: REASON", the reason
/// being the operating system's (a full disk gives "No space left on device").
class EWriteError : public EFileError
{
public:
    using EFileError::EFileError;
};

/// Copies the file `source` to `destination`, replacing a file of that name; a destination
/// that names an existing directory receives the file under the source's name. Throws
/// EFOpenError, EFCreateError, EReadError or EWriteError; after a failed read or write no
/// destination file is left behind.
void CopyFileTo(const QString &source, const QString &destination);

/// Renames `from` to `to` without ever replacing an existing `to`. On failure returns false
/// and, when `reason` is given, sets it to the operating system's description.
bool RenameFile(const QString &from, const QString &to, QString *reason = nullptr);

/// The name a replaced copy is kept under: `path` + ".bak" + year, month, day + "_" + hour,
/// minute, second, each in decimal without leading zeros (09:07:04 on 5 March 2021 gives
/// ".bak202135_974").
QString BackupName(const QString &path, const QDateTime &when);

/// The name a file put aside by a restore is kept under: `path` + ".rolledback" + the same
/// date and time digits as BackupName, so that it is never taken for a backup.
QString RolledBackName(const QString &path, const QDateTime &when);

class QFile;

/// Copies what is left of `in` to `out` in large blocks (on Linux in the kernel where it
/// can). `giveUp`, when set, is asked after each block; true ends the copy with an error.
/// Throws EReadError or EWriteError naming `shownSource` or `shownDestination`.
void CopyContents(QFile &in, QFile &out, const QString &shownSource,
                  const QString &shownDestination, const std::function<bool()> &giveUp = {});

/// Flushes what was written to `file` to stable storage (fsync, FlushFileBuffers). False
/// with the system's reason when the system reports a failure.
bool FlushToDisk(QFile &file, QString *reason);

/// Whether the open files `a` and `b` hold the same bytes. Both are read from their start
/// and left at an unknown position. False also when either cannot be read.
bool SameContents(QFile &a, QFile &b);

/// Gives the new file `to` the owner, group, mode and extended attributes (access lists
/// included) of `from`, on POSIX; empty when done, else why not. On Windows the swap keeps
/// attributes and access list itself: nothing to do here.
QString KeepOwnership(QFile &from, QFile &to);

/// Whether another process holds the open file `file` under a lock (flock or fcntl on
/// POSIX; on Windows opening it already refuses a file held without sharing): empty when
/// none does, else a text like "in use by process 1234". On POSIX a free file is locked
/// here exclusively with flock until `file` is closed, so that a well-behaved program waits
/// for the swap to end.
QString HeldByAnother(QFile &file);
