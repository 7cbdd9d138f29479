#include "app/PayrollDownloaderForm.h"

#include "update/PackageExtract.h"

void TFormPayrollUpdate::ButtonExtractClick()
{
    if (localfilename.isEmpty())
        return;
    const TExtractResult result = ExtractSystemFile(localfilename, m_package);
    if (!result.Extracted.isEmpty()) {
        localsysfile = result.Extracted;
        Log(QStringLiteral("Extracted ") + localsysfile);
        UpdateButtons(22);
    } else {
        Log(result.Error);
    }
}
