#include "update/ReplaceCopy.h"

#include "files/DirectoryEntries.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "update/FileUtils.h"
#include "update/RestoreCopy.h"
#include "update/SetAsideCopy.h"

#include <QDateTime>

namespace {

const TSetAsideWords Words = {"replacing", "Cannot back up %1 as %2", "Restoring %1 from %2",
                              "Cannot restore %1 from %2"};

TReplaceCopy::TOutcome OutcomeOf(TSetAsideOutcome outcome)
{
    switch (outcome) {
    case TSetAsideOutcome::Copied:
        return TReplaceCopy::TOutcome::Replaced;
    case TSetAsideOutcome::UpToDate:
        return TReplaceCopy::TOutcome::UpToDate;
    case TSetAsideOutcome::InUse:
        return TReplaceCopy::TOutcome::InUse;
    case TSetAsideOutcome::CopyFailed:
        return TReplaceCopy::TOutcome::CopyFailed;
    case TSetAsideOutcome::CopiedNotFlushed:
        return TReplaceCopy::TOutcome::ReplacedNotFlushed;
    case TSetAsideOutcome::SetAsideFailed:
        return TReplaceCopy::TOutcome::BackupFailed;
    case TSetAsideOutcome::CopyFailedPutBack:
        return TReplaceCopy::TOutcome::CopyFailedRestored;
    case TSetAsideOutcome::CopyFailedNotPutBack:
        break;
    }
    return TReplaceCopy::TOutcome::CopyFailedNotRestored;
}

/// A backup of `path` that is the file at `path` itself (a second name a swap cut short
/// left); empty when there is none.
QString BackupSharingTheFile(const QString &path)
{
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path));
    const TFileFacts copy = dir.Facts(TDirectoryEntries::NameOf(path));
    if (!copy.Known || copy.Links < 2)
        return {};
    for (const QString &backup : BackupsOf(path))
        if (dir.Facts(TDirectoryEntries::NameOf(backup)).SameFile(copy))
            return backup;
    return {};
}

} // namespace

bool TReplaceCopy::IsPlaceToReplace(const QString &path)
{
    const PrivateFiles::TKind kind = PrivateFiles::KindOf(path);
    if (kind == PrivateFiles::TKind::File || kind == PrivateFiles::TKind::Link)
        return true;
    return kind == PrivateFiles::TKind::Missing && !NewestBackup(path).isEmpty();
}

TReplaceCopy::TResult TReplaceCopy::Run(const QString &path, const QString &source,
                                        const QDateTime &now) const
{
    TResult result;
    Log(QStringLiteral("Replacing ") + NativePath::Shown(path));
    RemoveLeftovers(path, OnLog);
    result.Backup = BackupSharingTheFile(path);
    if (PrivateFiles::KindOf(path) == PrivateFiles::TKind::Missing) {
        // Only a backup is left where the copy was: the swap that made it was cut short.
        result.Backup = NewestBackup(path);
        if (result.Backup.isEmpty()) {
            result.Outcome = TOutcome::CopyFailed;
            result.Error = QStringLiteral("No file at %1").arg(NativePath::Shown(path));
            Log(QStringLiteral("Error %1 replacing %2").arg(result.Error, NativePath::Shown(path)));
            return result;
        }
        Log(QStringLiteral("Found backup %1 but no copy at %2: an interrupted replace is "
                           "completed")
                .arg(NativePath::Shown(result.Backup), NativePath::Shown(path)));
    } else if (result.Backup.isEmpty()) {
        result.Backup = BackupName(path, now);
    }
    TSetAsideSteps watch;
    watch.OnLog = OnLog;
    watch.OnBlock = OnBlock;
    const TSetAsideResult steps = SetAsideAndCopy(path, result.Backup, source, Words, watch);
    result.Backup = steps.Aside;
    result.Outcome = OutcomeOf(steps.Outcome);
    if (result.Outcome == TOutcome::UpToDate || result.Outcome == TOutcome::InUse)
        result.Backup.clear();
    result.Error = steps.Error;
    result.RestoreError = steps.PutBackError;
    return result;
}

void TReplaceCopy::Log(const QString &line) const
{
    if (OnLog)
        OnLog(line);
}
