#include "app/PackageExtract.h"

#include "app/Platform.h"
#include "zip/ZipFile.h"

#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

/// The package directory cannot be made the current directory.
class EInOutError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Directory part of `fileName`, with its trailing separator.
QString PackageDirectory(const QString &fileName)
{
    qsizetype cut = fileName.lastIndexOf(Platform::PathSeparator());
#ifdef Q_OS_WIN
    cut = std::max(cut, fileName.lastIndexOf(QLatin1Char('/')));
#endif
    return fileName.left(cut + 1);
}

void MakeCurrent(const QString &dir)
{
    std::error_code error;
    std::filesystem::current_path(std::filesystem::path(dir.toStdU16String()), error);
    if (error) {
        throw EInOutError(QStringLiteral("I/O error: cannot change to directory \"%1\". %2")
                              .arg(dir, QString::fromLocal8Bit(error.message()))
                              .toStdString());
    }
}

} // namespace

TExtractResult ExtractSystemFile(const QString &package)
{
    TExtractResult result;
    TZipFile zip;
    try {
        const QString dir = PackageDirectory(package);
        if (!dir.isEmpty())
            MakeCurrent(dir);
        zip.Open(package, zmRead);
        zip.Extract(SystemFileName, QString(), true);
        const QString extracted = dir + SystemFileName;
        if (QFileInfo::exists(extracted))
            result.Extracted = extracted;
        else
            result.Error =
                QStringLiteral("%1 not found after extracting %2").arg(extracted, package);
    } catch (const std::exception &error) {
        result.Error = QString::fromUtf8(error.what());
    }
    return result;
}
