#pragma once

#include <QComboBox>

/// Drop-down list of the machine's drives (Platform::MachineDrives).
class TDriveComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit TDriveComboBox(QWidget *parent = nullptr);

    /// Re-reads the machine's drives, keeping the selection when it still exists.
    void Refresh();

    /// The selected drive: a letter on Windows, a mount path elsewhere; empty when none.
    QString Drive() const;
    /// Selects `drive` when the machine has it; returns false otherwise.
    bool SetDrive(const QString &drive);

    /// The list is read again each time it opens: a drive mounted (or a
    /// stick put in) after start shows up.
    void showPopup() override;
};
