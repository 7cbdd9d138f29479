#pragma once

#include "zip/ZipFormat.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QFile;
class QIODevice;

/// The mode a TZipFile is in.
enum TZipMode { zmClosed, zmRead };

/// Reads members out of a ZIP archive, also one behind a self-extracting program
/// as long as the archive's offsets count from the start of the whole file.
/// Decodes the methods 0 (stored) and 8 (deflated). Every failure throws
/// EZipException (zip/ZipError.h) with the message for the operator.
class TZipFile
{
public:
    TZipFile();
    /// Closes the archive.
    ~TZipFile();
    TZipFile(const TZipFile &) = delete;
    TZipFile &operator=(const TZipFile &) = delete;

    /// Opens `fileName` (mode zmRead) and reads its central directory; closes
    /// any archive opened before.
    void Open(const QString &fileName, TZipMode mode);
    /// Reads the archive from `file`, already open for reading (mode zmRead), and keeps
    /// it; closes any archive opened before.
    void Open(std::shared_ptr<QFile> file);
    /// Releases the archive file. Harmless when nothing is open.
    void Close();
    /// Writes the first member named exactly `fileName` below `path` (the current
    /// directory when empty; created when missing), creating the directories its
    /// name holds when `createSubdirs` is true, else under the name's last
    /// component only.
    /// An existing file is replaced only once the data and its CRC-32 are
    /// complete; after a failure it is left as it was.
    void Extract(const QString &fileName, const QString &path = QString(),
                 bool createSubdirs = true);
    /// Writes the data of the first file member named exactly `fileName` to `out`; its
    /// size and CRC-32 are checked at the end.
    void ExtractTo(const QString &fileName, QIODevice &out);

    /// zmRead while an archive is open, else zmClosed.
    TZipMode Mode() const { return m_mode; }
    /// Member names, decoded, in central-directory order.
    QStringList FileNames() const;

private:
    struct Entry
    {
        QString name;
        ZipFormat::CentralHeader header;
    };

    static std::vector<Entry> ReadCentralDirectory(QFile &file);
    /// The member named `fileName` with the archive positioned at its data.
    const Entry &SeekData(const QString &fileName);
    void Decode(const Entry &entry, QIODevice &out);

    std::shared_ptr<QFile> m_file;
    std::vector<Entry> m_entries;
    TZipMode m_mode = zmClosed;
};
