#pragma once

#include "QStringPrinter.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// The operating system describes an error in words of its own, which differ between POSIX,
// Windows and Wine. In an expected text "{E}" stands for such a description: the text must
// hold one there, whatever its words.

/// Whether `text` reads as `pattern`, in which one "{E}" stands for a description.
inline bool ReadsAs(const QString &text, const QString &pattern)
{
    const qsizetype at = pattern.indexOf(QLatin1String("{E}"));
    if (at < 0)
        return text == pattern;
    const QString before = pattern.left(at);
    const QString after = pattern.mid(at + 3);
    return text.size() > before.size() + after.size() && text.startsWith(before) &&
           text.endsWith(after);
}

/// Whether every line of `lines` reads as the pattern at its place, and no line is missing
/// or left over.
inline ::testing::AssertionResult LinesReadAs(const QStringList &lines, const QStringList &patterns)
{
    bool same = lines.size() == patterns.size();
    for (qsizetype i = 0; same && i < lines.size(); ++i)
        same = ReadsAs(lines[i], patterns[i]);
    if (same)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the lines\n  " << lines.join(QStringLiteral("\n  ")).toStdString()
           << "\ndo not read as\n  " << patterns.join(QStringLiteral("\n  ")).toStdString();
}
