#include "app/PayrollDownloaderForm.h"

#include "app/DriveComboBox.h"
#include "files/NativePath.h"
#include "update/DriveSearch.h"
#include "update/PackageExtract.h"
#include "update/Platform.h"
#include "update/RestoreCopy.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

void TFormPayrollUpdate::ButtonSearchClick()
{
    fAborted = false;
    BeginStep();
    filelistbox->clear();
    SearchDrive(Platform::DriveRoot(DriveComboBox1->Drive()), SystemFileName);
    if (!fAborted) {
        // A gap is no "nothing there": the log says the search is incomplete.
        if (m_searchGaps > 0)
            Log(QStringLiteral("Search incomplete: %1 %2 could not be searched")
                    .arg(m_searchGaps)
                    .arg(m_searchGaps == 1 ? QStringLiteral("place") : QStringLiteral("places")));
        Log(QStringLiteral("done"));
        UpdateButtons(23);
    } else {
        // The buttons stay as they were: this line tells that the list may be partial.
        const int found = filelistbox->count();
        Log(QStringLiteral("Search aborted: %1 %2 found so far; the list may be incomplete")
                .arg(found)
                .arg(found == 1 ? QStringLiteral("copy") : QStringLiteral("copies")));
    }
    EndStep();
}

void TFormPayrollUpdate::SearchDrive(const QString &startDir, const QString &fileName)
{
    TDriveSearch search;
    // The extracted file, and the working places of the updater's tools, hold no installed
    // copy.
    const Platform::OwnPlaces own = Platform::OwnWorkingPlaces();
    search.SkipFiles = QStringList{localsysfile} + own.Files;
    search.SkipDirectories = own.Directories;
    search.SkipPrivatePrefix = Platform::PrivateTempPrefix();
    m_searchGaps = 0;
    search.OnSkipped = [this](const QString &, const QString &) { ++m_searchGaps; };
    search.AbortFlag = &fAborted;
    search.OnLog = [this](const QString &line) { Log(line); };
    // The label is redrawn at most every 40 ms (drawing it for every directory would take
    // longer than the walk itself); messages are still handled for every directory.
    QString shown;
    QElapsedTimer sinceShown;
    const auto show = [this, &shown, &sinceShown] {
        LabelDir->setText(shown);
        LabelDir->adjustSize();
        sinceShown.start();
    };
    search.OnShow = [&](const QString &text) {
        shown = text;
        if (!sinceShown.isValid() || sinceShown.elapsed() >= 40)
            show();
        Platform::ProcessMessages();
    };
    search.OnFound = [this](const QString &path) {
        auto *item = new QListWidgetItem(path, filelistbox);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    };
    // A copy whose replace was cut short is listed too, so that "2.3 Replace" completes it.
    search.OnBackupWithoutCopy = [this, &search](const QString &path) {
        const QString backup = NewestBackup(path);
        if (backup.isEmpty())
            return;
        Log(QStringLiteral("Found backup %1 but no copy at %2")
                .arg(NativePath::Shown(backup), NativePath::Shown(path)));
        search.OnFound(path);
    };
    Memo1->clear();
    search.Run(startDir, fileName);
    if (!shown.isEmpty())
        show(); // the last directory or pattern stays shown
}
