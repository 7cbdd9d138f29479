/*
 * Checks the text helpers of the FTP control connection: number and string scanners, reply line
 * splitting, masking and cleaning of text for display, code page conversion and display names. The
 * scanners share one convention: they take a start position, store the value through a reference
 * and return the position where reading stopped, so calls can be chained along a reply. The line
 * helpers work on raw bytes, the scanners on decoded text. Expected results are literals, apart
 * from the system code page, whose bytes come from Qt's own local conversion.
 */
#include "ftp/CodePage.h"
#include "ftp/FtpParse.h"
#include "ftp/FtpTypes.h"

#include <gtest/gtest.h>

namespace {

TEST(FtpParseTest, GetInteger)
{
    static const struct
    {
        const char *text;
        // Reading starts at pos, and end is the index just after the last digit. In the second row
        // five blanks and line-end characters are skipped and two digits read, so end is 7.
        // Without digits both value and end are 0.
        int pos;
        int value;
        int end;
    } rows[] = {
        {"220 Ready", 0, 220, 3}, {"  \t\r\n42x", 0, 42, 7}, {"-17 ", 0, -17, 3},
        {"+5", 0, 5, 2},          {"abc", 0, 0, 0},          {"", 0, 0, 0},
        {"213 77", 3, 77, 6},     {"230-Hello", 0, 230, 3},  {"12345", 0, 12345, 5},
    };
    for (const auto &row : rows) {
        // Starting from -1 shows that a text without a number really sets the value to 0 instead
        // of leaving it alone.
        int value = -1;
        const int end = GetInteger(QString::fromLatin1(row.text), row.pos, value);
        EXPECT_EQ(value, row.value) << row.text;
        EXPECT_EQ(end, row.end) << row.text;
    }
}

TEST(FtpParseTest, GetInt64ReadsSizesAbove4GiB)
{
    const QString reply = QStringLiteral("213 5368709120");
    int code = 0;
    int64_t size = 0;
    // The inner call returns 3, the end of "213", and the size is read from there. 5368709120 is 5
    // * 2^30, which does not fit in 32 bits.
    GetInt64(reply, GetInteger(reply, 0, code), size);
    EXPECT_EQ(code, 213);
    EXPECT_EQ(size, int64_t(5368709120));
}

TEST(FtpParseTest, GetQuotedString)
{
    // In the first row the opening quote is at 1 and the closing one at 6, so end is 7. A doubled
    // quote inside stands for one quote character. If the closing quote is missing, the rest of
    // the text is the value and end is the text length, 14.
    static const struct
    {
        const char *text;
        const char *value;
        int end;
    } rows[] = {
        {" \"/pub\" is current", "/pub", 7},
        {" \"/a \"\"b\"\" c\" created", "/a \"b\" c", 13},
        {" directory changed", "", 1},
        {" \"unterminated", "unterminated", 14},
        {"", "", 0},
    };
    for (const auto &row : rows) {
        // The old content must be gone even when no quoted string is found, as in the third row.
        QString value = QStringLiteral("old");
        const int end = GetQuotedString(QString::fromLatin1(row.text), 0, value);
        EXPECT_EQ(value, QString::fromLatin1(row.value)) << row.text;
        EXPECT_EQ(end, row.end) << row.text;
    }
}

TEST(FtpParseTest, GetNextString)
{
    QString value;
    EXPECT_EQ(GetNextString(QStringLiteral("  one two"), 0, value), 5);
    EXPECT_EQ(value, QStringLiteral("one"));
    // Position 3 is the blank left by the previous word; it is skipped before "two" is read.
    EXPECT_EQ(GetNextString(QStringLiteral("one two"), 3, value), 7);
    EXPECT_EQ(value, QStringLiteral("two"));
}

TEST(FtpParseTest, ReplyLineLength)
{
    // The length includes the line end, so "220 Ready" with CR LF counts 9 + 2 = 11, and 0 means
    // that no complete line is there yet. With acceptLF false an LF must follow a CR. When two
    // lines are pending, the length covers just the first.
    static const struct
    {
        QByteArray pending;
        bool acceptLF;
        int length;
    } rows[] = {
        {"220 Ready\r\n", true, 11},
        {"220 Ready\n", true, 10},
        {"220 Ready\n", false, 0},
        {"220 Ready\r\n", false, 11},
        {"220 Ready\r\r\n", false, 12},
        {"22", true, 0},
        {"220 A\r\n220 B\r\n", true, 7},
        {QByteArray("220 \0Ready\r\n", 12), true, 0},
        {"\n", true, 1},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ReplyLineLength(row.pending, row.acceptLF), row.length) << row.pending.data();
}

TEST(FtpParseTest, StripLineEnd)
{
    EXPECT_EQ(StripLineEnd("220 Ready\r\n"), QByteArray("220 Ready"));
    EXPECT_EQ(StripLineEnd("220 Ready\n"), QByteArray("220 Ready"));
    // Both CRs go, matching the CR CR LF ending that ReplyLineLength accepts.
    EXPECT_EQ(StripLineEnd("220 Ready\r\r\n"), QByteArray("220 Ready"));
    EXPECT_EQ(StripLineEnd("\r\n"), QByteArray());
}

TEST(FtpParseTest, FinalReplyLines)
{
    // A line is final when it starts with three digits and no "-" follows them; a blank is not
    // required, as "230x" shows. The code is reported for "220-Welcome" too, although more lines
    // are to come.
    static const struct
    {
        const char *line;
        bool final;
        int code;
    } rows[] = {
        {"220 Ready", true, 220}, {"220-Welcome", false, 220},
        {"220", true, 220},       {" to the server", false, 0},
        {"", false, 0},           {"100 items follow", true, 100},
        {"230x", true, 230},
    };
    for (const auto &row : rows) {
        int code = 0;
        EXPECT_EQ(IsFinalReplyLine(QString::fromLatin1(row.line), code), row.final) << row.line;
        EXPECT_EQ(code, row.code) << row.line;
    }
}

TEST(FtpParseTest, MaskedCommand)
{
    // The mask has eight stars whatever the length, so the six letters of "secret" do not show in
    // the output.
    EXPECT_EQ(MaskedCommand(QStringLiteral("PASS secret")), QStringLiteral("PASS ********"));
    EXPECT_EQ(MaskedCommand(QStringLiteral("SITE PSWD old new")),
              QStringLiteral("SITE PSWD ******** ********"));
    EXPECT_EQ(MaskedCommand(QStringLiteral("USER anonymous")), QStringLiteral("USER anonymous"));
}

TEST(FtpParseTest, TerminalSafeText)
{
    // A server's reply must not drive the terminal that shows it.
    EXPECT_EQ(TerminalSafeText(QStringLiteral("220 \x1b[2J\x1b]0;title\x07ready\rX")),
              QStringLiteral("220 ?[2J?]0;title?ready?X"));
    // U+009B is the one-character form of ESC [, so it has to be replaced as well; the tab and the
    // accented letter stay.
    EXPECT_EQ(TerminalSafeText(QStringLiteral("a\tb \u009b1m \u00e9")),
              QStringLiteral("a\tb ?1m \u00e9"));
    EXPECT_EQ(TerminalSafeText(QString()), QString());
}

TEST(FtpParseTest, CodePages)
{
    const QByteArray utf8 = QStringLiteral("220 Grüße").toUtf8();
    // Code page 0 is the system's 8-bit encoding: UTF-8 on POSIX, the ANSI code page on
    // Windows.
#ifndef Q_OS_WIN
    EXPECT_EQ(SystemCodePage(), 65001u);
#endif
    const QString text = QStringLiteral("220 Grüße");
    EXPECT_EQ(EncodeCodePage(text, 0), text.toLocal8Bit());
    EXPECT_EQ(DecodeCodePage(text.toLocal8Bit(), 0), text);
    EXPECT_EQ(EncodeCodePage(text, SystemCodePage()), text.toLocal8Bit());
    EXPECT_EQ(DecodeCodePage(utf8, 65001), QStringLiteral("220 Grüße"));
    // The literal is split because a hex escape takes in as many hex digits as follow: joined,
    // "\xdf" and "e" would be read as one escape.
    EXPECT_EQ(DecodeCodePage("220 Gr\xfc\xdf"
                             "e",
                             1252),
              QStringLiteral("220 Grüße"));
    EXPECT_EQ(DecodeCodePage("\x81", 437), QStringLiteral("ü"));
    EXPECT_EQ(EncodeCodePage(QStringLiteral("ü"), 1252), QByteArray("\xfc"));
    // Code pages Qt knows only with ICU, and one no system has.
    EXPECT_EQ(DecodeCodePage("\x8e\xe1", 850), QStringLiteral("Äß"));
    EXPECT_EQ(EncodeCodePage(QStringLiteral("Äß"), 437), QByteArray("\x8e\xe1"));
    EXPECT_EQ(DecodeCodePage("\xc4\xe9", 1251), QStringLiteral("Дй"));
    EXPECT_EQ(EncodeCodePage(QStringLiteral("Дй"), 1251), QByteArray("\xc4\xe9"));
    EXPECT_EQ(DecodeCodePage("\xe9", 31337), QStringLiteral("é")) << "unknown: Latin-1";
    // Two conditions must hold: the bytes are well-formed UTF-8, and at least one character takes
    // more than one byte. Plain ASCII fails the second, and a lone lead byte such as C3 fails the
    // first.
    EXPECT_TRUE(IsMultiByteUtf8(utf8));
    EXPECT_FALSE(IsMultiByteUtf8("plain ascii"));
    EXPECT_FALSE(IsMultiByteUtf8("\xfc\xdf"));
    EXPECT_FALSE(IsMultiByteUtf8("\xc3"));
}

TEST(FtpTypesTest, DisplayNames)
{
    EXPECT_EQ(FtpStateName(ftpWaitingResponse), QStringLiteral("Waiting Response"));
    EXPECT_EQ(FtpStateName(ftpWaitingBanner), QStringLiteral("Waiting Banner"));
    EXPECT_EQ(FtpStateName(ftpPasvReady), QStringLiteral("PASV Ready"));
    // A value without a name must yield "unknown", so a number cast to the enum can still be
    // displayed.
    EXPECT_EQ(FtpStateName(static_cast<TFtpState>(10)), QStringLiteral("unknown"));
    static const struct
    {
        TFtpRequest request;
        const char *name;
    } rows[] = {
        {ftpNone, "none"},
        {ftpOpenAsync, "OpenAsync"},
        {ftpQuitAsync, "QuitAsync"},
        {ftpAbortXferAsync, "unknown"},
        {ftpSizeAsync, "SizeAsync"},
        {ftpCccAsync, "CCCAsync"},
        {ftpSiteMsgAsync, "SiteMagAsync"},
        {ftpConnectFeatHostAsync, "ConnectFeatHostAsync"},
        {static_cast<TFtpRequest>(77), "unknown"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(FtpRequestName(row.request), QString::fromLatin1(row.name)) << row.name;
}

} // namespace
