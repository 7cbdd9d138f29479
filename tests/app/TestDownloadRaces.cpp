/*
 * Runs the window's download step against a scripted server and interrupts it with clicks that
 * land while the step is still on the call stack. A test writes and serves one package, hooks the
 * client's progress event or starts a timer to place its click, then clicks the button that starts
 * the outer step. That click returns when the step has ended, because the step handles messages
 * itself, so the checks can follow directly. They read the log, the package file, the buttons, the
 * bar and, in places, the server's own report. The server has to be running and the hook or timer
 * in place before the outer click.
 */
#include "NoiseBytes.h"
#include "ScopedEnv.h"
#include "ScriptedServerProcess.h"
#include "TempTree.h"
#include "TestableForm.h"
#include "ZipBuilder.h"

#include "app/DriveComboBox.h"
#include "ftp/FtpCli.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

// The window's download step against the scripted server in its own process,
// with clicks that arrive while the transfer runs.

namespace {

// This is 3145728 bytes, or 96 chunks of the 32768 bytes used by the slow scenarios, so a click at
// the 8th or 20th progress event is meant to fall well inside the transfer. It must also stay
// above the 1 MiB at which the stall test stops the data.
constexpr int kPayrollSize = 3 * 1024 * 1024;

const QByteArray &Package()
{
    // Built on the first call and then shared by the tests of this process, so the bytes served
    // and the bytes compared with the download come from the same object.
    static const QByteArray package =
        ZipBuilder().Stub(QByteArray(300, 'S')).Add("PayrollSys.zip", Noise(kPayrollSize)).Build();
    return package;
}

// Common ground of the tests: a served package, a window and readers for its log and files.
// Members are destroyed in reverse order of declaration, so the window goes first, then the
// server, then the environment settings, and the two directories last, when nothing here uses them
// any more.
class DownloadRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // without its directories.
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(files.isValid());
        tmpEnv.emplace(TempDirVariable, TempDirValue(temp.path()));
        userEnv.emplace(AccountVariable, "operator");
        form.show();
    }

    /// Starts the scripted server on the package with `scenario` and points the window at it.
    void Serve(const char *scenario, const QStringList &options = {})
    {
        // The served file lies in a directory of its own, apart from the one the download writes
        // to, so the package found there can only have come through the transfer.
        const QString path = files.filePath(QStringLiteral("package.bin"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(Package()), Package().size());
        // Closed before the server starts: QFile buffers writes, and another process reading the
        // path could otherwise see a short file.
        file.close();
        ASSERT_TRUE(server.start(QString::fromLatin1(scenario),
                                 QStringList{QStringLiteral("--file"), path} + options))
            << server.errorString().toStdString();
        // The address is known only once the server has started. The window was built and shown
        // before this, so the tests depend on the host being looked up when the download step
        // runs, not at construction.
        hostEnv.emplace("PAYROLL_UPDATE_HOST", server.hostAndPort());
    }

    /// Makes `dir` the drive that "2.2 Search" walks.
    void SelectDrive(const QString &dir)
    {
        // The directory has to be in the box's list before it can be selected, and the selection
        // is asserted so that a search cannot quietly walk some other drive.
        auto *drives = form.findChild<TDriveComboBox *>("DriveComboBox1");
        drives->addItem(dir);
        ASSERT_TRUE(drives->SetDrive(dir));
    }

    QStringList Log() const { return form.LogLines(); }
    std::string LogText() const { return Log().join(QLatin1Char('\n')).toStdString(); }
    bool Logged(const QString &prefix) const
    {
        for (const QString &line : Log())
            if (line.startsWith(prefix))
                return true;
        return false;
    }
    /// Number of "... downloaded" lines in the log.
    int Downloads() const
    {
        // The suffix is matched, with its leading space, whatever name the line begins with. Zero
        // therefore means that no download was reported complete, and two would show that a nested
        // click had run a second one.
        int count = 0;
        for (const QString &line : Log())
            count += line.endsWith(QLatin1String(" downloaded")) ? 1 : 0;
        return count;
    }
    QByteArray Downloaded() const { return TempTree::Read(PackagePath()); }
    QString PackagePath() const
    {
        // Native separators, because the tests compare this text with the path the window stores
        // in localfilename.
        return QDir::toNativeSeparators(temp.filePath(QStringLiteral("zpayroll.exe")));
    }
    QPushButton *Button(const char *name) { return form.findChild<QPushButton *>(name); }
    QProgressBar *Bar() { return form.findChild<QProgressBar *>("ProgressBar1"); }
    /// The log's lines that begin with `prefix`, in order.
    QStringList LinesStarting(const QString &prefix) const
    {
        QStringList lines;
        for (const QString &line : Log())
            if (line.startsWith(prefix))
                lines << line;
        return lines;
    }
    /// The line of a download aborted at `received` bytes of the package.
    static QString AbortedAt(qint64 received)
    {
        // Both counts are divided as integers by 1000, not 1024: 1048576 bytes received give
        // "1048".
        return QStringLiteral("Download aborted at %1 of %2 kbytes")
            .arg(received / 1000)
            .arg(Package().size() / 1000);
    }
    int Retrievals(const ScriptedServerReport &report) const
    {
        // The pattern is anchored and ends in a space, so it counts the retrieve commands
        // themselves and not other commands that merely contain the word.
        return int(report.commands.filter(QRegularExpression(QStringLiteral("^RETR "))).size());
    }

    QTemporaryDir temp;
    QTemporaryDir files;
    // Optional, so that each setting can be made once its value is known: two in SetUp, the host
    // only after the server has a port.
    std::optional<ScopedEnv> tmpEnv, userEnv, hostEnv;
    ScriptedServerProcess server;
    TestableForm form;
};

//----------------------------------------------------------------------------
// Clicks from inside the download's progress handler

struct NestedClick
{
    // Also becomes the last part of the test's name, where the framework accepts only letters,
    // digits and underscores and wants no duplicates.
    const char *name;
    /// The button clicked while the download runs.
    const char *button;
    /// Options of the scripted server: how fast the package comes.
    const char *serverOptions;
    /// The progress event whose message handling takes the click.
    int atProgress;
    /// Directories in the drive the search walks: a long search spans the
    /// end of the transfer.
    int directories;
};

// Found by the test framework when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const NestedClick &row, std::ostream *os)
{
    *os << row.name;
}

class NestedClickTest : public DownloadRaceTest, public ::testing::WithParamInterface<NestedClick>
{
};

// The progress handler handles messages, so a click can run a whole step
// while the transfer's data handler is on the stack.
TEST_P(NestedClickTest, RunningDownloadCompletes)
{
    const NestedClick &row = GetParam();
    TempTree tree;
    tree.File(QStringLiteral("srv/PayrollSys.zip"));
    for (int i = 0; i < row.directories; ++i)
        tree.Dir(QStringLiteral("d%1/e").arg(i));
    // An ASSERT inside a helper returns from the helper alone. This wrapper ends the test as well,
    // so it does not go on with a drive or server that was not set up.
    ASSERT_NO_FATAL_FAILURE(SelectDrive(tree.Root()));
    // The options are split at spaces: "--chunk 32768 --pause 20" becomes four arguments, while an
    // empty string becomes none because empty parts are skipped.
    ASSERT_NO_FATAL_FAILURE(
        Serve("complete",
              QString::fromLatin1(row.serverOptions).split(QLatin1Char(' '), Qt::SkipEmptyParts)));

    // The click is posted just before the window's handler runs, so the
    // handler's own message handling delivers it.
    const TFtpProgress64 windowProgress = form.FtpClient->OnProgress64;
    // The wrapper below calls this handler on every event, and calling an empty std::function
    // would throw.
    ASSERT_TRUE(windowProgress);
    int calls = 0;
    bool clicked = false;
    bool abortEnabledAfter = false;
    // The wrapper holds references to local variables, so it may run only while this function
    // does. The transfer it watches starts and ends within the click further down.
    form.FtpClient->OnProgress64 = [&](TCustomFtpCli *sender, qint64 count, bool &abort) {
        // Equality, not "at least", so the click is posted once. It is queued rather than called,
        // which makes it run inside the window's message handling instead of ahead of the window's
        // handler.
        if (++calls == row.atProgress)
            QMetaObject::invokeMethod(
                &form,
                [&] {
                    clicked = true;
                    Button(row.button)->click();
                    // Read as soon as the inner click returns, with the outer download still on
                    // the stack: an inner step that ends must leave Abort usable for the outer
                    // one.
                    abortEnabledAfter = Button("Abort")->isEnabled();
                },
                Qt::QueuedConnection);
        windowProgress(sender, count, abort);
    };
    Button("ButtonDownload")->click();

    // Had the click never come, the checks below would pass for an ordinary download and show
    // nothing about nesting.
    ASSERT_TRUE(clicked) << "the download ended before the click\n" << LogText();
    EXPECT_TRUE(abortEnabledAfter) << "Abort was disabled while the download still runs";
    EXPECT_EQ(Downloads(), 1) << LogText();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
    // binary data.
    EXPECT_TRUE(Downloaded() == Package())
        << "the package holds " << Downloaded().size() << " of " << Package().size() << " bytes";
    EXPECT_EQ(form.localfilename, PackagePath());
    EXPECT_FALSE(Button("Abort")->isEnabled());

    // The server's record shows what the window's log cannot: whether the nested click opened
    // another connection or asked for the file again.
    const ScriptedServerReport report = server.report();
    ASSERT_TRUE(report.valid) << server.diagnostics().toStdString();
    EXPECT_EQ(report.connections, 1) << "a second download connected";
    EXPECT_EQ(Retrievals(report), 1) << report.commands.join(QLatin1String(" | ")).toStdString();
}

// Rows one and three slow the server and click at event 8, in the middle of the data. Row two runs
// at full speed, clicks at event 3 and gives the search 2000 directory pairs, so that the transfer
// ends while the search is still walking.
INSTANTIATE_TEST_SUITE_P(Clicks, NestedClickTest,
                         ::testing::Values(NestedClick{"SearchWhileDataFlows", "ButtonSearch",
                                                       "--chunk 32768 --pause 20", 8, 0},
                                           NestedClick{"SearchWhileTheTransferEnds", "ButtonSearch",
                                                       "", 3, 2000},
                                           NestedClick{"DownloadWhileDataFlows", "ButtonDownload",
                                                       "--chunk 32768 --pause 20", 8, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------
// Abort while the server sends nothing

TEST_F(DownloadRaceTest, AbortDuringAStallEndsTheStep)
{
    // Exactly 16 chunks of 65536 bytes, so the count at the stall falls on a chunk boundary and
    // the abort line can be checked against a fixed number, 1048 kbytes.
    constexpr qint64 stallAt = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(
        Serve("complete",
              {QStringLiteral("--chunk"), QStringLiteral("65536"), QStringLiteral("--stall-at"),
               QString::number(stallAt), QStringLiteral("--stall-ms"), QStringLiteral("10000")}));
    // Stays invalid until started, and so also serves as the mark that Abort has been clicked.
    QElapsedTimer sinceAbort;
    QTimer clicker;
    // A timer places this click because a silent server causes no further progress events to hook.
    // It fires from the message handling the step does while it waits.
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        // Clicks once, and not before all the bytes ahead of the stall have been counted; an
        // earlier click would stop at a smaller number.
        if (!sinceAbort.isValid() && form.FtpClient->ByteCount() >= stallAt &&
            Button("Abort")->isEnabled()) {
            Button("Abort")->click();
            sinceAbort.start();
        }
    });
    clicker.start(10);
    Button("ButtonDownload")->click();
    clicker.stop();

    ASSERT_TRUE(sinceAbort.isValid()) << "the transfer never reached the stall\n" << LogText();
    // Hang guard: the server stays silent for 10 s after the click.
    EXPECT_LT(sinceAbort.elapsed(), 3000) << "the step waited for the stalled server";
    EXPECT_EQ(Downloads(), 0) << LogText();
    // Nothing came after the stall: the line names the count it stopped at.
    EXPECT_EQ(Log().value(Log().size() - 1), AbortedAt(stallAt)) << LogText();
    // From here on the window must look as if nothing had been downloaded: empty bar, no stored
    // file name, no extraction offered or run.
    EXPECT_EQ(Bar()->value(), 0);
    EXPECT_TRUE(form.localfilename.isEmpty());
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
    EXPECT_FALSE(Logged(QStringLiteral("Extracted ")));
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

//----------------------------------------------------------------------------
// Abort's own line

// Abort while the data flow: the step's last line says how far it got, of how much, the
// label keeps that count, and the bar goes back to empty instead of standing part-way.
TEST_F(DownloadRaceTest, AbortDuringTheTransferSaysWhereItStopped)
{
    ASSERT_NO_FATAL_FAILURE(Serve("complete", {QStringLiteral("--chunk"), QStringLiteral("32768"),
                                               QStringLiteral("--pause"), QStringLiteral("20")}));
    const TFtpProgress64 windowProgress = form.FtpClient->OnProgress64;
    int calls = 0;
    int barBefore = -1;
    form.FtpClient->OnProgress64 = [&](TCustomFtpCli *sender, qint64 count, bool &abort) {
        if (++calls == 20)
            QMetaObject::invokeMethod(
                &form,
                [&] {
                    // Taken before the click, since the abort sets the bar back to 0 and would
                    // hide how far it had moved.
                    barBefore = Bar()->value();
                    Button("Abort")->click();
                },
                Qt::QueuedConnection);
        windowProgress(sender, count, abort);
    };
    // Starts the bar from a known value, so that a value above 0 at the abort must come from this
    // transfer.
    Bar()->setValue(0);
    Button("ButtonDownload")->click();

    // Fewer than 20 events would mean that the abort was never posted.
    ASSERT_GE(calls, 20) << LogText();
    EXPECT_EQ(Downloads(), 0) << LogText();
    const QStringList aborted = LinesStarting(QStringLiteral("Download aborted at "));
    ASSERT_EQ(aborted.size(), 1) << LogText();
    EXPECT_EQ(Log().value(Log().size() - 1), aborted[0]) << "the step's own lines come first";
    // Fields count from 0 between spaces: in "Download aborted at 655 of 3146 kbytes" field 3 is
    // "655". The exact count depends on timing, so it is read from the line and then checked for
    // range.
    const qint64 kbytes = aborted[0].section(QLatin1Char(' '), 3, 3).toLongLong();
    EXPECT_GT(kbytes, 0) << qPrintable(aborted[0]);
    EXPECT_LT(kbytes, Package().size() / 1000) << qPrintable(aborted[0]);
    // Multiplying by 1000 cancels the division in AbortedAt, so the whole line is rebuilt from the
    // count, which checks the total and the wording too.
    EXPECT_EQ(aborted[0], AbortedAt(kbytes * 1000));
    EXPECT_EQ(form.findChild<QLabel *>("LabelDownload")->text(),
              QStringLiteral("%1 kbytes").arg(kbytes));
    EXPECT_GT(barBefore, 0) << "the bar had not moved before the abort";
    EXPECT_EQ(Bar()->value(), 0);
    EXPECT_TRUE(form.localfilename.isEmpty());
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
    EXPECT_TRUE(Button("ButtonDownload")->isEnabled());
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

// Abort while a reply is awaited, before the server has said how big the package is.
TEST_F(DownloadRaceTest, AbortBeforeTheSizeIsKnownSaysTheCountAlone)
{
    ASSERT_NO_FATAL_FAILURE(Serve("silent-CWD"));
    QTimer clicker;
    bool clicked = false;
    // The logged command is the sign that the step has reached the wait for this reply. The flag
    // keeps later ticks, 10 ms apart, from clicking again.
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (!clicked && Logged(QStringLiteral("Command CWD"))) {
            clicked = true;
            Button("Abort")->click();
        }
    });
    clicker.start(10);
    Button("ButtonDownload")->click();
    clicker.stop();

    ASSERT_TRUE(clicked) << LogText();
    // With no size known the line has no "of" part, and nothing has been received, so the count is
    // 0.
    EXPECT_EQ(Log().value(Log().size() - 1), QStringLiteral("Download aborted at 0 kbytes"))
        << LogText();
    EXPECT_EQ(Downloads(), 0);
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

// A step clicked while the download pumps messages runs inside it; Abort then stops both,
// and each says so in its own line, the inner one first.
enum class Inner { Search, Replace };

// One inner step and the line that it must log when the abort reaches it.
struct NestedAbort
{
    const char *name;
    Inner inner;
    /// The last line of the inner step (a prefix when it ends in a space).
    const char *innerLine;
};

void PrintTo(const NestedAbort &row, std::ostream *os)
{
    *os << row.name;
}

class NestedAbortTest : public DownloadRaceTest, public ::testing::WithParamInterface<NestedAbort>
{
};

TEST_P(NestedAbortTest, BothStepsSayTheyWereAborted)
{
    const NestedAbort &row = GetParam();
    TempTree tree;
    // The two copies differ in content, so the checks at the end can tell which of them was
    // replaced.
    const QString first = tree.File(QStringLiteral("a/PayrollSys.zip"), "old a");
    const QString second = tree.File(QStringLiteral("b/PayrollSys.zip"), "old b");
    // Gives the search enough to walk that it still has work left when the abort arrives.
    for (int i = 0; i < 50; ++i)
        tree.Dir(QStringLiteral("d%1/e").arg(i));
    ASSERT_NO_FATAL_FAILURE(SelectDrive(tree.Root()));
    // An earlier extraction and search: "2.3 Replace" is usable on two copies.
    form.localsysfile = tree.File(QStringLiteral("tmp/PayrollSys.zip"), "new");
    for (const QString &path : {first, second}) {
        // Passing the list box to the constructor adds the item and gives the list ownership of
        // it, so nothing is deleted here.
        auto *item = new QListWidgetItem(path, form.filelistbox);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    // Enabled by hand because no search has run in this window, and Qt ignores click() on a
    // disabled button.
    Button("ButtonReplace")->setEnabled(true);
    ASSERT_NO_FATAL_FAILURE(Serve("complete", {QStringLiteral("--chunk"), QStringLiteral("32768"),
                                               QStringLiteral("--pause"), QStringLiteral("20")}));

    const TFtpProgress64 windowProgress = form.FtpClient->OnProgress64;
    int calls = 0;
    bool innerRan = false;
    form.FtpClient->OnProgress64 = [&](TCustomFtpCli *sender, qint64 count, bool &abort) {
        if (++calls == 8)
            QMetaObject::invokeMethod(
                &form,
                [&] {
                    innerRan = true;
                    // Abort comes at the inner step's first message handling.
                    QMetaObject::invokeMethod(
                        &form, [&] { Button("Abort")->click(); }, Qt::QueuedConnection);
                    // Clicked directly, while the abort above is merely queued: the inner step is
                    // therefore already running when its message handling delivers the abort.
                    Button(row.inner == Inner::Search ? "ButtonSearch" : "ButtonReplace")->click();
                },
                Qt::QueuedConnection);
        windowProgress(sender, count, abort);
    };
    Button("ButtonDownload")->click();

    ASSERT_TRUE(innerRan) << LogText();
    EXPECT_EQ(Downloads(), 0) << LogText();
    const QStringList log = Log();
    const QString innerLine = QString::fromLatin1(row.innerLine);
    qsizetype inner = -1;
    // An expected line that ends in a space is matched as a prefix, any other in full. The last
    // match is kept, and -1 remains when there is none.
    for (qsizetype i = 0; i < log.size(); ++i)
        if (innerLine.endsWith(QLatin1Char(' ')) ? log[i].startsWith(innerLine)
                                                 : log[i] == innerLine)
            inner = i;
    ASSERT_GE(inner, 0) << LogText();
    EXPECT_TRUE(log.value(log.size() - 1).startsWith(QStringLiteral("Download aborted at ")))
        << LogText();
    // The inner step has to unwind before the download can finish, so its line comes before the
    // download's last one.
    EXPECT_LT(inner, log.size() - 1);
    EXPECT_FALSE(Button("Abort")->isEnabled());
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
    // An aborted search leaves the buttons as they were; so does the replace.
    EXPECT_TRUE(Button("ButtonReplace")->isEnabled());
    EXPECT_TRUE(Button("ButtonSearch")->isEnabled());
    EXPECT_TRUE(Button("ButtonDownload")->isEnabled());
    // The replacement stops between copies, never inside one: the first holds the new bytes, the
    // second its old ones, which agrees with "1 of 2" in the log line.
    if (row.inner == Inner::Replace) {
        EXPECT_EQ(TempTree::Read(first), QByteArray("new"));
        EXPECT_EQ(TempTree::Read(second), QByteArray("old b"));
    }
}

// The search row gives only a prefix, as the number found depends on timing. The replace row can
// give its full line because the abort arrives after the first of exactly two copies.
INSTANTIATE_TEST_SUITE_P(Steps, NestedAbortTest,
                         ::testing::Values(NestedAbort{"SearchInsideTheDownload", Inner::Search,
                                                       "Search aborted: "},
                                           NestedAbort{"ReplaceInsideTheDownload", Inner::Replace,
                                                       "Replace aborted: 1 of 2 copies replaced"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A download clicked while the search pumps messages, and aborted: the download's line,
// then the search's, which keeps what it had found.
TEST_F(DownloadRaceTest, DownloadInsideTheSearchAbortedSaysBoth)
{
    TempTree tree;
    // Together with the 50 in the loop this makes 51 copies, the number a search that was not cut
    // short would list.
    tree.File(QStringLiteral("PayrollSys.zip"));
    for (int i = 0; i < 50; ++i)
        tree.File(QStringLiteral("d%1/e/PayrollSys.zip").arg(i));
    ASSERT_NO_FATAL_FAILURE(SelectDrive(tree.Root()));
    ASSERT_NO_FATAL_FAILURE(Serve("complete", {QStringLiteral("--chunk"), QStringLiteral("32768"),
                                               QStringLiteral("--pause"), QStringLiteral("20")}));
    const TFtpProgress64 windowProgress = form.FtpClient->OnProgress64;
    int calls = 0;
    form.FtpClient->OnProgress64 = [&](TCustomFtpCli *sender, qint64 count, bool &abort) {
        if (++calls == 8)
            QMetaObject::invokeMethod(
                &form, [&] { Button("Abort")->click(); }, Qt::QueuedConnection);
        windowProgress(sender, count, abort);
    };
    // Queued ahead of the search, so the search's own message handling starts the download. Here
    // the search is the outer step and the download the inner one, the reverse of the test above.
    QMetaObject::invokeMethod(
        &form, [&] { Button("ButtonDownload")->click(); }, Qt::QueuedConnection);
    Button("ButtonSearch")->click();

    ASSERT_GE(calls, 8) << LogText();
    const QStringList log = Log();
    const QStringList downloadLines = LinesStarting(QStringLiteral("Download aborted at "));
    ASSERT_EQ(downloadLines.size(), 1) << LogText();
    const QString last = log.value(log.size() - 1);
    // The number found varies from run to run, so the expected line is built from the list itself.
    // One entry gives "1 copy found so far", seven give "7 copies found so far".
    const int found = form.filelistbox->count();
    EXPECT_GE(found, 1);
    // Fewer than 51 proves that the one Abort click, made during the download, also ended the
    // search around it.
    EXPECT_LT(found, 51);
    EXPECT_EQ(last, QStringLiteral("Search aborted: %1 %2 found so far; the list may be incomplete")
                        .arg(found)
                        .arg(found == 1 ? QStringLiteral("copy") : QStringLiteral("copies")))
        << LogText();
    EXPECT_LT(log.indexOf(downloadLines[0]), log.size() - 1);
    EXPECT_FALSE(log.contains(QStringLiteral("done")));
    EXPECT_EQ(Downloads(), 0);
    EXPECT_FALSE(Button("Abort")->isEnabled());
    // The list holds copies, yet the button stays disabled as it was before, because the aborted
    // search does not enable it.
    EXPECT_FALSE(Button("ButtonReplace")->isEnabled());
}

//----------------------------------------------------------------------------
// What the step counts as a download

struct Outcome
{
    const char *name;
    const char *scenario;
    // Whether the step must report the package as downloaded.
    bool counted;
};

void PrintTo(const Outcome &row, std::ostream *os)
{
    *os << row.name;
}

class DownloadOutcomeTest : public DownloadRaceTest, public ::testing::WithParamInterface<Outcome>
{
};

TEST_P(DownloadOutcomeTest, CountedOnlyWhenComplete)
{
    const Outcome &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Serve(row.scenario));
    // Cleared first, so that the 100 checked for a complete download is the work of this run.
    form.findChild<QProgressBar *>("ProgressBar1")->setValue(0);
    Button("ButtonDownload")->click();

    if (row.counted) {
        EXPECT_EQ(Downloads(), 1) << LogText();
        EXPECT_TRUE(Downloaded() == Package());
        EXPECT_EQ(form.localfilename, PackagePath());
        EXPECT_EQ(form.findChild<QProgressBar *>("ProgressBar1")->value(), 100);
    } else {
        // Bytes may have arrived in these cases, but the step must not report them, keep the file
        // name or go on to extraction.
        EXPECT_EQ(Downloads(), 0) << LogText();
        EXPECT_TRUE(form.localfilename.isEmpty());
        EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
        EXPECT_FALSE(Logged(QStringLiteral("Extracted ")));
    }
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

// The first two rows differ in whether the server's completion reply comes after or before the
// data connection closes, and both count. In the last two the announced size disagrees with the
// bytes sent, once too large and once zero, and neither counts.
INSTANTIATE_TEST_SUITE_P(
    Servers, DownloadOutcomeTest,
    ::testing::Values(Outcome{"DoneAfterDataClose", "complete", true},
                      Outcome{"DoneBeforeDataClose", "done-before-close", true},
                      Outcome{"SizeAnnouncesMoreThanSent", "size-long", false},
                      Outcome{"SizeAnnouncesZeroButDataCome", "size-zero", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
