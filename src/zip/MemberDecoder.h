#pragma once

#include <QString>
#include <QtGlobal>

class QIODevice;

/// What the archive records about one member's data.
struct MemberData
{
    quint16 method = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    quint32 crc32 = 0;
};

/// Reads the member's compressed bytes from `in`, starting at its current
/// position, decodes them (methods 0 and 8 only) and writes the result to `out`.
/// Throws EZipException: "Stream read error" when the archive ends early, zlib's
/// text for damaged deflate data, "Stream write error" when `out` refuses data,
/// and a message naming `name` when the size or CRC-32 of the result differs
/// from what the archive records. Writes at most `uncompressedSize` bytes.
void DecodeMember(QIODevice &in, const MemberData &member, QIODevice &out, const QString &name);
