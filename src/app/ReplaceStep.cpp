#include "app/PayrollDownloaderForm.h"

// The replace step is built in issue #3; until then the button does nothing.
void TFormPayrollUpdate::ButtonReplaceClick() {}
