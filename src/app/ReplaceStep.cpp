#include "app/PayrollDownloaderForm.h"

#include "update/Platform.h"
#include "update/ReplaceCopy.h"

#include <QColor>
#include <QDateTime>
#include <QIcon>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVariant>

namespace {

/// The text colour of a line whose copy was not replaced.
const QColor FailedLineColour(0xB0, 0x00, 0x00);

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
    // The copies this click sets out to replace, and what became of them.
    int planned = 0;
    for (int index = 0; index < count; ++index)
        if (IsToReplace(filelistbox->item(index)))
            ++planned;
    int replaced = 0;
    int upToDate = 0;
    int failed = 0;
    bool cutShort = false;
    for (int index = 0; index < count; ++index) {
        // A search started while this step pumps messages may have emptied the list. A
        // disabled line was replaced already since the search listed it.
        QListWidgetItem *item = filelistbox->item(index);
        if (fAborted && IsToReplace(item))
            cutShort = true;
        if (IsToReplace(item) && !fAborted && TReplaceCopy::IsPlaceToReplace(item->text())) {
            const QString path = item->text();
            filelistbox->setCurrentItem(item);
            filelistbox->scrollToItem(item);
            const TReplaceCopy::TResult result = replace.Run(path, localsysfile, LocalTime());
            switch (result.Outcome) {
            case TReplaceCopy::TOutcome::Replaced:
                ++replaced;
                break;
            case TReplaceCopy::TOutcome::UpToDate:
                ++upToDate;
                break;
            default:
                ++failed;
                break;
            }
            ShowOutcome(item, result);
        }
        Platform::ProcessMessages();
    }
    if (cutShort)
        Log(QStringLiteral("Replace aborted: %1 of %2 copies replaced").arg(replaced).arg(planned));
    else
        Log(QStringLiteral("Replace done: %1 replaced, %2 up to date, %3 failed")
                .arg(replaced)
                .arg(upToDate)
                .arg(failed));
    m_replaceRunning = nested;
    ReleaseUpdateLockWhenIdle();
    EndStep();
}

bool TFormPayrollUpdate::IsToReplace(const QListWidgetItem *item)
{
    return item && item->checkState() == Qt::Checked && item->flags().testFlag(Qt::ItemIsEnabled);
}

void TFormPayrollUpdate::ShowOutcome(QListWidgetItem *item, const TReplaceCopy::TResult &result)
{
    // A copy up to date needs nothing more: its line is done, like a replaced one.
    if (result.Outcome == TReplaceCopy::TOutcome::Replaced ||
        result.Outcome == TReplaceCopy::TOutcome::UpToDate) {
        item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        item->setData(Qt::ForegroundRole, QVariant());
        item->setIcon(QIcon());
        item->setToolTip(QString());
        return;
    }
    // A copy that was not replaced stands out in the list, with the reason on its line.
    QString reason = result.Error;
    if (!result.RestoreError.isEmpty())
        reason += (reason.isEmpty() ? QString() : QStringLiteral("; ")) + result.RestoreError;
    if (reason.isEmpty())
        reason = QStringLiteral("Not replaced");
    item->setForeground(FailedLineColour);
    item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    item->setToolTip(reason);
}

QDateTime TFormPayrollUpdate::LocalTime() const
{
    return QDateTime::currentDateTime();
}
