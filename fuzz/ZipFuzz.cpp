// Opens each input as an archive and extracts from it: the member the updater
// asks for, then the first few listed members, alternating sub-directory creation.

#include "zip/ZipError.h"
#include "zip/ZipFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void TryExtract(TZipFile &zip, const QString &name, const QString &path, bool createSubdirs)
{
    try {
        zip.Extract(name, path, createSubdirs);
    } catch (const EZipException &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Qt's warnings about refused file names would flood the fuzzer's output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir work;
    if (!work.isValid())
        std::abort();
    const QString archive = work.filePath(QStringLiteral("archive.exe"));
    const QString out = work.filePath(QStringLiteral("out"));
    {
        QFile file(archive);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    try {
        TZipFile zip;
        zip.Open(archive, zmRead);
        TryExtract(zip, QStringLiteral("PayrollSys.zip"), out, true);
        const QStringList names = zip.FileNames();
        for (qsizetype i = 0; i < names.size() && i < 8; ++i)
            TryExtract(zip, names.at(i), out, i % 2 == 0);
    } catch (const EZipException &) {
    }
    QDir(out).removeRecursively();
    return 0;
}
