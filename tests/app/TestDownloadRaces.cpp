/*
 * Runs the window's download against a scripted server in another process and checks what is left
 * when a click or an odd server answer cuts across the transfer. The fixture sends the temporary
 * directory to a private folder, writes the package where the server can read it, and hands the
 * server's address to the window through the environment. Clicking the download button runs the
 * step to its end before click() returns, so the checks follow directly. Clicks during the
 * transfer come from a queued call or a timer, delivered while the step handles messages.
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

// The payload has to be larger than the 1 MiB at which the abort test stalls the server, and long
// enough to bring the progress events that the nested clicks wait for.
constexpr int kPayrollSize = 3 * 1024 * 1024;

// Built once and shared, so the bytes served and the bytes compared afterwards are the same. The
// 300 stub bytes put the archive behind a leading program part, as in a self-extracting file.
const QByteArray &Package()
{
    static const QByteArray package =
        ZipBuilder().Stub(QByteArray(300, 'S')).Add("PayrollSys.zip", Noise(kPayrollSize)).Build();
    return package;
}

class DownloadRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(files.isValid());
        // The temporary directory is redirected before the window is shown; PackagePath() relies
        // on the download landing there.
        tmpEnv.emplace(TempDirVariable, TempDirValue(temp.path()));
        userEnv.emplace(AccountVariable, "operator");
        form.show();
    }

    /// Starts the scripted server on the package with `scenario` and points the window at it.
    void Serve(const char *scenario, const QStringList &options = {})
    {
        const QString path = files.filePath(QStringLiteral("package.bin"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(Package()), Package().size());
        // Closing flushes QFile's buffer, so the server process finds the complete package when it
        // opens the path.
        file.close();
        // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore
        // wrap Serve in ASSERT_NO_FATAL_FAILURE, and SelectDrive likewise.
        ASSERT_TRUE(server.start(QString::fromLatin1(scenario),
                                 QStringList{QStringLiteral("--file"), path} + options))
            << server.errorString().toStdString();
        hostEnv.emplace("PAYROLL_UPDATE_HOST", server.hostAndPort());
    }

    /// Makes `dir` the drive that "2.2 Search" walks.
    void SelectDrive(const QString &dir)
    {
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
        int count = 0;
        for (const QString &line : Log())
            count += line.endsWith(QLatin1String(" downloaded")) ? 1 : 0;
        return count;
    }
    QByteArray Downloaded() const { return TempTree::Read(PackagePath()); }
    QString PackagePath() const
    {
        return QDir::toNativeSeparators(temp.filePath(QStringLiteral("zpayroll.exe")));
    }
    QPushButton *Button(const char *name) { return form.findChild<QPushButton *>(name); }
    // Counts the RETR commands the server received, which reveals a second transfer even when the
    // window's log shows one.
    int Retrievals(const ScriptedServerReport &report) const
    {
        return int(report.commands.filter(QRegularExpression(QStringLiteral("^RETR "))).size());
    }

    // Members are destroyed in reverse order: the window goes first, then the server, then the
    // environment settings, and the directories last, when nothing here uses them any more. Keep
    // the order when adding members.
    QTemporaryDir temp;
    QTemporaryDir files;
    std::optional<ScopedEnv> tmpEnv, userEnv, hostEnv;
    ScriptedServerProcess server;
    TestableForm form;
};

//----------------------------------------------------------------------------
// Clicks from inside the download's progress handler

struct NestedClick
{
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

// GoogleTest finds this overload by argument lookup and prints the row's name in failures instead
// of its raw bytes.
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
    // Two directories come from each round, so 2000 rounds give the search 4000 to walk; with 0
    // the tree holds the one file.
    for (int i = 0; i < row.directories; ++i)
        tree.Dir(QStringLiteral("d%1/e").arg(i));
    ASSERT_NO_FATAL_FAILURE(SelectDrive(tree.Root()));
    ASSERT_NO_FATAL_FAILURE(
        Serve("complete",
              QString::fromLatin1(row.serverOptions).split(QLatin1Char(' '), Qt::SkipEmptyParts)));

    // The click is posted just before the window's handler runs, so the
    // handler's own message handling delivers it.
    const TFtpProgress64 windowProgress = form.FtpClient->OnProgress64;
    // The window's own handler is kept and called from the wrapper below. Without that call no
    // messages would be handled during the event and the queued click would not arrive inside the
    // transfer.
    ASSERT_TRUE(windowProgress);
    int calls = 0;
    bool clicked = false;
    bool abortEnabledAfter = false;
    form.FtpClient->OnProgress64 = [&](TCustomFtpCli *sender, qint64 count, bool &abort) {
        // The comparison is for equality, so the click is posted once, however many progress
        // events follow. Its captured references stay valid because the outer click() returns
        // after the step has ended.
        if (++calls == row.atProgress)
            QMetaObject::invokeMethod(
                &form,
                [&] {
                    clicked = true;
                    Button(row.button)->click();
                    // Read as soon as the nested step returns, while the outer transfer is still
                    // on the stack: a nested step that tidies up the buttons on its way out would
                    // show here.
                    abortEnabledAfter = Button("Abort")->isEnabled();
                },
                Qt::QueuedConnection);
        windowProgress(sender, count, abort);
    };
    Button("ButtonDownload")->click();

    // A transfer with fewer progress events than atProgress would never take the click, and the
    // checks below would then prove nothing.
    ASSERT_TRUE(clicked) << "the download ended before the click\n" << LogText();
    EXPECT_TRUE(abortEnabledAfter) << "Abort was disabled while the download still runs";
    // Holds for the nested download click too: the second click must add neither a "downloaded"
    // line nor, as the server's report shows, a connection or a RETR.
    EXPECT_EQ(Downloads(), 1) << LogText();
    EXPECT_TRUE(Downloaded() == Package())
        << "the package holds " << Downloaded().size() << " of " << Package().size() << " bytes";
    EXPECT_EQ(form.localfilename, PackagePath());
    EXPECT_FALSE(Button("Abort")->isEnabled());

    const ScriptedServerReport report = server.report();
    ASSERT_TRUE(report.valid) << server.diagnostics().toStdString();
    EXPECT_EQ(report.connections, 1) << "a second download connected";
    EXPECT_EQ(Retrievals(report), 1) << report.commands.join(QLatin1String(" | ")).toStdString();
}

// In the paced rows 3 MiB in chunks of 32768 bytes is at least 96 chunks, so the eighth progress
// event comes early in the transfer. The row with 2000 directories makes the search itself long
// instead.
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
    constexpr qint64 stallAt = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(
        Serve("complete",
              {QStringLiteral("--chunk"), QStringLiteral("65536"), QStringLiteral("--stall-at"),
               QString::number(stallAt), QStringLiteral("--stall-ms"), QStringLiteral("10000")}));
    QElapsedTimer sinceAbort;
    QTimer clicker;
    // The timer fires while the download's click() is still handling messages. It waits until the
    // bytes before the stall have arrived, and sinceAbort doubles as the mark that the click was
    // made, so Abort is clicked once.
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (!sinceAbort.isValid() && form.FtpClient->ByteCount() >= stallAt &&
            Button("Abort")->isEnabled()) {
            Button("Abort")->click();
            sinceAbort.start();
        }
    });
    clicker.start(10);
    Button("ButtonDownload")->click();
    clicker.stop();

    // An invalid timer means Abort was never clicked, and elapsed() would then have no meaning.
    ASSERT_TRUE(sinceAbort.isValid()) << "the transfer never reached the stall\n" << LogText();
    // Hang guard: the server stays silent for 10 s after the click.
    EXPECT_LT(sinceAbort.elapsed(), 3000) << "the step waited for the stalled server";
    EXPECT_EQ(Downloads(), 0) << LogText();
    EXPECT_TRUE(form.localfilename.isEmpty());
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
    EXPECT_FALSE(Logged(QStringLiteral("Extracted ")));
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

//----------------------------------------------------------------------------
// What the step counts as a download

struct Outcome
{
    const char *name;
    const char *scenario;
    // Whether the step must log the package as downloaded and keep its path in localfilename.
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
    // Starting from 0 makes the 100 checked below the work of this download.
    form.findChild<QProgressBar *>("ProgressBar1")->setValue(0);
    Button("ButtonDownload")->click();

    if (row.counted) {
        EXPECT_EQ(Downloads(), 1) << LogText();
        EXPECT_TRUE(Downloaded() == Package());
        EXPECT_EQ(form.localfilename, PackagePath());
        EXPECT_EQ(form.findChild<QProgressBar *>("ProgressBar1")->value(), 100);
    } else {
        // The data may have arrived, yet a size that disagrees with the announcement must leave no
        // file name, no extraction and no enabled extract button.
        EXPECT_EQ(Downloads(), 0) << LogText();
        EXPECT_TRUE(form.localfilename.isEmpty());
        EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
        EXPECT_FALSE(Logged(QStringLiteral("Extracted ")));
    }
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

// The first two rows differ in whether the server's final reply comes after or before the data
// connection closes; both orders count. The last two announce a size that is too large, or zero
// although data follow.
INSTANTIATE_TEST_SUITE_P(
    Servers, DownloadOutcomeTest,
    ::testing::Values(Outcome{"DoneAfterDataClose", "complete", true},
                      Outcome{"DoneBeforeDataClose", "done-before-close", true},
                      Outcome{"SizeAnnouncesMoreThanSent", "size-long", false},
                      Outcome{"SizeAnnouncesZeroButDataCome", "size-zero", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
