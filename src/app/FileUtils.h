#pragma once

#include <QString>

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
