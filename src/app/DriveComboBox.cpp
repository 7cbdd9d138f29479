/*
 * Fills a combo box with the machine's drives and reads them again each time the list opens,
 * carrying the selection over by its text.
 */
#include "app/DriveComboBox.h"

#include "update/Platform.h"

TDriveComboBox::TDriveComboBox(QWidget *parent) : QComboBox(parent)
{
    Refresh();
}

void TDriveComboBox::Refresh()
{
    // Taken before clear(), which empties the current text.
    const QString selected = Drive();
    clear();
    addItems(Platform::MachineDrives());
    if (!selected.isEmpty())
        SetDrive(selected);
}

QString TDriveComboBox::Drive() const
{
    return currentText();
}

bool TDriveComboBox::SetDrive(const QString &drive)
{
#ifdef Q_OS_WIN
    // An entry as given, else the drive a path is on; letters match in either case.
    int index = findText(drive, Qt::MatchFixedString);
    // With no entry for "c:\data", its first character "c" is looked up and matches "C".
    if (index < 0)
        index = findText(drive.left(1), Qt::MatchFixedString);
#else
    const int index = findText(drive, Qt::MatchExactly | Qt::MatchCaseSensitive);
#endif
    if (index < 0)
        return false;
    setCurrentIndex(index);
    return true;
}

void TDriveComboBox::showPopup()
{
    Refresh();
    QComboBox::showPopup();
}
