#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <vector>

// Builds small ZIP archives byte by byte, so that tests can make exactly the
// archive they need, damaged ones included.

/// One member of a test archive.
struct ZipMember
{
    QByteArray name;    ///< stored as given (UTF-8 or code page 437 bytes)
    QByteArray data;    ///< the uncompressed content
    quint16 method = 8; ///< 0 stored, 8 deflated (compressed here); others store `data`
    quint16 flags = 0;  ///< bit 3: sizes and CRC in a data descriptor; bit 11: UTF-8 name
    std::optional<QByteArray> compressed;    ///< bytes written instead of compressing `data`
    std::optional<quint32> crc;              ///< CRC-32 recorded instead of the real one
    std::optional<quint32> uncompressedSize; ///< size recorded instead of the real one
};

/// Where the parts of a built archive lie.
struct ZipLayout
{
    QByteArray bytes;
    std::vector<qint64> localOffsets;   ///< each member's local header
    std::vector<qint64> centralOffsets; ///< each member's central-directory record
    qint64 endRecordOffset = 0;
};

class ZipBuilder
{
public:
    /// Puts `stub` (a self-extracting program) in front; offsets count from the
    /// start of the whole file, stub included.
    ZipBuilder &Stub(const QByteArray &stub);
    ZipBuilder &Add(const ZipMember &member);
    /// Shorthand for a deflated member.
    ZipBuilder &Add(const QByteArray &name, const QByteArray &data);
    /// Comment after the end record.
    ZipBuilder &Comment(const QByteArray &comment);
    /// Entry count written into the end record instead of the real one.
    ZipBuilder &RecordedEntries(quint16 count);

    ZipLayout Layout() const;
    QByteArray Build() const { return Layout().bytes; }

    /// Raw deflate of `data` (no zlib or gzip wrapper).
    static QByteArray Deflate(const QByteArray &data);

private:
    QByteArray m_stub;
    std::vector<ZipMember> m_members;
    QByteArray m_comment;
    std::optional<quint16> m_recordedEntries;
};

/// Writes `bytes` to `path`; false when that fails.
bool WriteFile(const QString &path, const QByteArray &bytes);
/// The whole content of `path`; a null array when it cannot be read.
QByteArray ReadFile(const QString &path);
