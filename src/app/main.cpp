#include "app/PayrollDownloaderForm.h"
#include "app/WindowProcess.h"
#include "version/Version.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Payroll Updater"));
    QApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));
    WindowProcess::Prepare();
    TFormPayrollUpdate form;
    form.show();
    app.exec();
    return 0;
}
