#include "app/PayrollDownloaderForm.h"

// The extract step is built in issue #4; until then the button does nothing.
void TFormPayrollUpdate::ButtonExtractClick() {}
