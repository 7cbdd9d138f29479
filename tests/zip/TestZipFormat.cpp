/*
 * Checks the ZIP helpers: the search for the end record, the parsers of the three record kinds,
 * the decoding of member names, the check of those names and the making of output paths. The table
 * tests put each row through one function and print the row on failure, so a new case is usually
 * one more row. The parser test builds a small archive with ZipBuilder instead and compares the
 * parsed fields with the offsets the builder reports. The tests share no state and can run in any
 * order.
 */
#include "zip/ZipFormat.h"

#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace ZipFormat;

namespace {

// Builds a bare end record: 4 signature bytes, 16 zero bytes for the fields in between and 2 bytes
// of comment length, so 22 bytes before the comment.
QByteArray EndRecordBytes(const QByteArray &comment = {})
{
    QByteArray r("PK\x05\x06", 4);
    r.append(QByteArray(16, '\0'));
    // The length goes in low byte first: "note" gives 04 00. Two bytes hold at most 65535.
    r.append(char(comment.size() & 0xFF));
    r.append(char(comment.size() >> 8));
    return r + comment;
}

TEST(ZipFormatTest, FindEndRecord)
{
    const QByteArray record = EndRecordBytes();
    struct Row
    {
        const char *what;
        QByteArray tail;
        qsizetype expected;
    };
    // The row cut to 21 bytes has its signature at 30, one byte short of a whole record. In the
    // skipped-signature row the later signature stands at 5 + 22 = 27 with only 14 bytes left, so
    // the answer is 5, although that record's comment length of 0 does not account for the bytes
    // after it.
    const Row rows[] = {
        {"empty", QByteArray(), -1},
        {"no signature", QByteArray(100, 'x'), -1},
        {"record alone", record, 0},
        {"record after data", QByteArray(10, 'x') + record, 10},
        {"record with comment", QByteArray(3, 'x') + EndRecordBytes("note"), 3},
        {"signature without room for the record", QByteArray(30, 'x') + record.left(21), -1},
        {"signature in the last 21 bytes is skipped",
         QByteArray(5, 'x') + record + QByteArray("PK\x05\x06", 4) + QByteArray(10, 'y'), 5},
        {"nearest the end wins", record + EndRecordBytes("ab"), 22},
    };
    for (const Row &row : rows)
        EXPECT_EQ(FindEndRecord(row.tail), row.expected) << row.what;
}

TEST(ZipFormatTest, ParsesTheRecordsOfABuiltArchive)
{
    // The second member is the one examined: the stub and "first" stand before it, so a parser or
    // builder that ignored offsets would not pass by reading from the start.
    ZipMember member;
    member.name = "dir/PayrollSys.zip";
    member.data = "payroll";
    member.method = 0;
    member.flags = FlagUtf8Name;
    const ZipLayout layout =
        ZipBuilder().Stub("stub").Add("first", "1").Add(member).Comment("hello").Layout();
    const char *bytes = layout.bytes.constData();

    const EndRecord end = ParseEndRecord(bytes + layout.endRecordOffset);
    EXPECT_EQ(end.signature, EndRecordSignature);
    EXPECT_EQ(end.totalEntries, 2);
    // Offsets count from the start of the whole array, stub included. The end record follows the
    // directory directly, so the distance between the two is the directory's size.
    EXPECT_EQ(end.directoryOffset, layout.centralOffsets[0]);
    EXPECT_EQ(end.directorySize, layout.endRecordOffset - layout.centralOffsets[0]);
    EXPECT_EQ(end.commentLength, 5);

    const CentralHeader central = ParseCentralHeader(bytes + layout.centralOffsets[1]);
    EXPECT_EQ(central.signature, CentralHeaderSignature);
    EXPECT_EQ(central.flags, FlagUtf8Name);
    EXPECT_EQ(central.method, MethodStored);
    EXPECT_EQ(central.crc32, 0x499FBCC6u); // CRC-32 of "payroll"
    EXPECT_EQ(central.compressedSize, 7u);
    EXPECT_EQ(central.uncompressedSize, 7u);
    // 4 characters of "dir/" and 14 of "PayrollSys.zip".
    EXPECT_EQ(central.nameLength, 18);
    EXPECT_EQ(central.localHeaderOffset, layout.localOffsets[1]);

    const LocalHeader local = ParseLocalHeader(bytes + layout.localOffsets[1]);
    EXPECT_EQ(local.signature, LocalHeaderSignature);
    EXPECT_EQ(local.flags, FlagUtf8Name);
    EXPECT_EQ(local.method, MethodStored);
    EXPECT_EQ(local.nameLength, 18);
    EXPECT_EQ(local.extraLength, 0);
}

TEST(ZipFormatTest, DecodeCp437)
{
    struct Row
    {
        QByteArray bytes;
        QString text;
    };
    const Row rows[] = {
        {"PayrollSys.zip", QStringLiteral("PayrollSys.zip")},
        {"\x80\x81\x82", QStringLiteral(u"Çüé")},
        {"Lohn-\x8E\x99\x9A", QStringLiteral(u"Lohn-ÄÖÜ")},
        {"\xE1", QStringLiteral(u"ß")},
        {"\x9E\x9F", QStringLiteral(u"₧ƒ")},
        {"\xB0\xB3\xC9\xCD\xBB", QStringLiteral(u"░│╔═╗")},
        {"\xE0\xE3\xEA\xEC", QStringLiteral(u"απΩ∞")},
        {"\xFB\xFC\xFD\xFE\xFF", QStringLiteral(u"√ⁿ²■\u00A0")},
    };
    for (const Row &row : rows)
        EXPECT_EQ(DecodeCp437(row.bytes), row.text) << row.bytes.toHex().constData();

    // Every byte has its own character; the lower half is ASCII.
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString decoded = DecodeCp437(all);
    // Stops the test on a wrong length, because the loop below indexes the first 128 characters.
    ASSERT_EQ(decoded.size(), 256);
    QSet<QChar> distinct(decoded.begin(), decoded.end());
    EXPECT_EQ(distinct.size(), 256);
    // This includes the control codes: bytes 0 to 31 and 127 stay as they are and do not become
    // the code page's symbols.
    for (int b = 0; b < 128; ++b)
        EXPECT_EQ(decoded.at(b).unicode(), b);
}

TEST(ZipFormatTest, DecodeNameFollowsTheUtf8Flag)
{
    // C3 BC is "ü" in UTF-8, but the two characters "├" and "╝" in code page 437, so the result
    // shows which decoder ran.
    const QByteArray raw("Lohn\xC3\xBC.zip");
    EXPECT_EQ(DecodeName(raw, FlagUtf8Name), QStringLiteral(u"Lohnü.zip"));
    // The flag is tested as one bit among others: a second flag neither hides it nor, alone,
    // stands in for it.
    EXPECT_EQ(DecodeName(raw, FlagUtf8Name | FlagDataDescriptor), QStringLiteral(u"Lohnü.zip"));
    EXPECT_EQ(DecodeName(raw, 0), QStringLiteral(u"Lohn├╝.zip"));
    EXPECT_EQ(DecodeName(raw, FlagDataDescriptor), QStringLiteral(u"Lohn├╝.zip"));
}

TEST(ZipFormatTest, IsSafeMemberName)
{
    struct Row
    {
        const char *name;
        bool safe;
    };
    // Only a whole component ".." is refused, so "a..b/c.." passes. A backslash separates
    // components like a slash, and a drive prefix is refused even without a slash after it.
    const Row rows[] = {
        {"PayrollSys.zip", true},
        {"dir/sub/PayrollSys.zip", true},
        {"dir/", true},
        {"./PayrollSys.zip", true},
        {"a..b/c..", true},
        {"", false},
        {"/etc/passwd", false},
        {"\\windows\\x", false},
        {"C:x", false},
        {"c:/x", false},
        {"..", false},
        {"../PayrollSys.zip", false},
        {"dir/../../PayrollSys.zip", false},
        {"dir/..", false},
        {"dir\\..\\..\\x", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(IsSafeMemberName(QString::fromUtf8(row.name)), row.safe) << row.name;
    // A NUL cannot come from the table, since fromUtf8 on a plain char pointer stops at the first
    // one; these names are put together from QChar(0).
    EXPECT_FALSE(IsSafeMemberName(QStringLiteral("PayrollSys.zip") + QChar(0) + "x"));
    EXPECT_FALSE(IsSafeMemberName(QString(QChar(0)) + "/x"));
}

TEST(ZipFormatTest, OutputPath)
{
    struct Row
    {
        const char *name, *path;
        bool createSubdirs;
        const char *expected;
    };
    // Without subdirectories only the last component is kept. A slash ending the path is not
    // doubled, and one ending a directory's name stays.
    const Row rows[] = {
        {"PayrollSys.zip", "", true, "PayrollSys.zip"},
        {"dir/PayrollSys.zip", "", true, "dir/PayrollSys.zip"},
        {"dir/PayrollSys.zip", "", false, "PayrollSys.zip"},
        {"PayrollSys.zip", "/tmp/out", true, "/tmp/out/PayrollSys.zip"},
        {"PayrollSys.zip", "/tmp/out/", true, "/tmp/out/PayrollSys.zip"},
        {"a/b/c.txt", "/tmp/out", true, "/tmp/out/a/b/c.txt"},
        {"a/b/c.txt", "/tmp/out", false, "/tmp/out/c.txt"},
        {"a/b/", "out", true, "out/a/b/"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(
            OutputPath(QString::fromUtf8(row.name), QString::fromUtf8(row.path), row.createSubdirs),
            QString::fromUtf8(row.expected))
            << row.name << " in " << row.path;
    }
}

} // namespace
