/*
 * Extracts a file from the package, on the button or straight after a download, and keeps its path
 * in localsysfile; a failure is only logged.
 */
#include "app/PayrollDownloaderForm.h"

#include "update/PackageExtract.h"

void TFormPayrollUpdate::ButtonExtractClick()
{
    // Empty until a download completes, since each new one clears it first.
    if (localfilename.isEmpty())
        return;
    ExtractPackage(localfilename, nullptr);
}

void TFormPayrollUpdate::ExtractPackage(const QString &package,
                                        const std::shared_ptr<QFile> &opened)
{
    const TExtractResult result = ExtractSystemFile(package, opened);
    if (!result.Extracted.isEmpty()) {
        localsysfile = result.Extracted;
        Log(QStringLiteral("Extracted ") + localsysfile);
        UpdateButtons(22);
    } else {
        Log(result.Error);
    }
}
