#include "app/PayrollDownloaderForm.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Payroll Updater"));
    TFormPayrollUpdate form;
    form.show();
    app.exec();
    return 0;
}
