#pragma once

#include <QString>

#include <memory>

class QFile;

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
/// the ZIP archive `package` into it (a stub in front of the archive is fine). The archive
/// is read from `opened` when given (the package file as the download wrote and checked
/// it), else from the file named `package`. The file is written new beside its place and
/// renamed over it only once complete and its CRC checked, so an earlier extracted file
/// stays until then; a link or a file of another account in its place is refused, and
/// nothing is written through a link.
TExtractResult ExtractSystemFile(const QString &package,
                                 const std::shared_ptr<QFile> &opened = nullptr);
