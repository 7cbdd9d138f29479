#include "app/PayrollDownloaderForm.h"

// The search step is built in issue #3; until then the button does nothing.
void TFormPayrollUpdate::ButtonSearchClick() {}

void TFormPayrollUpdate::SearchDrive(const QString &, const QString &) {}
