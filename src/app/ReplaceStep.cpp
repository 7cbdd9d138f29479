#include "app/PayrollDownloaderForm.h"

#include "update/Platform.h"
#include "update/ReplaceCopy.h"

#include <QDateTime>
#include <QListWidget>
#include <QPushButton>

void TFormPayrollUpdate::ButtonReplaceClick()
{
    if (const QString why = TakeUpdateLock(); !why.isEmpty()) {
        Log(why);
        return;
    }
    const bool nested = m_replaceRunning;
    m_replaceRunning = true;
    BeginStep();
    fAborted = false;
    TReplaceCopy replace;
    replace.OnLog = [this](const QString &line) { Log(line); };
    const int count = filelistbox->count();
    for (int index = 0; index < count; ++index) {
        // A search started while this step pumps messages may have emptied the list. A
        // disabled line was replaced already since the search listed it.
        QListWidgetItem *item = filelistbox->item(index);
        if (item && item->checkState() == Qt::Checked &&
            item->flags().testFlag(Qt::ItemIsEnabled) && !fAborted &&
            TReplaceCopy::IsPlaceToReplace(item->text())) {
            const QString path = item->text();
            filelistbox->setCurrentItem(item);
            filelistbox->scrollToItem(item);
            // A copy up to date needs nothing more: its line is done, like a replaced one.
            const TReplaceCopy::TOutcome outcome =
                replace.Run(path, localsysfile, LocalTime()).Outcome;
            if (outcome == TReplaceCopy::TOutcome::Replaced ||
                outcome == TReplaceCopy::TOutcome::UpToDate)
                item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        }
        Platform::ProcessMessages();
    }
    m_replaceRunning = nested;
    ReleaseUpdateLockWhenIdle();
    EndStep();
}

QDateTime TFormPayrollUpdate::LocalTime() const
{
    return QDateTime::currentDateTime();
}
