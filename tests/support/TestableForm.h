#pragma once

#include "app/PayrollDownloaderForm.h"

#include <QDateTime>

// Opens the window's protected state to the tests and lets them set its clock.
class TestableForm : public TFormPayrollUpdate
{
public:
    using TFormPayrollUpdate::fAborted;
    using TFormPayrollUpdate::filelistbox;
    using TFormPayrollUpdate::localsysfile;
    using TFormPayrollUpdate::SearchDrive;
    using TFormPayrollUpdate::UpdateButtons;

    /// The time backup names are made from; the real clock while invalid.
    QDateTime now;

protected:
    QDateTime LocalTime() const override
    {
        return now.isValid() ? now : TFormPayrollUpdate::LocalTime();
    }
};
