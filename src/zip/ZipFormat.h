#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

// Record layouts of the ZIP format (PKWARE APPNOTE.TXT, sections 4.3.7, 4.3.12
// and 4.3.16) and the pure helpers the reader is built from.
namespace ZipFormat {

constexpr quint32 LocalHeaderSignature = 0x04034B50;
constexpr quint32 CentralHeaderSignature = 0x02014B50;
constexpr quint32 EndRecordSignature = 0x06054B50;

constexpr qsizetype LocalHeaderSize = 30;   ///< fixed part, before name and extra field
constexpr qsizetype CentralHeaderSize = 46; ///< fixed part, before name, extra and comment
constexpr qsizetype EndRecordSize = 22;     ///< fixed part, before the comment

/// How far back from the end of the file the end record is looked for.
constexpr qint64 EndRecordSearchSpan = 65535;

constexpr quint16 FlagDataDescriptor = 1u << 3;
constexpr quint16 FlagUtf8Name = 1u << 11;

constexpr quint16 MethodStored = 0;
constexpr quint16 MethodDeflated = 8;

/// The fields of the end-of-central-directory record the reader uses.
struct EndRecord
{
    quint32 signature = 0;
    quint16 totalEntries = 0;
    quint32 directorySize = 0;
    quint32 directoryOffset = 0;
    quint16 commentLength = 0;
};

/// One central-directory record, without its variable-length fields.
struct CentralHeader
{
    quint32 signature = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc32 = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    quint16 nameLength = 0;
    quint16 extraLength = 0;
    quint16 commentLength = 0;
    quint32 localHeaderOffset = 0;
};

/// A local file header, without its variable-length fields.
struct LocalHeader
{
    quint32 signature = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint16 nameLength = 0;
    quint16 extraLength = 0;
};

/// Little-endian field readers; `p` must hold the bytes they read.
quint16 ReadU16(const char *p);
quint32 ReadU32(const char *p);

/// Parse the fixed part of a record; `p` must hold the record's fixed size.
EndRecord ParseEndRecord(const char *p);
CentralHeader ParseCentralHeader(const char *p);
LocalHeader ParseLocalHeader(const char *p);

/// Position in `tail` of the end record signature nearest the end of `tail`
/// that leaves room for the record's fixed part, or -1 if there is none.
/// `tail` is the last bytes of the file, at most EndRecordSearchSpan of them.
qsizetype FindEndRecord(QByteArrayView tail);

/// Text of `bytes` in code page 437 (the original IBM PC character set).
QString DecodeCp437(QByteArrayView bytes);

/// A member name as stored: UTF-8 when the flags say so, else code page 437.
QString DecodeName(QByteArrayView raw, quint16 flags);

/// True when writing `name` below a directory stays below it: not empty, not
/// absolute, no drive letter, no NUL and no ".." component ("/" and "\" both
/// count as separators, as either may separate directories on some platform).
bool IsSafeMemberName(const QString &name);

/// The file a member named `name` goes to: `name` below `path` (relative to the
/// current directory when `path` is empty), or only its last component when
/// `createSubdirs` is false. Uses "/" as separator, as Qt's file classes do.
QString OutputPath(const QString &name, const QString &path, bool createSubdirs);

} // namespace ZipFormat
