#include "files/NativePath.h"

#include "QStringPrinter.h"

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

} // namespace
