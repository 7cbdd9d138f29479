/*
 * Turns raw bytes of a ZIP archive into header structs, names and output paths, keeping no state
 * and touching no file. A reader finds the end record first, parses it for the place of the
 * central directory, and goes from a central header to the member's local header. The parsers
 * fetch fields at fixed offsets and check neither length nor signature, so the caller supplies the
 * full fixed size and compares the signature itself.
 */
#include "zip/ZipFormat.h"

#include <QRegularExpression>
#include <QStringList>

namespace ZipFormat {

namespace {

// Unicode values of bytes 0x80 to 0xFF in code page 437; the lower half is ASCII.
constexpr char16_t Cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

} // namespace

// The bytes go through unsigned char because plain char may be signed, and a byte of 0x80 or more
// would then spill ones into the higher bits. Bytes 0x34 0x12 give 0x1234.
quint16 ReadU16(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<quint16>(b[0] | (b[1] << 8));
}

quint32 ReadU32(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    // Widening to quint32 comes before the shift: as an int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return quint32(b[0]) | (quint32(b[1]) << 8) | (quint32(b[2]) << 16) | (quint32(b[3]) << 24);
}

EndRecord ParseEndRecord(const char *p)
{
    EndRecord r;
    r.signature = ReadU32(p);
    r.totalEntries = ReadU16(p + 10);
    r.directorySize = ReadU32(p + 12);
    r.directoryOffset = ReadU32(p + 16);
    r.commentLength = ReadU16(p + 20);
    return r;
}

CentralHeader ParseCentralHeader(const char *p)
{
    CentralHeader h;
    h.signature = ReadU32(p);
    h.flags = ReadU16(p + 8);
    h.method = ReadU16(p + 10);
    h.crc32 = ReadU32(p + 16);
    h.compressedSize = ReadU32(p + 20);
    h.uncompressedSize = ReadU32(p + 24);
    h.nameLength = ReadU16(p + 28);
    h.extraLength = ReadU16(p + 30);
    h.commentLength = ReadU16(p + 32);
    h.localHeaderOffset = ReadU32(p + 42);
    return h;
}

// CRC-32 and sizes are not taken from here: a streamed member may hold zeros in these fields and
// the real values after its data, while the central header has them.
LocalHeader ParseLocalHeader(const char *p)
{
    LocalHeader h;
    h.signature = ReadU32(p);
    h.flags = ReadU16(p + 6);
    h.method = ReadU16(p + 8);
    h.nameLength = ReadU16(p + 26);
    h.extraLength = ReadU16(p + 28);
    return h;
}

qsizetype FindEndRecord(QByteArrayView tail)
{
    // A tail of 100 bytes is searched from position 78 down; one shorter than 22 bytes starts
    // below zero and falls through to -1.
    for (qsizetype i = tail.size() - EndRecordSize; i >= 0; --i) {
        if (ReadU32(tail.data() + i) == EndRecordSignature)
            return i;
    }
    return -1;
}

QString DecodeCp437(QByteArrayView bytes)
{
    // One byte becomes exactly one QChar, so the loop fills the whole uninitialized text.
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *out++ = QChar(b < 0x80 ? char16_t(b) : Cp437High[b - 0x80]);
    }
    return text;
}

QString DecodeName(QByteArrayView raw, quint16 flags)
{
    if (flags & FlagUtf8Name)
        return QString::fromUtf8(raw);
    return DecodeCp437(raw);
}

bool IsSafeMemberName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return false;
    // The system's file calls would cut the name at a NUL.
    if (name.contains(QChar(0)))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = name.split(separators);
    // Whole components are compared: "a/..\b" is refused, "a..b" passes.
    return !parts.contains(QStringLiteral(".."));
}

QString OutputPath(const QString &name, const QString &path, bool createSubdirs)
{
    QString relative = name;
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "a/b.txt" becomes
    // "b.txt".
    if (!createSubdirs)
        relative = relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
    if (path.isEmpty())
        return relative;
    if (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))
        return path + relative;
    return path + QLatin1Char('/') + relative;
}

} // namespace ZipFormat
