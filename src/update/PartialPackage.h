#pragma once

#include "update/PackageDownload.h"

#include <QByteArray>
#include <QString>

#include <memory>

class LocalFileStream;

/// The package of a download that may be continued: written under a name of its own
/// (P.partial) with a note of the server's SIZE and MDTM answers beside it (P.partial.info).
/// A transfer cut short leaves both; the next run continues the file while the note still
/// holds, and a file known to be wrong goes.
class TPartialPackage
{
public:
    using TFailure = TPackageDownload::TFailure;

    /// For the package at `localPath`.
    explicit TPartialPackage(const QString &localPath) : FLocalPath(localPath) {}

    QString Path() const { return FLocalPath + QStringLiteral(".partial"); }
    QString InfoPath() const { return FLocalPath + QStringLiteral(".partial.info"); }
    /// The note of the package in place (P.info): the SIZE and MDTM answers it was
    /// downloaded under, kept so that a later look at the server can tell whether the
    /// package there is still this one.
    QString KeptInfoPath() const { return FLocalPath + QStringLiteral(".info"); }

    /// The note kept beside a partial package; empty when the file cannot be continued
    /// (no size or no modification time known).
    static QByteArray Note(qint64 size, const QString &modified);
    /// The package received is known to be wrong: no part of it is worth keeping.
    static bool ContentWrong(TFailure failure);
    /// A continued package that failed so is fetched once more from the start.
    static bool Refetch(TFailure failure);
    /// Whether what a failed transfer left (`onDisk` bytes, under `note`) stays for the
    /// next run; `afresh`: it is fetched again from the start at once.
    static bool Keep(const QByteArray &note, qint64 onDisk, bool afresh, TFailure failure);

    /// The partial package of an earlier run, open at its end, when its note is `note` and
    /// it holds part of the file; null otherwise.
    std::unique_ptr<LocalFileStream> Open(const QByteArray &note, qint64 &resumeAt) const;
    /// Writes `note` beside a partial package just created; without it the file is never
    /// continued.
    void WriteNote(const QByteArray &note) const;
    /// Deletes the partial package and its note, when they are this account's own.
    void Drop() const;
    /// The partial package has become the package: its note becomes the kept note (or goes,
    /// when it cannot).
    void KeepNote() const;
    /// Deletes the kept note when it is this account's own: the package is about to go.
    void DropKeptNote() const;
    /// The kept note when it is this account's own regular file; empty otherwise.
    QByteArray KeptNote() const;

private:
    QString FLocalPath;
};
