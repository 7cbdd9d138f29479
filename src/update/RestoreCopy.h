#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QFile;
class TDirectoryEntries;
struct TEntryFacts;

/// The backups of the installed file `path` as a restore may take them: the entries of its
/// directory named exactly its file name + ".bak" + digits + "_" + digits, as BackupName
/// makes them, in name order, each given as `path` + its suffix. The directory is opened once,
/// reached only through links that root or the running account own (POSIX), and the listing,
/// the reading of a backup and the steps of the restore all go relative to that handle, so
/// that a directory swapped on the way redirects none of them. A backup counts only when it is
/// a regular file itself with one name, owned by the copy's owner or by the running account
/// (for root: root or the copy's owner); every other file or link of such a name is named in
/// Refused() and left alone. Names keep their bytes (NativePath), below Latin-1 folders too.
class TBackupListing
{
public:
    explicit TBackupListing(const QString &path);
    ~TBackupListing();
    TBackupListing(const TBackupListing &) = delete;
    TBackupListing &operator=(const TBackupListing &) = delete;

    /// Why the directory cannot be used (then nothing is listed); empty when it can.
    QString Error() const;
    /// The backups that count, in name order.
    QStringList Backups() const { return m_backups; }
    /// One log line for each entry named like a backup that does not count: "Skipping backup
    /// P: it belongs to another account (uid N), neither the copy's owner nor this account".
    QStringList Refused() const { return m_refused; }
    /// The directory opened, for the steps that follow.
    const TDirectoryEntries &Directory() const { return *m_dir; }
    /// When the metadata of `backup` (one of Backups()) changed last, in milliseconds since
    /// the epoch; the least number when unknown.
    qint64 ChangedMs(const QString &backup) const;
    /// Opens `backup` (one of Backups()) for reading relative to the directory, as the file
    /// it is now: false when it no longer counts (swapped for a link, another owner's).
    bool Open(const QString &backup, QFile &in) const;

private:
    /// Why `facts` do not count as a backup; empty when they do.
    QString NotABackup(const TEntryFacts &facts) const;

    QString m_path;
    std::unique_ptr<TDirectoryEntries> m_dir;
    QString m_copyOwner;
    QStringList m_backups;
    QStringList m_refused;
    QList<qint64> m_changed;
};

/// TBackupListing(path).Backups().
QStringList BackupsOf(const QString &path);

/// Every moment the digits after ".bak" in a backup's name can stand for, earliest first:
/// the year is the first four digits, the rest of the date splits into month and day, the
/// time into hour, minute and second, each field one or two digits and none written with a
/// leading zero ("2021115_000" is 15 January or 5 November 2021, at midnight). Readings
/// that are no valid date and time are dropped; text of another form has none. The moments
/// are wall-clock readings held in UTC, so that none falls into a daylight-saving gap.
QList<QDateTime> BackupTimes(const QString &suffix);

/// The newest of BackupsOf(path); empty when there is none. A backup is newer than another
/// when all of its readings (BackupTimes) are later than all of the other's; when their
/// readings overlap, the one whose metadata changed later (the rename that made it) is
/// newer, and on a tie the greater name. A backup without any reading is older than every
/// backup with one. The backups are taken in name order, keeping the newest so far.
QString NewestBackup(const QString &path);
/// The newest of `listing`'s backups, weighed as above.
QString NewestBackup(const TBackupListing &listing);

/// The backups of `path`, the newest (as NewestBackup weighs them) first.
QStringList BackupsNewestFirst(const QString &path);
QStringList BackupsNewestFirst(const TBackupListing &listing);

/// The backup a restore of `path` puts back: the newest whose bytes differ from the file at
/// `path` (a backup that is that file, or holds the same bytes, is no earlier version); the
/// newest when nothing is at `path`; empty when there is none.
QString EarlierVersion(const QString &path);
QString EarlierVersion(const TBackupListing &listing, const QString &path);

/// Puts the earlier version of one installed file (EarlierVersion) back in its place
/// without deleting anything, with the swap of SetAsideAndCopy: the backup's copy is
/// staged and flushed, the file in the place kept under a name of its own
/// (RolledBackName), then the copy renamed in; the backup stays. It owns no window:
/// whoever runs it shows the lines.
class TRestoreCopy
{
public:
    enum class TOutcome {
        Restored,             ///< the backup's copy is in place, the file replaced kept as SetAside
        NoBackup,             ///< there is no backup of another version: nothing was touched
        InUse,                ///< another process holds the file locked: left alone
        SetAsideFailed,       ///< the file in the place could not be kept: left as it was
        CopyFailed,           ///< the backup's copy could not be made: the file is left as it was
        CopyFailedPutBack,    ///< the copy failed and the file is back in its place
        CopyFailedNotPutBack, ///< the copy failed and SetAside could not be put back
        RestoredNotFlushed    ///< the backup's copy is in place, its folder not on stable storage
    };

    struct TResult
    {
        TOutcome Outcome = TOutcome::NoBackup;
        /// The backup restored (or tried); empty when there is none.
        QString Backup;
        /// The name the file in the place is kept under (the one tried, when the rename was
        /// refused); empty when there is no backup.
        QString SetAside;
        /// Why the rename or the copy failed, as the log shows it; empty otherwise.
        QString Error;
        /// Why SetAside could not be put back, naming both paths; empty otherwise.
        QString PutBackError;
    };

    // Events
    /// A log line: "Restoring", "Renaming", "Copy", then on trouble "Error …", "Putting
    /// back" and "Error Cannot put back …", each raised before the step it names; or "No
    /// backup of … to restore" alone.
    std::function<void(const QString &line)> OnLog;
    /// Asked after each block of a copy; true gives the copy up, the file left as it was.
    std::function<bool()> OnBlock;

    /// Puts the newest backup of `path` back, the file it replaces kept under a name made
    /// from `now`.
    TResult Run(const QString &path, const QDateTime &now) const;

private:
    void Log(const QString &line) const;
};
