#include "app/PayrollDownloaderForm.h"

#include "app/FileUtils.h"
#include "app/Platform.h"

#include <QDateTime>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>

void TFormPayrollUpdate::ButtonReplaceClick()
{
    BeginStep();
    fAborted = false;
    const int count = filelistbox->count();
    for (int index = 0; index < count; ++index) {
        QString path;
        QString restoreFrom; // the backup, while the copy over the old place runs
        try {
            // A search started while this step pumps messages may have emptied the list.
            QListWidgetItem *item = filelistbox->item(index);
            if (item && item->checkState() == Qt::Checked && !fAborted &&
                QFileInfo(item->text()).isFile()) {
                path = item->text();
                filelistbox->setCurrentItem(item);
                filelistbox->scrollToItem(item);
                Log(QStringLiteral("Replacing ") + path);
                const QString backup = BackupName(path, LocalTime());
                Log(QStringLiteral("Renaming %1 to %2").arg(path, backup));
                // Never copy over a file that is not backed up.
                QString reason;
                if (!RenameFile(path, backup, &reason))
                    throw EFileError(
                        QStringLiteral("Cannot back up %1 as %2: %3").arg(path, backup, reason));
                Log(QStringLiteral("Copy %1 to %2").arg(localsysfile, path));
                restoreFrom = backup;
                CopyFileTo(localsysfile, path);
                restoreFrom.clear();
                item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
            }
        } catch (const std::exception &error) {
            Log(QStringLiteral("Error %1 replacing %2").arg(QString::fromUtf8(error.what()), path));
            // The copy failed: the old copy goes back to its place, so the installation
            // keeps a working file.
            if (!restoreFrom.isEmpty()) {
                Log(QStringLiteral("Restoring %1 from %2").arg(path, restoreFrom));
                QString reason;
                if (!RenameFile(restoreFrom, path, &reason))
                    Log(QStringLiteral("Error Cannot restore %1 from %2: %3 replacing %1")
                            .arg(path, restoreFrom, reason));
            }
        }
        Platform::ProcessMessages();
    }
    EndStep();
}

QDateTime TFormPayrollUpdate::LocalTime() const
{
    return QDateTime::currentDateTime();
}
