#pragma once

#include <QString>

#include <functional>

class QDateTime;

/// Puts a new copy in the place of one installed file without ever leaving the place
/// without a working file: the old file is first renamed to a time-stamped backup beside
/// it (a rename that never replaces), then the new one is copied in; when the copy fails,
/// the backup goes back to its place. Nothing is written through a link: a link named like
/// the file is no installed copy and is left alone, and the new copy is created new at the
/// name the backup freed. It owns no window: whoever runs it shows the lines.
class TReplaceCopy
{
public:
    enum class TOutcome {
        Replaced,             ///< the new copy is in place, the old one kept as Backup
        BackupFailed,         ///< the rename was refused: the file is left as it was
        CopyFailedRestored,   ///< the copy failed and the old file is back in its place
        CopyFailedNotRestored ///< the copy failed and Backup could not be put back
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
    /// "Restoring" and "Error Cannot restore …", each raised before the step it names
    /// ("Copy" after the rename and before the new copy is created).
    std::function<void(const QString &line)> OnLog;

    /// Replaces the file `path` by a copy of `source`, the backup named from `now`.
    TResult Run(const QString &path, const QString &source, const QDateTime &now) const;

private:
    void Log(const QString &line) const;
};
