#include "update/PackageExtract.h"

#include "files/DirectoryEntries.h"
#include "files/PrivateFiles.h"
#include "update/FileUtils.h"
#include "update/Platform.h"
#include "update/SetAsideCopy.h"
#include "zip/ZipError.h"
#include "zip/ZipFile.h"

#include <QDir>
#include <QFile>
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

/// The error of a file that cannot be written, as the archive reader words it.
QString CannotCreate(const QString &path, const QString &reason)
{
    return QStringLiteral("Cannot create file \"%1\". %2")
        .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), reason);
}

/// A new file that takes the name `target` in `dir` once complete: written under a name of
/// its own beside it, created new, flushed to stable storage with its name, and removed
/// again unless committed (also when the rename over the target fails).
class TPendingFile
{
public:
    TPendingFile(const QString &dir, const QString &target)
        : m_entries(dir), m_target(TDirectoryEntries::NameOf(target))
    {
        m_error = m_entries.Error();
        if (!m_error.isEmpty())
            return;
        // A name taken already (by chance or on purpose) is never used: another is tried.
        for (int attempt = 0; attempt < 8 && !m_file; ++attempt) {
            m_name = StagedName(m_target);
            m_file = m_entries.CreateNew(m_name, &m_error);
        }
        if (m_file)
            m_identity = TDirectoryEntries::FactsOf(*m_file);
    }
    ~TPendingFile()
    {
        if (!m_file)
            return;
        if (m_file->isOpen()) {
            m_entries.RemoveCreated(m_name, *m_file);
        } else if (m_entries.Facts(m_name).SameFile(m_identity)) {
            QString ignored;
            m_entries.Remove(m_name, &ignored);
        }
    }
    TPendingFile(const TPendingFile &) = delete;
    TPendingFile &operator=(const TPendingFile &) = delete;

    QFile *File() const { return m_file.get(); }
    QString Error() const { return m_error; }
    /// Flushes and closes the file and renames it to the target in place of what is there.
    bool Commit(QString *reason)
    {
        if (!FlushToDisk(*m_file, reason))
            return false;
        m_file->close();
        if (m_file->error() != QFileDevice::NoError) {
            *reason = m_file->errorString();
            return false;
        }
        if (!m_entries.Replace(m_name, m_target, reason))
            return false;
        m_file.reset();
        QString ignored;
        m_entries.Sync(&ignored);
        return true;
    }

private:
    TDirectoryEntries m_entries;
    QString m_target;
    QString m_name;
    std::unique_ptr<QFile> m_file;
    TFileFacts m_identity;
    QString m_error;
};

} // namespace

TExtractResult ExtractSystemFile(const QString &package, const std::shared_ptr<QFile> &opened)
{
    TExtractResult result;
    TZipFile zip;
    try {
        const QString dir = PackageDirectory(package);
        if (!dir.isEmpty())
            MakeCurrent(dir);
        const QString extracted = dir + SystemFileName;
        // The name may be in a directory others can write to: whatever is there must be
        // this account's own file, which the new one replaces.
        if (const QString why = PrivateFiles::NotOwnFile(extracted); !why.isEmpty())
            throw EZipException(CannotCreate(extracted, why));
        // What an extraction cut short left beside it goes first.
        RemoveLeftovers(extracted, {});
        if (opened)
            zip.Open(opened);
        else
            zip.Open(package, zmRead);
        TPendingFile pending(dir.isEmpty() ? QStringLiteral(".") : dir, extracted);
        if (!pending.File())
            throw EZipException(CannotCreate(extracted, pending.Error()));
        zip.ExtractTo(SystemFileName, *pending.File());
        QString reason;
        if (!pending.Commit(&reason))
            throw EZipException(CannotCreate(extracted, reason));
        result.Extracted = extracted;
    } catch (const std::exception &error) {
        result.Error = QString::fromUtf8(error.what());
    }
    return result;
}
