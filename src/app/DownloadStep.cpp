#include "app/PayrollDownloaderForm.h"

// The download step is built in issue #8; until then the button does nothing.
void TFormPayrollUpdate::ButtonDownloadClick() {}
