#include "files/NativePath.h"

#include "QStringPrinter.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

TEST(NativePathTest, EveryNameGivesItsBytesBack)
{
    // Names as POSIX file systems hold them: UTF-8, and bytes of other encodings that are
    // no UTF-8 at all or only look like parts of it.
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString shown; ///< as a log line shows it
    } rows[] = {
        {"ASCII", "/srv/payroll/PayrollSys.zip", QStringLiteral("/srv/payroll/PayrollSys.zip")},
        {"UTF-8", "/srv/caf\xC3\xA9/\xF0\x9F\x93\x81", QStringLiteral("/srv/caf\u00E9/\U0001F4C1")},
        {"Latin-1", "/srv/caf\xE9", QStringLiteral("/srv/caf\\xE9")},
        {"a lead byte at the end", "a\xC3", QStringLiteral("a\\xC3")},
        {"a lone continuation byte", "a\x80z", QStringLiteral("a\\x80z")},
        {"an overlong slash", "\xC0\xAF", QStringLiteral("\\xC0\\xAF")},
        {"an encoded surrogate", "\xED\xA0\x80", QStringLiteral("\\xED\\xA0\\x80")},
        {"above U+10FFFF", "\xF4\x90\x80\x80", QStringLiteral("\\xF4\\x90\\x80\\x80")},
        {"an escape's own UTF-8 (U+FFFD)", "\xEF\xBF\xBD", QStringLiteral("\uFFFD")},
        {"a character whose low half looks like an escape", "\xF0\x90\x82\x80",
         QStringLiteral("\U00010080")},
        // U+FEFF at the start of a name is part of it, not a byte-order mark, also in the
        // pieces of a name that is no UTF-8 as a whole.
        {"a name starting with EF BB BF",
         "\xEF\xBB\xBF"
         "copies",
         QStringLiteral("\uFEFFcopies")},
        {"EF BB BF after a Latin-1 folder",
         "/srv/caf\xE9/\xEF\xBB\xBF"
         "copies",
         QStringLiteral("/srv/caf\\xE9/\uFEFFcopies")},
        {"EF BB BF alone", "\xEF\xBB\xBF", QStringLiteral("\uFEFF")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString text = NativePath::Decode(row.bytes);
        EXPECT_EQ(NativePath::Encode(text), row.bytes);
        EXPECT_EQ(NativePath::Shown(text), row.shown);
    }
}

// The long form of a full path, and back: the path as a log line shows it is the one given.
TEST(NativePathTest, TheLongFormOfAFullPathAndBack)
{
    const struct
    {
        const char *full, *prefixed;
    } rows[] = {
        {"C:\\Payroll\\PayrollSys.zip", "\\\\?\\C:\\Payroll\\PayrollSys.zip"},
        {"d:\\", "\\\\?\\d:\\"},
        {"\\\\server\\share\\dir\\PayrollSys.zip",
         "\\\\?\\UNC\\server\\share\\dir\\PayrollSys.zip"},
        {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.full);
        const QString full = QString::fromLatin1(row.full);
        EXPECT_EQ(NativePath::LongPrefixed(full), QString::fromLatin1(row.prefixed));
        EXPECT_EQ(NativePath::WithoutLongPrefix(NativePath::LongPrefixed(full)), full);
    }
    // Prefixed already, a device, or no full path: as given, both ways (a prefixed path
    // has its ordinary form only when it is one of the two above).
    const char *const unchanged[] = {
        "\\\\?\\Volume{0d5fb1c2-0000-0000-0000-100000000000}\\x",
        "\\\\.\\COM1",
        "\\\\.\\C:",
        "\\??\\C:\\x",
        "Payroll\\PayrollSys.zip",
        "C:relative",
        "\\rooted\\without\\drive",
        "\\\\server",
        "/srv/payroll/PayrollSys.zip",
        "",
    };
    for (const char *path : unchanged) {
        SCOPED_TRACE(path);
        const QString given = QString::fromLatin1(path);
        EXPECT_EQ(NativePath::LongPrefixed(given), given);
        EXPECT_EQ(NativePath::WithoutLongPrefix(given), given);
    }
    for (const auto &row : rows) {
        const QString prefixed = QString::fromLatin1(row.prefixed);
        EXPECT_EQ(NativePath::LongPrefixed(prefixed), prefixed);
    }
}

#ifdef _WIN32
// What the file functions are handed: full, normalised, in the long form; a log line shows
// the ordinary form.
TEST(NativePathTest, TheFileFunctionsGetTheLongForm)
{
    const QString current = QDir::toNativeSeparators(QDir::currentPath());
    const QString drive = current.left(2);
    const struct
    {
        QString given, handed;
    } rows[] = {
        {QStringLiteral("C:\\Payroll\\PayrollSys.zip"),
         QStringLiteral("\\\\?\\C:\\Payroll\\PayrollSys.zip")},
        {QStringLiteral("C:/Payroll/old/../PayrollSys.zip"),
         QStringLiteral("\\\\?\\C:\\Payroll\\PayrollSys.zip")},
        {QStringLiteral("C:\\Payroll\\.\\*"), QStringLiteral("\\\\?\\C:\\Payroll\\*")},
        // As the system makes them without the prefix: doubled separators are one, a name
        // loses a dot or a space at its end.
        {QStringLiteral("C:\\Payroll\\\\PayrollSys.zip. "),
         QStringLiteral("\\\\?\\C:\\Payroll\\PayrollSys.zip")},
        {QStringLiteral("PayrollSys.zip"),
         NativePath::LongPrefixed(current + QStringLiteral("\\PayrollSys.zip"))},
        {QStringLiteral("\\Payroll"),
         QStringLiteral("\\\\?\\") + drive + QStringLiteral("\\Payroll")},
        {QStringLiteral("//server/share/dir/PayrollSys.zip"),
         QStringLiteral("\\\\?\\UNC\\server\\share\\dir\\PayrollSys.zip")},
        {QStringLiteral("\\\\?\\C:\\a\\..\\kept"), QStringLiteral("\\\\?\\C:\\a\\..\\kept")},
        {QStringLiteral("\\\\.\\pipe\\name"), QStringLiteral("\\\\.\\pipe\\name")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given.toStdString());
        EXPECT_EQ(QString::fromStdWString(NativePath::Long(row.given)), row.handed);
    }
    // Beyond the classic limit of 260 characters the form is the same.
    const QString deep = QStringLiteral("C:\\") + QString(300, QLatin1Char('d')) +
                         QStringLiteral("\\PayrollSys.zip");
    EXPECT_EQ(QString::fromStdWString(NativePath::Long(deep)), QStringLiteral("\\\\?\\") + deep);
    EXPECT_EQ(NativePath::Shown(QStringLiteral("\\\\?\\") + deep), deep);
    EXPECT_EQ(NativePath::Shown(QStringLiteral("\\\\?\\UNC\\server\\share\\x")),
              QStringLiteral("\\\\server\\share\\x"));
}
#endif

} // namespace
