#pragma once

#include <QString>

/// What taking the payroll system file out of the package gave.
struct TExtractResult
{
    /// The extracted file's path; empty when extraction failed.
    QString Extracted;
    /// Why it failed, as the log shows it; empty when it worked.
    QString Error;
};

/// The payroll system file inside the update package.
inline const QString SystemFileName = QStringLiteral("PayrollSys.zip");

/// Makes the package's directory the current directory and takes SystemFileName out of
/// the ZIP archive `package` into it (a stub in front of the archive is fine). An earlier
/// extracted file is replaced only once the new one is complete and its CRC checked.
TExtractResult ExtractSystemFile(const QString &package);
