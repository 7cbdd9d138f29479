#include "app/PayrollDownloaderForm.h"

#include "app/Platform.h"
#include "app/ReplaceCopy.h"
#include "files/PrivateFiles.h"

#include <QDateTime>
#include <QListWidget>
#include <QPushButton>

namespace {

/// Whether a file is at the line's path. A link there is taken up, so that the step says
/// why it leaves it alone; a directory or nothing is skipped without a word.
bool IsCopyToReplace(const QString &path)
{
    const PrivateFiles::TKind kind = PrivateFiles::KindOf(path);
    return kind == PrivateFiles::TKind::File || kind == PrivateFiles::TKind::Link;
}

} // namespace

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
            item->flags().testFlag(Qt::ItemIsEnabled) && !fAborted && IsCopyToReplace(item->text())) {
            const QString path = item->text();
            filelistbox->setCurrentItem(item);
            filelistbox->scrollToItem(item);
            if (replace.Run(path, localsysfile, LocalTime()).Outcome ==
                TReplaceCopy::TOutcome::Replaced)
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
