#pragma once

#include <QString>

#include <functional>

class QDateTime;

/// Puts a new copy in the place of one installed file so that the place holds one complete
/// file at every instant (SetAsideAndCopy): the new copy is staged beside it and flushed,
/// the old file kept under a time-stamped backup name, the new one renamed into place and
/// the folder flushed. A copy that holds the new bytes already is left alone, and so is a
/// copy another process holds locked. What an interrupted run left beside the copy (staged
/// files; a backup without its copy) is cleared or completed first, each with a line.
/// Nothing is written through a link: a link named like the file is no installed copy and
/// is left alone. It owns no window: whoever runs it shows the lines.
class TReplaceCopy
{
public:
    enum class TOutcome {
        Replaced,              ///< the new copy is in place, the old one kept as Backup
        UpToDate,              ///< the copy holds the new bytes already: nothing was written
        InUse,                 ///< another process holds the copy locked: left alone
        BackupFailed,          ///< the old copy could not be kept: the file is left as it was
        CopyFailed,            ///< the new copy could not be made: the file is left as it was
        CopyFailedRestored,    ///< the copy failed and the old file is back in its place
        CopyFailedNotRestored, ///< the copy failed and Backup could not be put back
        ReplacedNotFlushed     ///< the new copy is in place, its folder not on stable storage
    };

    struct TResult
    {
        TOutcome Outcome = TOutcome::BackupFailed;
        /// The backup's name (the one tried, when the rename was refused).
        QString Backup;
        /// Why the backup or the copy failed, as the log shows it; empty when replaced.
        QString Error;
        /// Why the backup could not be put back, naming both paths; empty otherwise.
        QString RestoreError;
    };

    // Events
    /// A log line: "Replacing", "Renaming", "Copy", then on trouble "Error …",
    /// "Restoring" and "Error Cannot restore …", each raised before the step it names (the
    /// new copy is staged before "Renaming"); "P is up to date" or "Skipping P: in use by
    /// process N" instead; lines for what an interrupted run left.
    std::function<void(const QString &line)> OnLog;
    /// Asked after each block of a copy; true gives the copy up, the copy left as it was.
    std::function<bool()> OnBlock;

    /// Whether `path` is a place to run on: a file (a link too, which is refused with a
    /// line), or nothing but backups left by a swap cut short.
    static bool IsPlaceToReplace(const QString &path);

    /// Replaces the file `path` by a copy of `source`, the backup named from `now`.
    TResult Run(const QString &path, const QString &source, const QDateTime &now) const;

private:
    void Log(const QString &line) const;
};
