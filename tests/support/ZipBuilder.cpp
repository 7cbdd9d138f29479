/*
 * Builds a ZIP archive in memory: local headers with their payloads first, then the central
 * directory, then the end record. The chained setters store their arguments, and Layout() works
 * everything out afresh from that state, so a builder can be extended and laid out again. A CRC,
 * size or entry count given by the test is written without being checked against the data, which
 * is how archives that contradict themselves are made. Two helpers write and read whole files.
 */
#include "ZipBuilder.h"

#include <QFile>

#include <zlib.h>

#include <stdexcept>

namespace {

// Low byte first, as ZIP wants: 0x6000 becomes the bytes 00 60.
void PutU16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void PutU32(QByteArray &out, quint32 v)
{
    // The low half goes first too, so 0x04034B50 comes out as 50 4B 03 04, "PK" and two more
    // bytes.
    PutU16(out, quint16(v & 0xFFFF));
    PutU16(out, quint16(v >> 16));
}

quint32 Crc32(const QByteArray &data)
{
    return quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(data.constData()),
                         uInt(data.size())));
}

} // namespace

ZipBuilder &ZipBuilder::Stub(const QByteArray &stub)
{
    m_stub = stub;
    return *this;
}

ZipBuilder &ZipBuilder::Add(const ZipMember &member)
{
    m_members.push_back(member);
    return *this;
}

ZipBuilder &ZipBuilder::Add(const QByteArray &name, const QByteArray &data)
{
    ZipMember member;
    member.name = name;
    member.data = data;
    return Add(member);
}

ZipBuilder &ZipBuilder::Comment(const QByteArray &comment)
{
    m_comment = comment;
    return *this;
}

ZipBuilder &ZipBuilder::RecordedEntries(quint16 count)
{
    m_recordedEntries = count;
    return *this;
}

QByteArray ZipBuilder::Deflate(const QByteArray &data)
{
    z_stream stream{};
    // Negative window bits make zlib leave out its header and checksum, because a ZIP member holds
    // the bare deflate stream.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound() gives room for the worst case, so one deflate() call with Z_FINISH can reach
    // the end of the stream. The spare room is cut off below.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int code = deflate(&stream, Z_FINISH);
    // Released before the result is checked, so the throw does not leak the stream's memory.
    deflateEnd(&stream);
    if (code != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(qsizetype(stream.total_out));
    return out;
}

ZipLayout ZipBuilder::Layout() const
{
    ZipLayout layout;
    QByteArray &out = layout.bytes;
    out = m_stub;

    // Kept from the first pass, so that the central directory repeats the same values without
    // compressing again.
    struct Recorded
    {
        quint32 crc, compressedSize, uncompressedSize;
    };
    std::vector<Recorded> recorded;
    for (const ZipMember &m : m_members) {
        QByteArray payload;
        if (m.compressed)
            payload = *m.compressed;
        else if (m.method == 8)
            payload = Deflate(m.data);
        else
            payload = m.data;
        // CRC and uncompressed size come from `data` even when `compressed` replaces the payload;
        // the compressed size is that of the bytes really written.
        const Recorded r{m.crc.value_or(Crc32(m.data)), quint32(payload.size()),
                         m.uncompressedSize.value_or(quint32(m.data.size()))};
        recorded.push_back(r);
        const bool descriptor = m.flags & (1u << 3);

        layout.localOffsets.push_back(out.size());
        PutU32(out, 0x04034B50);
        PutU16(out, 20);
        PutU16(out, m.flags);
        PutU16(out, m.method);
        PutU16(out, 0x6000); // 12:00:00
        PutU16(out, 0x5A21); // 2025-01-01
        // With bit 3 set these three fields are zero here and follow the payload instead; the
        // central directory carries the values either way.
        PutU32(out, descriptor ? 0 : r.crc);
        PutU32(out, descriptor ? 0 : r.compressedSize);
        PutU32(out, descriptor ? 0 : r.uncompressedSize);
        PutU16(out, quint16(m.name.size()));
        PutU16(out, 0);
        out.append(m.name);
        out.append(payload);
        if (descriptor) {
            PutU32(out, 0x08074B50);
            PutU32(out, r.crc);
            PutU32(out, r.compressedSize);
            PutU32(out, r.uncompressedSize);
        }
    }

    const qint64 directoryOffset = out.size();
    for (size_t i = 0; i < m_members.size(); ++i) {
        const ZipMember &m = m_members[i];
        const Recorded &r = recorded[i];
        layout.centralOffsets.push_back(out.size());
        PutU32(out, 0x02014B50);
        PutU16(out, 0x031E); // made by: Unix, 3.0
        PutU16(out, 20);
        PutU16(out, m.flags);
        PutU16(out, m.method);
        PutU16(out, 0x6000);
        PutU16(out, 0x5A21);
        PutU32(out, r.crc);
        PutU32(out, r.compressedSize);
        PutU32(out, r.uncompressedSize);
        PutU16(out, quint16(m.name.size()));
        PutU16(out, 0); // extra
        PutU16(out, 0); // comment
        PutU16(out, 0); // disk
        PutU16(out, 0); // internal attributes
        PutU32(out, 0); // external attributes
        // Counted from the start of the bytes, so a first member behind a 100-byte stub has offset
        // 100.
        PutU32(out, quint32(layout.localOffsets[i]));
        out.append(m.name);
    }

    layout.endRecordOffset = out.size();
    const quint16 entries = m_recordedEntries.value_or(quint16(m_members.size()));
    PutU32(out, 0x06054B50);
    PutU16(out, 0);
    PutU16(out, 0);
    PutU16(out, entries);
    PutU16(out, entries);
    // Size of the central directory: one running from 150 to 210 is recorded as size 60, offset
    // 150.
    PutU32(out, quint32(layout.endRecordOffset - directoryOffset));
    PutU32(out, quint32(directoryOffset));
    PutU16(out, quint16(m_comment.size()));
    out.append(m_comment);
    return layout;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
