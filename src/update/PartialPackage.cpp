#include "update/PartialPackage.h"

#include "files/DirectoryEntries.h"
#include "files/LocalFileStream.h"
#include "files/PrivateFiles.h"

#include <QFile>

QByteArray TPartialPackage::Note(qint64 size, const QString &modified)
{
    if (size <= 0 || modified.isEmpty())
        return {};
    return "size " + QByteArray::number(size) + "\nmodified " + modified.toUtf8() + '\n';
}

bool TPartialPackage::ContentWrong(TFailure failure)
{
    return failure == TFailure::MoreThanAnnounced || failure == TFailure::SignatureMissing ||
           failure == TFailure::SignatureMismatch || failure == TFailure::KeyInvalid;
}

bool TPartialPackage::Refetch(TFailure failure)
{
    // Wrong in size or signature, or REST refused (no data came): a fresh start may do.
    return failure == TFailure::MoreThanAnnounced || failure == TFailure::Incomplete ||
           failure == TFailure::SignatureMismatch || failure == TFailure::FileRefused;
}

bool TPartialPackage::Keep(const QByteArray &note, qint64 onDisk, bool afresh, TFailure failure)
{
    return !note.isEmpty() && onDisk > 0 && !afresh && !ContentWrong(failure);
}

std::unique_ptr<LocalFileStream> TPartialPackage::Open(const QByteArray &note,
                                                       qint64 &resumeAt) const
{
    resumeAt = 0;
    // Only this account's own regular files are taken up, the note read without following
    // a link.
    if (PrivateFiles::KindOf(InfoPath()) != PrivateFiles::TKind::File ||
        !PrivateFiles::NotOwnFile(InfoPath()).isEmpty() ||
        PrivateFiles::KindOf(Path()) != PrivateFiles::TKind::File)
        return nullptr;
    QFile info(InfoPath());
    if (!info.open(QIODevice::ReadOnly) || info.read(4096) != note)
        return nullptr;
    std::unique_ptr<LocalFileStream> partial;
    try {
        partial = std::make_unique<LocalFileStream>(Path(), LocalFileStream::OpenOwn,
                                                    LocalFileStream::DenyAll);
    } catch (const std::exception &) {
        return nullptr;
    }
    const qint64 size = partial->size();
    const qint64 whole = note.mid(5, note.indexOf('\n') - 5).toLongLong();
    if (size <= 0 || size >= whole || !partial->seek(size))
        return nullptr;
    resumeAt = size;
    return partial;
}

void TPartialPackage::WriteNote(const QByteArray &note) const
{
    try {
        LocalFileStream info(InfoPath(), LocalFileStream::CreateNew, LocalFileStream::DenyAll);
        if (info.write(note) == note.size() && info.flush())
            return;
    } catch (const std::exception &) {
    }
    // Without its note the partial package is never continued.
    QFile::remove(InfoPath());
}

void TPartialPackage::Drop() const
{
    if (PrivateFiles::NotOwnFile(InfoPath()).isEmpty())
        QFile::remove(InfoPath());
    if (PrivateFiles::NotOwnFile(Path()).isEmpty())
        QFile::remove(Path());
}

void TPartialPackage::KeepNote() const
{
    if (PrivateFiles::KindOf(InfoPath()) != PrivateFiles::TKind::File ||
        !PrivateFiles::NotOwnFile(InfoPath()).isEmpty())
        return;
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(FLocalPath));
    QString ignored;
    if (!dir.Error().isEmpty() || !dir.Replace(TDirectoryEntries::NameOf(InfoPath()),
                                               TDirectoryEntries::NameOf(KeptInfoPath()), &ignored))
        QFile::remove(InfoPath());
}

void TPartialPackage::DropKeptNote() const
{
    if (PrivateFiles::KindOf(KeptInfoPath()) == PrivateFiles::TKind::File &&
        PrivateFiles::NotOwnFile(KeptInfoPath()).isEmpty())
        QFile::remove(KeptInfoPath());
}

QByteArray TPartialPackage::KeptNote() const
{
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(FLocalPath));
    if (!dir.Error().isEmpty() || !PrivateFiles::NotOwnFile(KeptInfoPath()).isEmpty())
        return {};
    QString ignored;
    const std::unique_ptr<QFile> note =
        dir.OpenRead(TDirectoryEntries::NameOf(KeptInfoPath()), &ignored);
    return note ? note->read(4096) : QByteArray();
}
