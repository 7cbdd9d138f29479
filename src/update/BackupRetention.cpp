#include "update/BackupRetention.h"

#include "files/DirectoryEntries.h"
#include "files/NativePath.h"
#include "update/RestoreCopy.h"

#include <QFile>

#include <algorithm>

TBackupRetention KeepNewestBackups(const QString &path, int keep, bool dryRun,
                                   const std::function<void(const QString &line)> &log)
{
    TBackupRetention result;
    const auto say = [&log](const QString &line) {
        if (log)
            log(line);
    };
    const TBackupListing listing(path);
    if (!listing.Error().isEmpty()) {
        result.Errors << QStringLiteral("Cannot remove old backups of %1: %2")
                             .arg(NativePath::Shown(path), listing.Error());
        say(result.Errors.back());
        return result;
    }
    const QStringList newestFirst = BackupsNewestFirst(listing);
    const TDirectoryEntries &dir = listing.Directory();
    const TFileFacts copy = dir.Facts(TDirectoryEntries::NameOf(path));
    const int kept = std::max(keep, 1) - (dryRun ? 1 : 0);
    for (qsizetype i = kept; i < newestFirst.size(); ++i) {
        const QString &backup = newestFirst.at(i);
        const QString name = TDirectoryEntries::NameOf(backup);
        // The backup as listed, opened relative to the directory as the file it is now: a
        // name swapped for a link or another account's file since no longer counts.
        QFile opened;
        if (!listing.Open(backup, opened))
            continue;
        const TFileFacts facts = TDirectoryEntries::FactsOf(opened);
        opened.close();
        // A replace cut short may have left the copy's own file under a backup's name too.
        if (facts.SameFile(copy) || !dir.Facts(name).SameFile(facts))
            continue;
        if (dryRun) {
            result.Removed << backup;
            say(QStringLiteral("Would remove old backup %1").arg(NativePath::Shown(backup)));
            continue;
        }
        QString reason;
        if (dir.Remove(name, &reason)) {
            result.Removed << backup;
            say(QStringLiteral("Removed old backup %1").arg(NativePath::Shown(backup)));
        } else {
            result.Errors << QStringLiteral("Cannot remove old backup %1: %2")
                                 .arg(NativePath::Shown(backup), reason);
            say(result.Errors.back());
        }
    }
    if (!dryRun && !result.Removed.isEmpty()) {
        QString ignored;
        dir.Sync(&ignored);
    }
    return result;
}
