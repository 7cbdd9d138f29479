/*
 * Checks the exact text a TConsole writes for a terminal and for a pipe, and the exit status and
 * JSON that a TSummary derives from its copies. The console tests hand it a temporary stdio file
 * and choose the terminal behaviour by the constructor's second argument, so no real terminal is
 * needed. ConsoleOutput then reads that file back whole for comparison.
 */
#include "Console.h"
#include "Summary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

/// What a TConsole wrote to its stream.
class ConsoleOutput
{
public:
    // std::tmpfile() gives null on failure, so the tests assert stream() before they use it.
    ConsoleOutput() : m_file(std::tmpfile()) {}
    ~ConsoleOutput()
    {
        if (m_file)
            std::fclose(m_file);
    }
    FILE *stream() const { return m_file; }
    QByteArray text() const
    {
        // A stdio stream needs a flush or a reposition between writing and reading. The loop below
        // reads to the end of the file, so later writes land behind the old text.
        std::fflush(m_file);
        std::rewind(m_file);
        QByteArray bytes;
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            bytes.append(buffer, qsizetype(got));
        return bytes;
    }

private:
    FILE *m_file;
};

TEST(ConsoleTest, ATerminalGetsAStatusLineThatTheNextLogLineReplaces)
{
    ConsoleOutput out;
    ASSERT_NE(out.stream(), nullptr);
    TConsole console(out.stream(), true);
    // Half of 100000 bytes fills 15 of the bar's 30 cells, and a kbyte counts 1000 bytes.
    console.Progress(50000, 100000);
    console.Line(QStringLiteral("Extracted /tmp/PayrollSys.zip"));
    console.Searched(7);
    console.Line(QStringLiteral("done"));
    const QByteArray text = out.text();
    // The bar is drawn in place, then wiped before the log line.
    EXPECT_TRUE(text.startsWith("\r[###############...............]  50%  50 of 100 kbytes\033[K"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("\r\033[KExtracted /tmp/PayrollSys.zip\n"));
    EXPECT_TRUE(text.contains("\rSearching: 7 directories\033[K\r\033[Kdone\n"));
}

TEST(ConsoleTest, APipeGetsPlainLinesWithoutControlCharacters)
{
    ConsoleOutput out;
    ASSERT_NE(out.stream(), nullptr);
    // Declared before the consoles, so the directory is removed after they are destroyed.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TConsole console(out.stream(), false);
    QString reason;
    ASSERT_TRUE(console.OpenLog(dir.filePath(QStringLiteral("run.log")), &reason));
    console.Progress(50000, 100000);
    console.Searched(3);
    console.Line(QStringLiteral("FTP < 220 \x1b[2Jhello"));
    // The whole output is compared: progress and search status leave no trace, and the escape
    // character in the server's text becomes '?'.
    EXPECT_EQ(out.text(), QByteArray("FTP < 220 ?[2Jhello\n"));

    TConsole other(out.stream(), false);
    EXPECT_FALSE(other.OpenLog(dir.filePath(QStringLiteral("missing/run.log")), &reason));
    EXPECT_FALSE(reason.isEmpty());
}

TEST(SummaryTest, ExitStatusAndJson)
{
    const auto copy = [](const char *outcome, bool failed) {
        TSummary::TCopy c;
        c.Path = QStringLiteral("/d/PayrollSys.zip");
        c.Outcome = QString::fromLatin1(outcome);
        c.Failed = failed;
        return c;
    };
    TSummary summary;
    summary.Command = QStringLiteral("update");
    // The status goes from 1 with no copies, to 0 with one good copy, to 2 once a copy has failed,
    // although another was replaced.
    EXPECT_EQ(summary.ExitStatus(), 1) << "nothing found changes nothing";
    summary.Copies << copy("replaced", false);
    EXPECT_EQ(summary.ExitStatus(), 0);
    summary.Copies << copy("copy-failed-restored", true);
    EXPECT_EQ(summary.ExitStatus(), 2);

    const QJsonObject json = QJsonDocument::fromJson(summary.Json()).object();
    EXPECT_EQ(json.value(QStringLiteral("exit_status")).toInt(), 2);
    // isNull() is false for a missing key, so the key must be there with the value null.
    EXPECT_TRUE(json.value(QStringLiteral("package")).isNull());
    EXPECT_TRUE(json.value(QStringLiteral("error")).isNull());
    const QJsonArray copies = json.value(QStringLiteral("copies")).toArray();
    ASSERT_EQ(copies.size(), 2);
    EXPECT_EQ(copies[1].toObject().value(QStringLiteral("outcome")).toString(),
              QStringLiteral("copy-failed-restored"));
    EXPECT_TRUE(copies[0].toObject().value(QStringLiteral("backup")).isNull());
}

} // namespace
