/*
 * Decodes one archive member from one device to another in blocks, so memory use stays bounded
 * however large the member is. DecodeMember picks CopyStored or Inflate by method; both push their
 * output through one Sink, which enforces the recorded size and builds the CRC as the data passes.
 * Sink::Finish then settles whether the member was whole, so it has to run after the last block.
 * Output is written before that verdict, so a caller must discard it when an exception comes out.
 */
#include "zip/MemberDecoder.h"

#include "zip/ZipError.h"
#include "zip/ZipFormat.h"

#include <QIODevice>

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace {

constexpr qint64 ChunkSize = 256 * 1024;

[[noreturn]] void ThrowReadError()
{
    throw EZipException(QStringLiteral("Stream read error"));
}

[[noreturn]] void ThrowSizeError(const QString &name)
{
    throw EZipException(QStringLiteral("Size mismatch in zip item %1").arg(name));
}

void ReadExactly(QIODevice &in, unsigned char *buffer, qint64 length)
{
    if (in.read(reinterpret_cast<char *>(buffer), length) != length)
        ThrowReadError();
}

// Checks the size limit, adds the block to the running CRC and writes it.
class Sink
{
public:
    // Holds references, so the member and name must outlive the sink. crc32 with a null buffer
    // returns the start value.
    Sink(QIODevice &out, const MemberData &member, const QString &name)
        : m_out(out), m_member(member), m_name(name), m_crc(crc32(0, nullptr, 0))
    {
    }

    void Write(const unsigned char *data, qint64 length)
    {
        if (length == 0)
            return;
        // Tested before writing, against what is left: with 10 bytes recorded and 8 written, a
        // block of 3 exceeds 2 and throws, and `out` has received only the 8.
        if (length > qint64(m_member.uncompressedSize) - m_written)
            ThrowSizeError(m_name);
        m_crc = crc32(m_crc, data, static_cast<uInt>(length));
        if (m_out.write(reinterpret_cast<const char *>(data), length) != length)
            throw EZipException(QStringLiteral("Stream write error"));
        m_written += length;
    }

    /// Throws unless the whole member arrived with the recorded CRC-32.
    void Finish() const
    {
        if (m_written != qint64(m_member.uncompressedSize))
            ThrowSizeError(m_name);
        if (m_crc != m_member.crc32)
            throw EZipException(QStringLiteral("CRC-32 mismatch in zip item %1").arg(m_name));
    }

private:
    QIODevice &m_out;
    const MemberData &m_member;
    const QString &m_name;
    uLong m_crc;
    qint64 m_written = 0;
};

void CopyStored(QIODevice &in, const MemberData &member, Sink &sink)
{
    // Large enough for each n below: 600 KiB takes a 256 KiB buffer and reads of 256, 256 and 88
    // KiB. An empty member reads nothing.
    std::vector<unsigned char> buffer(
        static_cast<size_t>(std::min<qint64>(ChunkSize, member.compressedSize)));
    qint64 remaining = member.compressedSize;
    while (remaining > 0) {
        const qint64 n = std::min<qint64>(remaining, ChunkSize);
        ReadExactly(in, buffer.data(), n);
        sink.Write(buffer.data(), n);
        remaining -= n;
    }
}

// zlib's own text for a failed inflate call.
QString InflateMessage(const z_stream &stream, int code)
{
    return QString::fromLatin1(stream.msg ? stream.msg : zError(code));
}

// Ends the raw inflate stream on every way out.
class Inflater
{
public:
    Inflater()
    {
        // Negative window bits select raw deflate, without zlib's header and checksum, which is
        // how ZIP stores members.
        const int code = inflateInit2(&m_stream, -MAX_WBITS);
        if (code != Z_OK)
            throw EZipException(InflateMessage(m_stream, code));
    }
    ~Inflater() { inflateEnd(&m_stream); }
    // zlib's internal state points back to this z_stream, so a copy would not be usable.
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    z_stream &Stream() { return m_stream; }

private:
    z_stream m_stream{};
};

void Inflate(QIODevice &in, const MemberData &member, Sink &sink)
{
    Inflater inflater;
    z_stream &stream = inflater.Stream();
    // At least 1 byte, so the buffer is never empty. With compressedSize 0 nothing is read and the
    // first inflate call ends in Z_BUF_ERROR.
    std::vector<unsigned char> input(
        static_cast<size_t>(std::clamp<qint64>(member.compressedSize, 1, ChunkSize)));
    std::vector<unsigned char> output(static_cast<size_t>(ChunkSize));
    qint64 remaining = member.compressedSize;

    // Runs until the deflate stream ends; its end, not the recorded size, marks
    // the end of the data.
    int code = Z_OK;
    do {
        if (stream.avail_in == 0 && remaining > 0) {
            const qint64 n = std::min<qint64>(remaining, qint64(input.size()));
            ReadExactly(in, input.data(), n);
            remaining -= n;
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(n);
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        code = inflate(&stream, Z_NO_FLUSH);
        switch (code) {
        case Z_OK:
        case Z_STREAM_END:
            break;
        case Z_BUF_ERROR:
            // No progress possible: with a fresh output buffer that means the
            // compressed data ended before the deflate stream did.
            throw EZipException(QStringLiteral("unexpected end of file"));
        case Z_NEED_DICT:
            throw EZipException(InflateMessage(stream, Z_DATA_ERROR));
        default:
            throw EZipException(InflateMessage(stream, code));
        }
        // avail_out is the unused part of the buffer: 262144 - 262000 leaves 144 bytes to write.
        sink.Write(output.data(), qint64(output.size()) - stream.avail_out);
    } while (code != Z_STREAM_END);
}

} // namespace

void DecodeMember(QIODevice &in, const MemberData &member, QIODevice &out, const QString &name)
{
    Sink sink(out, member, name);
    if (member.method == ZipFormat::MethodStored) {
        // Stored data is a plain copy, so the two sizes must agree; this is settled before
        // anything is read or written.
        if (member.compressedSize != member.uncompressedSize)
            ThrowSizeError(name);
        CopyStored(in, member, sink);
    } else if (member.method == ZipFormat::MethodDeflated) {
        Inflate(in, member, sink);
    } else {
        throw EZipException(QStringLiteral("Item not found"));
    }
    sink.Finish();
}
