/*
 * Checks how console lines, progress text, the log file, event numbers and run summaries come out,
 * comparing them with literal text. The console tests hand a TConsole a temporary C stream owned
 * by ConsoleOutput and read the stream back after the calls, so they see the exact bytes, control
 * sequences included. Tables of rows drive the cases that differ only in input, and SCOPED_TRACE
 * names the row in a failure. The test of refused log files is POSIX only, since it plants links,
 * FIFOs and file modes. The summary tests build a TSummary up step by step, so their checks depend
 * on the order of the statements.
 */
#include "Console.h"
#include "EventLog.h"
#include "Summary.h"

#include "files/NativePath.h"

#include "QStringPrinter.h"
#include "SystemHelpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

/// What a TConsole wrote to its stream.
class ConsoleOutput
{
public:
    // tmpfile() opens for writing and reading and may return null, so tests assert stream() before
    // they hand it to a console. The file disappears when it is closed.
    ConsoleOutput() : m_file(std::tmpfile()) {}
    ~ConsoleOutput()
    {
        // fclose() must not be given the null pointer that a failed tmpfile() leaves.
        if (m_file)
            std::fclose(m_file);
    }
    FILE *stream() const { return m_file; }
    QByteArray text() const
    {
        // C requires a flush or a reposition between writing and reading the same stream. The read
        // then runs from the start to the end of the file, which leaves the position at the end: a
        // console can go on writing, and a second call returns the whole output again.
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
    // 50000 of 100000 bytes is 50%, so 15 of the 30 cells are filled; kbytes are counted in
    // thousands. The closing \033[K erases whatever a longer earlier status left on the line.
    console.Progress(50000, 100000);
    console.Line(QStringLiteral("Extracted /tmp/PayrollSys.zip"));
    console.Searched(7, 2);
    console.Line(QStringLiteral("done"));
    const QByteArray text = out.text();
    // The bar is drawn in place, then wiped before the log line.
    EXPECT_TRUE(text.startsWith("\r[###############...............]  50%  50 of 100 kbytes\033[K"))
        << text.toStdString();
    // The carriage return and the erase must come before the text, or the rest of the bar would
    // stay visible behind a shorter log line.
    EXPECT_TRUE(text.contains("\r\033[KExtracted /tmp/PayrollSys.zip\n"));
    EXPECT_TRUE(text.contains("\rSearching: 7 directories, 2 copies found\033[K\r\033[Kdone\n"));
}

TEST(ConsoleTest, APipeGetsPlainLinesWithoutControlCharacters)
{
    ConsoleOutput out;
    ASSERT_NE(out.stream(), nullptr);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TConsole console(out.stream(), false);
    QString reason;
    ASSERT_TRUE(console.OpenLog(dir.filePath(QStringLiteral("run.log")), &reason));
    // Without a terminal neither status call may write a byte: the comparison below is with the
    // whole output, not a part of it.
    console.Progress(50000, 100000);
    console.Searched(3);
    // Text from an FTP server could otherwise move the cursor or clear the screen. Only the escape
    // byte becomes "?"; the printable "[2J" after it stays.
    console.Line(QStringLiteral("FTP < 220 \x1b[2Jhello"));
    EXPECT_EQ(out.text(), QByteArray("FTP < 220 ?[2Jhello\n"));

    TConsole other(out.stream(), false);
    // OpenLog() does not make missing parent directories; it fails and gives a reason.
    EXPECT_FALSE(other.OpenLog(dir.filePath(QStringLiteral("missing/run.log")), &reason));
    EXPECT_FALSE(reason.isEmpty());
}

#ifndef Q_OS_WIN
// A log in a directory others share: whatever another account put at its name is refused,
// and nothing is written to the file it leads to. The run's own file is appended to.
TEST(ConsoleTest, ALogNameAnotherAccountControlsIsRefused)
{
    QTemporaryDir dir;
    const QString shared = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    // World-writable with the sticky bit, the mode /tmp usually has. It is set by chmod() because
    // the mode given when a directory is made is cut by the umask.
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString log = shared + QStringLiteral("/update.log");
    const QByteArray logName = QFile::encodeName(log);
    const QString victim = dir.filePath(QStringLiteral("root-only"));
    const auto makeVictim = [&] {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("root's own file\n");
    };
    // The mode is set after the file is made, so the umask cannot change it: under umask 022 a
    // requested 0666 would become 0644 and the row would test nothing.
    const auto plainFile = [&](mode_t mode) {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_EQ(chmod(logName.constData(), mode), 0);
    };
    // An empty answer means that a second account can be used; otherwise the row that needs one is
    // passed over.
    const bool otherAccount = SystemHelpers::NoOtherAccount().empty();
    const struct
    {
        const char *name;
        bool needsOtherAccount;
        // Puts the obstacle at the log's name. It runs inside the loop, after the previous row's
        // files are gone, because symlink() and mkfifo() fail on a name that exists.
        std::function<void()> plant;
        const char *why;
    } rows[] = {
        {"a symbolic link to root's file", false,
         [&] {
             makeVictim();
             ASSERT_EQ(symlink(QFile::encodeName(victim).constData(), logName.constData()), 0);
         },
         "it is a symbolic link"},
        {"a second name of root's file", false,
         [&] {
             // The victim must exist before it can be linked. The second name raises its link
             // count to 2, the number the message reports.
             makeVictim();
             ASSERT_TRUE(SystemHelpers::HardLink(victim, log));
         },
         "it has 2 names (a hard link)"},
        {"a FIFO nobody reads", false, [&] { ASSERT_EQ(mkfifo(logName.constData(), 0666), 0); },
         "it is not a regular file"},
        {"a file others may write", false, [&] { plainFile(0666); },
         "other accounts may write to it (mode 0666)"},
        {"another account's file", true,
         [&] {
             // Mode 0644 keeps the file clear of the check on other writers, so ownership is the
             // one ground for refusal. The mode is set first, while the file still belongs to the
             // test.
             plainFile(0644);
             ASSERT_TRUE(SystemHelpers::GiveTo(log, SystemHelpers::OtherAccount));
         },
         "it belongs to another account (uid 65534)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsOtherAccount && !otherAccount)
            continue;
        // Removing a symbolic link removes the link and not its target, so the victim needs a
        // removal of its own.
        QFile::remove(log);
        QFile::remove(victim);
        row.plant();
        ConsoleOutput out;
        TConsole console(out.stream(), false);
        QString why;
        // For the FIFO this also checks that the call returns: a plain blocking open for writing
        // would wait for a reader that never comes.
        EXPECT_FALSE(console.OpenLog(log, &why));
        EXPECT_EQ(why, QString::fromLatin1(row.why));
        // After a refusal the console is still used, and this line must not reach the victim
        // through the planted name. Only the two link rows make a victim, hence the test for its
        // existence.
        console.Line(QStringLiteral("a line the other account chose"));
        if (QFile::exists(victim)) {
            QFile file(victim);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), QByteArray("root's own file\n"));
        }
    }

    // The run's own log, in a name that is no UTF-8, is made and then appended to.
    QFile::remove(log);
    // The lone byte E9 is not valid UTF-8. The decoded name must lead back to the same bytes,
    // which the stat() on the raw name below confirms.
    const QString own = NativePath::Decode(QFile::encodeName(dir.path()) + "/caf\xE9.log");
    // Each pass has a new console, so the second one meets an existing file: truncating it would
    // lose "run 0", and refusing it would fail the assertion.
    for (int run = 0; run < 2; ++run) {
        ConsoleOutput out;
        TConsole console(out.stream(), false);
        QString why;
        ASSERT_TRUE(console.OpenLog(own, &why)) << why.toStdString();
        console.Line(QStringLiteral("run %1").arg(run));
    }
    const QByteArray ownName = QFile::encodeName(dir.path()) + "/caf\xE9.log";
    struct stat st;
    ASSERT_EQ(stat(ownName.constData(), &st), 0);
    FILE *written = std::fopen(ownName.constData(), "r");
    ASSERT_NE(written, nullptr);
    char text[256] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, written);
    std::fclose(written);
    // Trimming drops the last newline, which would otherwise yield a third, empty element.
    const QList<QByteArray> lines = QByteArray(text, qsizetype(got)).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(" run 0") && lines[1].endsWith(" run 1"));
    // Neither group nor others may have write permission; a log with mode 0666 is refused, as the
    // table above shows.
    EXPECT_EQ(st.st_mode & 022, 0u);
}
#endif

// The download's status line: bar, kbytes, then the rate and the time left once the
// transfer has run long enough to say; a search counts directories and copies found.
TEST(ConsoleTest, ProgressShowsRateAndTimeLeft)
{
    const struct
    {
        // `started` is the byte count already present when timing began, and it is left out of the
        // rate. An `expected` of -1 stands for an unknown size, which leaves no bar, percentage or
        // time left.
        qint64 count, expected, started, elapsedMs;
        const char *text;
    } rows[] = {
        {0, 1000000, 0, 0, "[..............................]   0%  0 of 1000 kbytes"},
        {100000, 1000000, 0, 400, "[###...........................]  10%  100 of 1000 kbytes"},
        {250000, 1000000, 0, 1000,
         "[#######.......................]  25%  250 of 1000 kbytes  250 kB/s  0:03 left"},
        {6000000, 90000000, 1000000, 2000,
         "[#.............................]   6%  6000 of 90000 kbytes  2.5 MB/s  0:34 left"},
        {1000, 3600000000, 0, 1000,
         "[..............................]   0%  1 of 3600000 kbytes  1 kB/s  999:59:59 left"},
        {1000000, 1000000, 0, 4000,
         "[##############################] 100%  1000 of 1000 kbytes  250 kB/s"},
        {500000, -1, 0, 2000, "500 kbytes  250 kB/s"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        // Row four: 6000000 - 1000000 bytes in 2 s is 2.5 MB/s, and the remaining 84000000 bytes
        // take 33.6 s, shown as 0:34. The percentage is cut to 6, and the bar follows that whole
        // number: 6 * 30 / 100 gives one cell, not two. Row five leaves 3599999 s, exactly
        // 999:59:59. At 400 ms no rate is shown yet, and a complete transfer shows no time left.
        QString text = TConsole::ProgressText(row.count, row.expected, row.started, row.elapsedMs);
        EXPECT_EQ(text, QString::fromLatin1(row.text));
    }

    // Drawn on a terminal with the clock the console is given.
    ConsoleOutput out;
    ASSERT_NE(out.stream(), nullptr);
    TConsole console(out.stream(), true);
    qint64 now = 10000;
    // The clock reads `now` by reference, so changing the variable moves the console's time
    // without waiting.
    console.SetClock([&now] { return now; });
    console.Progress(0, 400000);
    now += 1000;
    // 200000 bytes in the 1000 ms since the first call is 200 kB/s, which leaves 1 s for the other
    // 200000. The check looks at the end of the output because the first status line is still in
    // the stream before it.
    console.Progress(200000, 400000);
    EXPECT_TRUE(out.text().endsWith("200 of 400 kbytes  200 kB/s  0:01 left\033[K"))
        << out.text().toStdString();
}

// A line's place in the log file: ISO 8601 time with the zone's offset, severity, process.
TEST(ConsoleTest, LogFileLinesCarryTimeZoneSeverityAndProcess)
{
    const QDateTime winter(QDate(2027, 1, 1), QTime(9, 30, 5), Qt::OffsetFromUTC, 3600);
    // A negative offset with a half hour: -16200 s must print as -04:30, with the sign applied
    // once and the minutes kept.
    const QDateTime west(QDate(2027, 7, 1), QTime(23, 59, 59), Qt::OffsetFromUTC,
                         -(4 * 3600 + 1800));
    const QString process = QCoreApplication::applicationName() +
                            QStringLiteral("[%1]: ").arg(QCoreApplication::applicationPid());
    EXPECT_EQ(TConsole::LogFileLine(winter, TSeverity::Info, QStringLiteral("done")),
              QStringLiteral("2027-01-01T09:30:05+01:00 info ") + process + QStringLiteral("done"));
    EXPECT_EQ(TConsole::LogFileLine(west, TSeverity::Error, QStringLiteral("Failed: x")),
              QStringLiteral("2027-07-01T23:59:59-04:30 error ") + process +
                  QStringLiteral("Failed: x"));
    // The same instant as `winter`, one hour earlier on the clock; UTC is written as +00:00, not
    // as "Z".
    EXPECT_EQ(TConsole::LogFileLine(winter.toUTC(), TSeverity::Warning, QStringLiteral("w")),
              QStringLiteral("2027-01-01T08:30:05+00:00 warning ") + process + QStringLiteral("w"));
}

// Which stream gets which line: the log on one, warnings and errors also on the other;
// quiet leaves errors only, on the second stream; the journal's stream gets priorities.
TEST(ConsoleTest, EachSeverityGoesToItsStreams)
{
    const struct
    {
        const char *name;
        TVerbosity verbosity;
        bool errorsStream;
        bool journal;
        const char *stream;
        const char *errors;
    } rows[] = {
        {"normal", TVerbosity::Normal, true, false, "step\nwarn\nbad\nend\n", "warn\nbad\n"},
        {"verbose", TVerbosity::Verbose, true, false, "Command RETR x\nstep\nwarn\nbad\nend\n",
         "warn\nbad\n"},
        {"quiet", TVerbosity::Quiet, true, false, "", "bad\n"},
        {"quiet on one stream", TVerbosity::Quiet, false, false, "bad\n", ""},
        {"journal", TVerbosity::Normal, false, true, "<6>step\n<4>warn\n<3>bad\n<5>end\n", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleOutput out, err;
        // With no second stream, errors have only the first one to go to, so the quiet
        // single-stream row expects "bad" there.
        TConsole console(out.stream(), false, row.errorsStream ? err.stream() : nullptr);
        console.SetVerbosity(row.verbosity);
        // The prefixes are syslog levels, which the systemd journal reads: 3 error, 4 warning, 5
        // notice, 6 info. A line given without a severity counts as info, hence "<6>step".
        console.SetJournalPrefixes(row.journal);
        console.Line(TSeverity::Debug, QStringLiteral("Command RETR x"));
        console.Line(QStringLiteral("step"));
        console.Line(TSeverity::Warning, QStringLiteral("warn"));
        console.Line(TSeverity::Error, QStringLiteral("bad"));
        console.Line(TSeverity::Notice, QStringLiteral("end"));
        EXPECT_EQ(out.text(), QByteArray(row.stream));
        EXPECT_EQ(err.text(), QByteArray(row.errors));
        // The last error is remembered in every mode, and the notice that follows it does not
        // replace it.
        EXPECT_EQ(console.LastError(), QStringLiteral("bad"));
    }
}

TEST(EventLogTest, EachExitStatusHasItsEvent)
{
    EXPECT_EQ(EventLog::ForExitStatus(0), EventLog::TEventId::Succeeded);
    // The numbers are compared as literals too, so renumbering the enumeration fails here. They do
    // not follow the order of the statuses: 2 gives 1001, while 1 and 64 share 1002.
    EXPECT_EQ(unsigned(EventLog::ForExitStatus(0)), 1000u);
    EXPECT_EQ(unsigned(EventLog::ForExitStatus(2)), 1001u);
    EXPECT_EQ(unsigned(EventLog::ForExitStatus(1)), 1002u);
    EXPECT_EQ(unsigned(EventLog::ForExitStatus(64)), 1002u);
    EXPECT_EQ(unsigned(EventLog::ForExitStatus(100)), 1003u);
}

TEST(SummaryTest, OutcomeLines)
{
    const auto copy = [](const char *outcome, bool failed, bool changed) {
        TSummary::TCopy c;
        c.Path = QStringLiteral("/d/PayrollSys.zip");
        c.Outcome = QString::fromLatin1(outcome);
        c.Failed = failed;
        c.Changed = changed;
        return c;
    };
    TSummary summary;
    summary.Command = QStringLiteral("update");
    summary.Error = QStringLiteral("Download failed: x");
    EXPECT_EQ(summary.OutcomeLine(), QStringLiteral("Nothing changed: Download failed: x"));
    summary.Error.clear();
    // Copies are counted by outcome, and the noun appears only with the first count. The error had
    // to be cleared first, since it set the whole line above.
    summary.Copies << copy("replaced", false, true) << copy("up-to-date", false, false);
    EXPECT_EQ(summary.OutcomeLine(), QStringLiteral("Done: 1 copy replaced, 1 up to date"));
    // A failed copy is counted as "failed" whatever its outcome says, and the line now opens with
    // "Incomplete". The skipped place adds a count, without its path or reason.
    summary.Copies << copy("in-use", true, false);
    summary.Skipped << TSummary::TSkipped{QStringLiteral("/p"), QStringLiteral("denied")};
    EXPECT_EQ(summary.OutcomeLine(),
              QStringLiteral("Incomplete: 1 copy replaced, 1 up to date, 1 failed; 1 place could "
                             "not be searched"));
    TSummary restore;
    restore.Command = QStringLiteral("restore");
    restore.Copies << copy("restored", false, true) << copy("restored", false, true);
    EXPECT_EQ(restore.OutcomeLine(), QStringLiteral("Done: 2 copies restored"));
    restore.DryRun = true;
    EXPECT_EQ(restore.OutcomeLine(), QStringLiteral("Done: 2 copies would be restored"));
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
    EXPECT_EQ(summary.ExitStatus(), 1) << "nothing found changes nothing";
    summary.Copies << copy("replaced", false);
    EXPECT_EQ(summary.ExitStatus(), 0);
    summary.Copies << copy("copy-failed-restored", true);
    // One copy replaced and one failed gives 2, distinct from 1 for a run that found nothing.
    EXPECT_EQ(summary.ExitStatus(), 2);

    const QJsonObject json = QJsonDocument::fromJson(summary.Json()).object();
    EXPECT_EQ(json.value(QStringLiteral("exit_status")).toInt(), 2);
    // isNull() is false for a missing key, which reads as undefined, so these checks require the
    // key to be present with the value null.
    EXPECT_TRUE(json.value(QStringLiteral("package")).isNull());
    EXPECT_TRUE(json.value(QStringLiteral("error")).isNull());
    const QJsonArray copies = json.value(QStringLiteral("copies")).toArray();
    // Asserted because the elements are indexed below; they keep the order in which the copies
    // were added.
    ASSERT_EQ(copies.size(), 2);
    EXPECT_EQ(copies[1].toObject().value(QStringLiteral("outcome")).toString(),
              QStringLiteral("copy-failed-restored"));
    EXPECT_TRUE(copies[0].toObject().value(QStringLiteral("backup")).isNull());
}

} // namespace
