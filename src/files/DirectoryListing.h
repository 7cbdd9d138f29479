#pragma once

#include "files/DirectoryEntries.h"
#include "files/PrivateFiles.h"

#include <QList>
#include <QString>

class QFile;

/// An entry of a directory as it is now, looked at without following a link.
struct TEntryFacts
{
    QString Name;
    PrivateFiles::TKind Kind = PrivateFiles::TKind::Missing;
    /// Who owns it: the account's number on POSIX, its SID on Windows; empty when unknown.
    QString Owner;
    /// The running account owns it.
    bool Mine = false;
    /// The names it has (hard links); 0 when unknown.
    qint64 Links = 0;
    /// When its metadata last changed (on Windows its last write), in milliseconds since
    /// the epoch; 0 when unknown.
    qint64 ChangedMs = 0;
};

// The entries of a directory opened once (TDirectoryEntries), read relative to it: on POSIX
// through its descriptor, so that the directory swapped for another one on the way changes
// nothing, with every name byte for byte as NativePath keeps it.
namespace DirectoryListing {

/// Every entry of `dir` but "." and "..", in the order the system gives them. Empty, with
/// the system's reason in `error`, when the directory cannot be read.
QList<TEntryFacts> Entries(const TDirectoryEntries &dir, QString *error);

/// What is at `name` in `dir` now; Kind Missing when nothing is.
TEntryFacts Facts(const TDirectoryEntries &dir, const QString &name);

/// Opens `name` in `dir` for reading when it is a regular file itself: never through a link,
/// never waiting on a FIFO. `facts` (when given) then describes the file opened. False with
/// the system's reason, or why it is no file, in `reason`.
bool OpenFile(const TDirectoryEntries &dir, const QString &name, QFile &in, TEntryFacts *facts,
              QString *reason);

/// The owner of `facts` as a log line names it: "uid N" on POSIX, the SID on Windows.
QString OwnerShown(const TEntryFacts &facts);

} // namespace DirectoryListing
