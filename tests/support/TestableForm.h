#pragma once

#include "app/PayrollDownloaderForm.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QStringList>

// Opens the window's protected state to the tests and lets them set its clock.
class TestableForm : public TFormPayrollUpdate
{
public:
    using TFormPayrollUpdate::fAborted;
    using TFormPayrollUpdate::filelistbox;
    using TFormPayrollUpdate::filesize;
    using TFormPayrollUpdate::FtpClient;
    using TFormPayrollUpdate::FtpClientCommand;
    using TFormPayrollUpdate::FtpClientProgress64;
    using TFormPayrollUpdate::LabelRedrawMs;
    using TFormPayrollUpdate::localfilename;
    using TFormPayrollUpdate::localsysfile;
    using TFormPayrollUpdate::Log;
    using TFormPayrollUpdate::LogMaxLines;
    using TFormPayrollUpdate::SearchDrive;
    using TFormPayrollUpdate::UpdateButtons;

    /// The activity log, one entry a line.
    QStringList LogLines() const
    {
        const QString text = Memo1->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    void ClearLog() { Memo1->clear(); }

    /// The time backup names are made from; the real clock while invalid.
    QDateTime now;

protected:
    QDateTime LocalTime() const override
    {
        return now.isValid() ? now : TFormPayrollUpdate::LocalTime();
    }
};
