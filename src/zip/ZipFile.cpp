/*
 * Opens a ZIP archive for reading and extracts members by name. Both Open calls load the whole
 * central directory into m_entries, and m_mode turns to zmRead only once that has worked. Extract
 * and ExtractTo first call SeekData, which finds the entry and leaves m_file at the first byte of
 * the member's data, then Decode, which reads on from there. That file position is the hidden link
 * between the two, so nothing may move it in between.
 */
#include "zip/ZipFile.h"

#include "zip/MemberDecoder.h"
#include "zip/ZipError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

using namespace ZipFormat;

namespace {

[[noreturn]] void ThrowReadError()
{
    throw EZipException(QStringLiteral("Stream read error"));
}

QString FullNativePath(const QString &fileName)
{
    return QDir::toNativeSeparators(QFileInfo(fileName).absoluteFilePath());
}

[[noreturn]] void ThrowCreateError(const QString &fileName, const QString &reason)
{
    throw EZipException(
        QStringLiteral("Cannot create file \"%1\". %2").arg(FullNativePath(fileName), reason));
}

// Returns exactly `length` bytes or throws. QFile can seek past the end without failing, so the
// length check is what catches an offset beyond the file.
QByteArray ReadAt(QFile &file, qint64 position, qint64 length)
{
    if (!file.seek(position))
        ThrowReadError();
    QByteArray bytes = file.read(length);
    if (bytes.size() != length)
        ThrowReadError();
    return bytes;
}

QByteArray ReadNext(QFile &file, qint64 length)
{
    QByteArray bytes = file.read(length);
    if (bytes.size() != length)
        ThrowReadError();
    return bytes;
}

// Reads the fixed part of a record at the current position. A wrong signature
// is reported as `badSignature` even when the file ends within the record.
QByteArray ReadRecord(QFile &file, qsizetype size, quint32 signature, const char *badSignature)
{
    const QByteArray bytes = file.read(size);
    if (bytes.size() < 4)
        ThrowReadError();
    if (ReadU32(bytes.constData()) != signature)
        throw EZipException(QString::fromLatin1(badSignature));
    if (bytes.size() != size)
        ThrowReadError();
    return bytes;
}

// Creates `dir` and its parents; a failure is reported against `fileName`.
void MakeDirectories(const QString &dir, const QString &fileName)
{
    if (dir.isEmpty())
        return;
    // The error_code form reports a failed creation without throwing filesystem_error, so the
    // failure leaves as EZipException. Directories that already exist are no error.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(dir.toStdU16String()), error);
    if (error)
        ThrowCreateError(fileName, QString::fromLocal8Bit(error.message()));
}

} // namespace

TZipFile::TZipFile() = default;

TZipFile::~TZipFile()
{
    Close();
}

void TZipFile::Open(const QString &fileName, TZipMode mode)
{
    // Comes first, so a failed Open leaves the object closed and not on the previous archive.
    Close();
    if (mode != zmRead)
        throw EZipException(QStringLiteral("Unsupported zip file mode"));
    auto file = std::make_unique<QFile>(fileName);
    if (!file->open(QIODevice::ReadOnly)) {
        throw EZipException(QStringLiteral("Cannot open file \"%1\". %2")
                                .arg(FullNativePath(fileName), file->errorString()));
    }
    m_entries = ReadCentralDirectory(*file);
    m_file = std::move(file);
    m_mode = zmRead;
}

// The file must already be open for reading, as it is not opened here. Its position is shared with
// other holders of the pointer: they see it move, and they must not move it while a call here is
// running.
void TZipFile::Open(std::shared_ptr<QFile> file)
{
    Close();
    m_entries = ReadCentralDirectory(*file);
    m_file = std::move(file);
    m_mode = zmRead;
}

void TZipFile::Close()
{
    m_file.reset();
    m_entries.clear();
    m_mode = zmClosed;
}

QStringList TZipFile::FileNames() const
{
    QStringList names;
    names.reserve(qsizetype(m_entries.size()));
    for (const Entry &entry : m_entries)
        names << entry.name;
    return names;
}

std::vector<TZipFile::Entry> TZipFile::ReadCentralDirectory(QFile &file)
{
    const qint64 size = file.size();
    if (size <= 0)
        ThrowReadError();
    // The end record lies near the end of the archive, followed by its comment; a file shorter
    // than the span is read whole. The index found below counts from the start of `tail`, not of
    // the file.
    const qint64 span = std::min(size, EndRecordSearchSpan);
    const QByteArray tail = ReadAt(file, size - span, span);
    const qsizetype at = FindEndRecord(tail);
    if (at < 0)
        throw EZipException(QStringLiteral("Error reading zip file"));
    const EndRecord end = ParseEndRecord(tail.constData() + at);

    std::vector<Entry> entries;
    entries.reserve(end.totalEntries);
    if (!file.seek(end.directoryOffset))
        ThrowReadError();
    for (int i = 0; i < end.totalEntries; ++i) {
        const QByteArray fixed = ReadRecord(file, CentralHeaderSize, CentralHeaderSignature,
                                            "Invalid Zip Central Header signature");
        const CentralHeader header = ParseCentralHeader(fixed.constData());
        const QByteArray rawName = ReadNext(file, header.nameLength);
        // Skips the extra field and the comment, which follow the name: with the name ending at
        // 1000, an extra field of 4 bytes and a comment of 6, the next header starts at 1010.
        const qint64 next = file.pos() + header.extraLength + header.commentLength;
        if (!file.seek(next))
            ThrowReadError();
        entries.push_back({DecodeName(rawName, header.flags), header});
    }
    return entries;
}

const TZipFile::Entry &TZipFile::SeekData(const QString &fileName)
{
    if (m_mode != zmRead)
        throw EZipException(QStringLiteral("Zip file is not open"));
    // Names match exactly, case included; of duplicates the first in the directory is taken.
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const Entry &e) { return e.name == fileName; });
    if (entry == m_entries.end())
        throw EZipException(QStringLiteral("The specified file was not found"));
    const CentralHeader &central = entry->header;

    if (!m_file->seek(central.localHeaderOffset))
        ThrowReadError();
    const QByteArray fixed = ReadRecord(*m_file, LocalHeaderSize, LocalHeaderSignature,
                                        "Invalid Zip Local Header signature");
    const LocalHeader local = ParseLocalHeader(fixed.constData());
    if (central.method != MethodStored && central.method != MethodDeflated)
        throw EZipException(QStringLiteral("Item not found"));

    // Sizes and CRC come from the central directory, which holds them also for
    // members whose local header defers them to a data descriptor.
    const qint64 dataOffset =
        qint64(central.localHeaderOffset) + LocalHeaderSize + local.nameLength + local.extraLength;
    // The local header's own name and extra lengths count here, since they can differ from the
    // central ones: offset 1000, 30 fixed bytes, a name of 5 and an extra field of 8 give 1043.
    if (!m_file->seek(dataOffset))
        ThrowReadError();
    // The reference points into m_entries and is good until the next Open or Close.
    return *entry;
}

void TZipFile::Decode(const Entry &entry, QIODevice &out)
{
    const CentralHeader &central = entry.header;
    DecodeMember(*m_file,
                 {central.method, central.compressedSize, central.uncompressedSize, central.crc32},
                 out, entry.name);
}

void TZipFile::Extract(const QString &fileName, const QString &path, bool createSubdirs)
{
    const Entry &entry = SeekData(fileName);

    // The name comes from the archive; it must not lead outside `path`.
    if (!IsSafeMemberName(entry.name)) {
        throw EZipException(
            QStringLiteral("Zip item \"%1\" would be written outside the target directory")
                .arg(entry.name));
    }
    const QString outName = OutputPath(entry.name, path, createSubdirs);
    const bool isDirectory = entry.name.endsWith(QLatin1Char('/'));
    if (isDirectory) {
        if (createSubdirs)
            MakeDirectories(outName, outName);
        return;
    }
    MakeDirectories(QFileInfo(outName).path(), outName);

    // Written beside the target and renamed over it only when complete, so a
    // failure never leaves a damaged file in place of a good one.
    QSaveFile out(outName);
    if (!out.open(QIODevice::WriteOnly))
        ThrowCreateError(outName, out.errorString());
    Decode(entry, out);
    // Damaged data makes Decode throw before this point; `out` then goes without a commit and an
    // existing target stays as it was. Write errors that surface late are reported here.
    if (!out.commit())
        ThrowCreateError(outName, out.errorString());
}

void TZipFile::ExtractTo(const QString &fileName, QIODevice &out)
{
    const Entry &entry = SeekData(fileName);
    // Directory entries have no content to give, so they are treated as missing here, whereas
    // Extract creates or skips them.
    if (entry.name.endsWith(QLatin1Char('/')))
        throw EZipException(QStringLiteral("The specified file was not found"));
    Decode(entry, out);
}
