/*
 * Turns one replacement into a call of the shared set-aside-and-copy routine: it picks the backup
 * name and the wording, leaves the renaming and copying to the routine, and translates its outcome
 * and errors into TReplaceCopy's own result.
 */
#include "app/ReplaceCopy.h"

#include "app/FileUtils.h"
#include "app/SetAsideCopy.h"
#include "files/NativePath.h"

#include <QDateTime>

namespace {

const TSetAsideWords Words = {"replacing", "Cannot back up %1 as %2", "Restoring %1 from %2",
                              "Cannot restore %1 from %2"};

TReplaceCopy::TOutcome OutcomeOf(TSetAsideOutcome outcome)
{
    switch (outcome) {
    case TSetAsideOutcome::Copied:
        return TReplaceCopy::TOutcome::Replaced;
    case TSetAsideOutcome::SetAsideFailed:
        return TReplaceCopy::TOutcome::BackupFailed;
    case TSetAsideOutcome::CopyFailedPutBack:
        return TReplaceCopy::TOutcome::CopyFailedRestored;
    // Leaves the switch for the last return, so a value outside the enumeration would also be
    // reported as the worst case.
    case TSetAsideOutcome::CopyFailedNotPutBack:
        break;
    }
    return TReplaceCopy::TOutcome::CopyFailedNotRestored;
}

} // namespace

TReplaceCopy::TResult TReplaceCopy::Run(const QString &path, const QString &source,
                                        const QDateTime &now) const
{
    TResult result;
    // Set before the rename is tried, so that a refused backup still reports the name it would
    // have had.
    result.Backup = BackupName(path, now);
    Log(QStringLiteral("Replacing ") + NativePath::Shown(path));
    TSetAsideSteps watch;
    watch.OnLog = OnLog;
    const TSetAsideResult steps = SetAsideAndCopy(path, result.Backup, source, Words, watch);
    result.Outcome = OutcomeOf(steps.Outcome);
    result.Error = steps.Error;
    result.RestoreError = steps.PutBackError;
    return result;
}

void TReplaceCopy::Log(const QString &line) const
{
    if (OnLog)
        OnLog(line);
}
