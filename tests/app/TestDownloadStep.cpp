#include "FakeFtpServer.h"
#include "NoiseBytes.h"
#include "ScopedEnv.h"
#include "ScopedMachineSettings.h"
#include "SystemHelpers.h"
#include "TestableForm.h"
#include "VsftpdServer.h"
#include "WaitUntil.h"
#include "ZipBuilder.h"

#include "app/PayrollDownloaderForm.h"
#include "files/UpdateLock.h"
#include "ftp/FtpCli.h"
#include "update/Platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

// The readme stands before the payload, so extraction has to pick PayrollSys.zip by name and not
// take the first member. The stub shifts the archive away from the start of the file.
QByteArray Package(const QByteArray &payroll)
{
    return ZipBuilder()
        .Stub(QByteArray(300, 'S'))
        .Add("readme.txt", "update notes")
        .Add("PayrollSys.zip", payroll)
        .Build();
}

class DownloadStepTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        tmpEnv.emplace(TempDirVariable, TempDirValue(temp.path()));
        // This account name is what the step sends as the FTP password, so the tests can look for
        // "operator" in the server's commands and in the log.
        userEnv.emplace(AccountVariable, "operator");
        form.show();
    }

    void PointAt(const QString &host, quint16 port)
    {
        // emplace drops the previous setting before making the new one, so a test may call this
        // again to send the next download elsewhere.
        hostEnv.emplace("PAYROLL_UPDATE_HOST",
                        QStringLiteral("%1:%2").arg(host).arg(port).toUtf8());
    }

    QStringList Log() const { return form.LogLines(); }

    /// Index of the first log line at or after `from` that starts with `prefix`, or -1.
    int Find(const QString &prefix, int from = 0) const
    {
        const QStringList lines = Log();
        // A negative start gives -1 at once, so in a chain of searches one missing line makes all
        // later results -1 too. Without this the loop would begin at a negative index.
        if (from < 0)
            return -1;
        for (int i = from; i < lines.size(); ++i)
            if (lines[i].startsWith(prefix))
                return i;
        return -1;
    }

    /// Number of "... downloaded" lines in the log.
    int Downloads() const
    {
        int count = 0;
        for (const QString &line : Log())
            count += line.endsWith(QLatin1String(" downloaded")) ? 1 : 0;
        return count;
    }

    // Native separators match the form in which the window logs the path and stores it in
    // localfilename; on Windows the Qt form with slashes would not compare equal.
    QString PackagePath() const
    {
        return QDir::toNativeSeparators(temp.filePath(QStringLiteral("zpayroll.exe")));
    }
    QPushButton *Button(const char *name) { return form.findChild<QPushButton *>(name); }
    QLabel *DownloadLabel() { return form.findChild<QLabel *>("LabelDownload"); }
    QProgressBar *Bar() { return form.findChild<QProgressBar *>("ProgressBar1"); }

    // Destruction runs backwards: the window goes before the environment settings, and the
    // directory goes last.
    QTemporaryDir temp;
    std::optional<ScopedEnv> tmpEnv, userEnv, hostEnv;
    TestableForm form;
};

//----------------------------------------------------------------------------
// Against the real FTP server

TEST_F(DownloadStepTest, CompletedDownloadExtractsAndKeepsTheSession)
{
    VsftpdServer server;
    const QByteArray payroll = QByteArray(200000, 'P');
    ASSERT_TRUE(server.addFile(QStringLiteral("Pub/windows/Release/autoupdate/zpayroll.exe"),
                               Package(payroll)));
    VSFTPD_START_OR_SKIP(server);
    PointAt(server.host(), server.port());

    Button("ButtonDownload")->click();

    // Every search starts at the line found by the one before, which checks the order of the
    // dialogue and not just the presence of its lines. Extra lines in between do no harm.
    const int connecting = Find(QStringLiteral("Connecting to 127.0.0.1"));
    const int greeting = Find(QStringLiteral("FTP < 220"), connecting);
    const int connectNotice = Find(QStringLiteral("FTP connect 0"), greeting);
    const int user = Find(QStringLiteral("Command USER anonymous"), connectNotice);
    const int connected = Find(QStringLiteral("Connected 127.0.0.1"), user);
    const int cwd = Find(QStringLiteral("Command CWD /Pub/windows/Release/autoupdate/"), connected);
    const int type = Find(QStringLiteral("Command TYPE I"), cwd);
    const int size = Find(QStringLiteral("Command SIZE zpayroll.exe"), type);
    const int retr = Find(QStringLiteral("Command RETR zpayroll.exe"), size);
    const int stats = Find(QStringLiteral("FTP ! "), retr);
    const int downloaded = Find(PackagePath() + QStringLiteral(" downloaded"), stats);
    const int extracted =
        Find(QStringLiteral("Extracted ") +
                 QDir::toNativeSeparators(temp.filePath(QStringLiteral("PayrollSys.zip"))),
             downloaded);
    // The whole log is printed with a failure, since the first -1 in the chain tells which line
    // was missing or out of order.
    for (int index : {connecting, greeting, connectNotice, user, connected, cwd, type, size, retr,
                      stats, downloaded, extracted})
        EXPECT_GE(index, 0) << Log().join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(DownloadLabel()->text(), QStringLiteral("Download Complete"));
    EXPECT_EQ(Bar()->value(), 100);
    EXPECT_EQ(form.localfilename, PackagePath());
    EXPECT_EQ(form.localsysfile,
              QDir::toNativeSeparators(temp.filePath(QStringLiteral("PayrollSys.zip"))));
    // The content is compared as well as the path, so a file that was created but cut short or
    // filled from another member would fail.
    QFile extractedFile(form.localsysfile);
    ASSERT_TRUE(extractedFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(extractedFile.readAll(), payroll);
    EXPECT_FALSE(Button("Abort")->isEnabled());
    // The session outlives the finished step; the second download below depends on it.
    EXPECT_TRUE(form.FtpClient->Connected());

    // A second download goes on over the session the first one kept.
    Button("ButtonDownload")->click();
    // The client's complaint about being connected already is expected here and must not stop the
    // step.
    EXPECT_NE(Find(QStringLiteral("FTP Error FTP component already connected")), -1);
    EXPECT_EQ(Downloads(), 2);
    // Both downloads are in the log by now, so a single connect notice proves that the second one
    // opened no new session.
    EXPECT_EQ(Log().filter(QStringLiteral("FTP connect 0")).size(), 1);
    EXPECT_EQ(form.localfilename, PackagePath());
}

//----------------------------------------------------------------------------
// Against the scripted server

class FakeDownloadTest : public DownloadStepTest
{
protected:
    // GoogleTest calls just the most derived SetUp, so the base one is called by hand. It comes
    // first because it prepares the directory and the window.
    void SetUp() override
    {
        DownloadStepTest::SetUp();
        PointAt(srv.host(), srv.port());
    }
    // As a member of the derived class the server is created after the window and destroyed before
    // it, while the window may still hold a session.
    FakeFtpServer srv;
};

TEST_F(FakeDownloadTest, SizeRefusedLeavesTheBarAndCountsKilobytes)
{
    srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(6000, 'q')));
    srv.setReply(QStringLiteral("SIZE"), "550 Could not get file size\r\n");
    // 37 is neither 0 nor 100, so a bar that was reset or filled would be noticed. Without a size
    // there is no percentage to show.
    Bar()->setValue(37);
    Button("ButtonDownload")->click();
    EXPECT_EQ(Bar()->value(), 37);
    // A filesize of 0 means "unknown": the step then has nothing to compare the received bytes
    // with and still counts the download.
    EXPECT_EQ(form.filesize, 0);
    EXPECT_NE(Find(PackagePath() + QStringLiteral(" downloaded")), -1);
    EXPECT_NE(Find(QStringLiteral("Extracted ")), -1);
    // The account name goes out as the password but is never shown.
    EXPECT_TRUE(srv.commands().contains(QStringLiteral("PASS operator")));
    EXPECT_NE(Find(QStringLiteral("Command PASS ********")), -1);
    EXPECT_NE(Find(QStringLiteral("FTP > PASS ********")), -1);
    // Searches the complete log, so the password would also be found in a line other than the two
    // masked ones.
    EXPECT_TRUE(Log().filter(QStringLiteral("operator")).isEmpty());
}

TEST_F(FakeDownloadTest, AbortDuringTheTransfer)
{
    srv.addFile(QStringLiteral("zpayroll.exe"), Package(Noise(300000)));
    // 300000 bytes in chunks of 2000 are 150 chunks; with 50 ms between them the transfer lasts
    // about 7.5 s, ample time for a timer that looks every 10 ms.
    srv.transfer().chunkSize = 2000;
    srv.transfer().chunkPauseMs = 50;
    // Abort is clicked while the transfer runs, as soon as the label counts.
    QTimer clicker;
    // Both conditions matter: the label ends in "kbytes" once data are being counted, and click()
    // on a disabled button does nothing.
    QObject::connect(&clicker, &QTimer::timeout, [this] {
        if (DownloadLabel()->text().endsWith(QLatin1String("kbytes")) &&
            Button("Abort")->isEnabled())
            Button("Abort")->click();
    });
    clicker.start(10);
    Button("ButtonDownload")->click();
    clicker.stop();

    EXPECT_TRUE(form.fAborted);
    EXPECT_EQ(Downloads(), 0);
    EXPECT_TRUE(form.localfilename.isEmpty());
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
    EXPECT_EQ(Find(QStringLiteral("Extracted ")), -1);
    // An abort ends the session, unlike a completed download, which keeps it.
    EXPECT_FALSE(form.FtpClient->Connected());
    EXPECT_FALSE(Button("Abort")->isEnabled());

    // The next download connects afresh.
    srv.transfer().chunkSize = 0;
    Button("ButtonDownload")->click();
    // One connection belongs to the aborted download and one to this. The single "downloaded" line
    // shows that the earlier abort does not carry over into the new step.
    EXPECT_EQ(srv.connectionCount(), 2);
    EXPECT_EQ(Downloads(), 1) << Log().join(QLatin1Char('\n')).toStdString();
}

TEST_F(FakeDownloadTest, FailedDownloadDoesNotBlockTheNextOne)
{
    // RETR refused: nothing counted, and the session is dropped so that the
    // next click does not meet "already connected" with the failed result.
    Button("ButtonDownload")->click();
    // The server has no zpayroll.exe yet, which is why RETR is refused on this first click.
    EXPECT_EQ(Downloads(), 0);
    EXPECT_FALSE(form.FtpClient->Connected());

    srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(100, 'r')));
    Button("ButtonDownload")->click();
    // The log still holds both attempts, so this covers the failed download as well as the good
    // one.
    EXPECT_EQ(Find(QStringLiteral("FTP Error ")), -1);
    EXPECT_EQ(srv.connectionCount(), 2);
    EXPECT_NE(Find(PackagePath() + QStringLiteral(" downloaded")), -1);
    EXPECT_EQ(form.localfilename, PackagePath());
}

TEST_F(FakeDownloadTest, TruncatedDownloadIsNotCounted)
{
    srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(100, 't')));
    // 99999 is far above the real size of the package, whose payload is 100 bytes. The transfer
    // itself ends normally, so the shortfall can be noticed only by comparing the counts.
    srv.setReply(QStringLiteral("SIZE"), "213 99999\r\n");
    Button("ButtonDownload")->click();
    EXPECT_EQ(form.filesize, 99999);
    const int line = Find(QStringLiteral("Download incomplete: "));
    // ASSERT and not EXPECT, because the result is used as an index on the next line.
    ASSERT_NE(line, -1) << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(Log()[line].contains(QLatin1String("of 99999 bytes")));
    EXPECT_EQ(Downloads(), 0);
    EXPECT_TRUE(form.localfilename.isEmpty());
    EXPECT_EQ(Find(QStringLiteral("Extracted ")), -1);
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
}

TEST_F(FakeDownloadTest, OldPackageIsDeletedFirst)
{
    // Stands for a package left by an earlier run. If it survived a failed download, it could be
    // taken for the new one.
    QFile old(PackagePath());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("stale package");
    old.close();
    Button("ButtonDownload")->click(); // RETR is refused: no new package
    QFile after(PackagePath());
    // An empty file is accepted too: the output may have been opened before RETR was refused. What
    // must not remain is the old content.
    EXPECT_TRUE(!after.exists() || after.size() == 0);
}

// The temporary directory may be shared with other accounts: whatever they put at the
// package's name is refused before anything goes out, never written into or through.
TEST_F(FakeDownloadTest, ALinkOrAnotherAccountsFileAtThePackagesNameIsRefused)
{
    srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(6000, 'q')));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    // The target lies outside the temporary directory of the window, so writing through the link
    // would change a file elsewhere.
    const QString target = elsewhere.filePath(QStringLiteral("precious"));
    ASSERT_TRUE(WriteFile(target, "precious"));
    {
        SystemHelpers::FileLink link(target, PackagePath());
        if (!link.Error().isEmpty())
            GTEST_SKIP() << "no symbolic link here: " << link.Error().toStdString();
        Button("ButtonDownload")->click();
        // The text is matched up to "a ", leaving open how the message names the thing it found.
        EXPECT_NE(Find(QStringLiteral("Download failed: cannot write %1: a ").arg(PackagePath())),
                  -1)
            << qPrintable(Log().join(QLatin1Char('\n')));
        // The refusal comes before any connection: no "Connecting to" line may appear.
        EXPECT_EQ(Find(QStringLiteral("Connecting to ")), -1);
        EXPECT_EQ(ReadFile(target), "precious");
        EXPECT_EQ(form.localfilename, QString());
    }
#ifndef Q_OS_WIN
    // A file of another account: only root can make one here.
    if (geteuid() != 0)
        return;
    ASSERT_TRUE(WriteFile(PackagePath(), "theirs"));
    // The tests run as root here, id 0, and the file now belongs to id 65534, so it is another
    // account's even though root could write to it.
    ASSERT_EQ(chown(QFile::encodeName(PackagePath()).constData(), 65534, 65534), 0);
    // Clearing the log keeps the refusal of the link from satisfying the search below.
    form.ClearLog();
    Button("ButtonDownload")->click();
    EXPECT_NE(Find(QStringLiteral("Download failed: cannot write %1: a file of another account")
                       .arg(PackagePath())),
              -1)
        << qPrintable(Log().join(QLatin1Char('\n')));
    EXPECT_EQ(ReadFile(PackagePath()), "theirs");
#endif
}

TEST_F(FakeDownloadTest, ConnectFailureEndsTheStep)
{
    // The 421 arrives in place of the 220 greeting: the TCP connection stands but no session
    // begins, hence a "Connecting to" line and no "Connected" line.
    srv.setGreeting("421 Too many users\r\n");
    Button("ButtonDownload")->click();
    EXPECT_NE(Find(QStringLiteral("Connecting to 127.0.0.1")), -1);
    EXPECT_NE(Find(QStringLiteral("FTP < 421 Too many users")), -1);
    EXPECT_EQ(Find(QStringLiteral("Connected ")), -1);
    EXPECT_FALSE(Button("Abort")->isEnabled());
}

// Each failure ends with one line of the step's own that says why, and nothing counted.
TEST_F(FakeDownloadTest, FailedDownloadSaysWhyInOneLine)
{
    struct Row
    {
        const char *name;
        // Runs on a fresh server before the click. A row that adds no file gets the server's own
        // 550 reply to RETR.
        std::function<void(FakeFtpServer &srv)> arrange;
        QString reason; ///< {H} stands for the server's address
        /// Tries the step makes: a busy server (421) is tried again within the step.
        int tries = 1;
    };
    const Row rows[] = {
        {"greeting refused", [](FakeFtpServer &srv) { srv.setGreeting("421 Too many users\r\n"); },
         QStringLiteral("Download failed: {H} refused the session: 421 Too many users"), 3},
        {"login refused",
         [](FakeFtpServer &srv) {
             srv.setReply(QStringLiteral("USER"), "530 Login incorrect.\r\n");
         },
         QStringLiteral("Download failed: {H} refused the login: 530 Login incorrect.")},
        {"file refused", [](FakeFtpServer &) {},
         QStringLiteral("Download failed: {H} refused zpayroll.exe: 550 Failed to open file")},
        {"time-out",
         [](FakeFtpServer &srv) {
             srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(100, 's')));
             srv.setReply(QStringLiteral("SIZE"), QByteArray());
         },
         QStringLiteral("Download failed: time-out, no answer from {H} for 1 second")},
        {"more than announced",
         [](FakeFtpServer &srv) {
             // The stub alone has 300 bytes, so the package passes the announced 50 whatever the
             // payload shrinks to.
             srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(5000, 'm')));
             srv.setReply(QStringLiteral("SIZE"), "213 50\r\n");
         },
         QStringLiteral(
             "Download failed: {H} sent more than the 50 bytes it announced for zpayroll.exe")},
        {"more than announced, and no answer after the data connection was dropped",
         [](FakeFtpServer &srv) {
             srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(5000, 'm')));
             srv.setReply(QStringLiteral("SIZE"), "213 50\r\n");
             // The stall begins after 100 bytes, when the 50 announced are already exceeded. The
             // server then stays silent for 10 s against a time-out of 1 s, and the reason
             // reported must still be the excess, not the time-out.
             srv.transfer().stallAfter = 100;
             srv.transfer().stallMs = 10000;
             srv.transfer().failReply = QByteArray();
             srv.transfer().abortReply = QByteArray();
         },
         QStringLiteral(
             "Download failed: {H} sent more than the 50 bytes it announced for zpayroll.exe")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row but the same window throughout, so state left behind by one
        // failure would disturb the next row.
        FakeFtpServer server;
        row.arrange(server);
        PointAt(server.host(), server.port());
        // One second keeps the silent rows short and is the figure quoted in the time-out row's
        // message.
        form.FtpClient->SetTimeout(1);
        form.ClearLog();
        Button("ButtonDownload")->click();
        const QString expected = QString(row.reason).replace(QStringLiteral("{H}"), server.host());
        // The pattern takes in all lines that start with "Download ", so a second explanation such
        // as "Download incomplete" would break the comparison.
        const QStringList failures = Log().filter(QRegularExpression(QStringLiteral("^Download ")));
        // This constructor repeats the expected line row.tries times: for the 421 greeting the
        // list holds three equal lines, one per try.
        EXPECT_EQ(failures, QStringList(row.tries, expected))
            << Log().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(server.connectionCount(), row.tries);
        EXPECT_TRUE(form.localfilename.isEmpty());
        EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
        EXPECT_FALSE(form.FtpClient->Connected());
    }
}

// Another update on the machine (payroll-update, a second window) holds the lock: the
// window says so in one line and changes nothing, its buttons included.
TEST_F(FakeDownloadTest, AnotherUpdateRunningKeepsTheWindowAsItWas)
{
    srv.addFile(QStringLiteral("zpayroll.exe"), Package(QByteArray(6000, 'q')));
    TUpdateLock other(Platform::UpdateLockPath());
    ASSERT_EQ(other.Take(), QString());
    const bool extractEnabled = Button("ButtonExtract")->isEnabled();
    Button("ButtonDownload")->click();

    const QStringList log = Log();
    ASSERT_EQ(log.size(), 1) << log.join(QLatin1Char('\n')).toStdString();
#ifdef Q_OS_WIN
    EXPECT_TRUE(log.first().startsWith(QStringLiteral("another update is running")))
        << log.first().toStdString();
#else
    EXPECT_TRUE(log.first().startsWith(QStringLiteral("another update is running (process %1, ")
                                           .arg(QCoreApplication::applicationPid())))
        << log.first().toStdString();
#endif
    EXPECT_EQ(srv.connectionCount(), 0);
    EXPECT_TRUE(Button("ButtonDownload")->isEnabled());
    EXPECT_FALSE(Button("Abort")->isEnabled());
    EXPECT_EQ(Button("ButtonExtract")->isEnabled(), extractEnabled);

    // Once the other update is done, the window holds the lock until its replace ends.
    other.Release();
    Button("ButtonDownload")->click();
    EXPECT_EQ(Downloads(), 1) << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(other.Take().isEmpty());
}

TEST_F(DownloadStepTest, RefusedConnectionSaysSo)
{
    // A port nobody listens on: taken from a listener that is closed again.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    PointAt(QStringLiteral("127.0.0.1"), port);
    Button("ButtonDownload")->click();
    EXPECT_EQ(
        Log().filter(QRegularExpression(QStringLiteral("^Download "))),
        QStringList{QStringLiteral("Download failed: 127.0.0.1 refused the connection on port %1")
                        .arg(port)})
        << Log().join(QLatin1Char('\n')).toStdString();
}

#ifndef Q_OS_WIN
// With the shared temporary directory as TMPDIR, what another account put at the window's
// names there blocks nothing: the window works in a directory of its own account's, and the
// log names its full paths. That directory made by another account first is refused.
TEST_F(DownloadStepTest, NamesAnotherAccountTookInTheSharedTemporaryDirectoryBlockNothing)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    VsftpdServer server;
    const QByteArray payroll = "the new payroll system";
    ASSERT_TRUE(server.addFile(QStringLiteral("Pub/windows/Release/autoupdate/zpayroll.exe"),
                               Package(payroll)));
    VSFTPD_START_OR_SKIP(server);
    PointAt(server.host(), server.port());

    const QString shared = temp.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString victim = temp.filePath(QStringLiteral("root-only"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("root's own file");
    }
    const auto planted = [&](const char *name) {
        return shared + QLatin1Char('/') + QLatin1String(name);
    };
    {
        QFile file(planted("zpayroll.exe"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the other account's package");
    }
    ASSERT_TRUE(QFile::link(victim, planted("zpayroll.exe.partial")));
    ASSERT_EQ(mkfifo(QFile::encodeName(planted("zpayroll.exe.partial.info")).constData(), 0666), 0);
    {
        QFile file(planted("PayrollSys.zip"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the other account's payroll");
    }
    for (const char *name :
         {"zpayroll.exe", "zpayroll.exe.partial", "zpayroll.exe.partial.info", "PayrollSys.zip"})
        ASSERT_TRUE(SystemHelpers::GiveTo(planted(name), SystemHelpers::OtherAccount));
    tmpEnv.emplace(TempDirVariable, TempDirValue(shared));
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);

    Button("ButtonDownload")->click();
    const QString own = shared + QLatin1Char('/') + Platform::PrivateTempName();
    EXPECT_GE(Find(own + QStringLiteral("/zpayroll.exe downloaded")), 0)
        << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_GE(Find(QStringLiteral("Extracted ") + own + QStringLiteral("/PayrollSys.zip")), 0)
        << Log().join(QLatin1Char('\n')).toStdString();
    QFile extracted(own + QStringLiteral("/PayrollSys.zip"));
    ASSERT_TRUE(extracted.open(QIODevice::ReadOnly));
    EXPECT_EQ(extracted.readAll(), payroll);
    QFile other(planted("PayrollSys.zip"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("the other account's payroll"));
    QFile root(victim);
    ASSERT_TRUE(root.open(QIODevice::ReadOnly));
    EXPECT_EQ(root.readAll(), QByteArray("root's own file"));
}

TEST_F(DownloadStepTest, AWorkingDirectoryAnotherAccountMadeFirstIsRefused)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    const QString shared = temp.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString taken = shared + QLatin1Char('/') + Platform::PrivateTempName();
    ASSERT_TRUE(QDir().mkdir(taken));
    ASSERT_EQ(chmod(QFile::encodeName(taken).constData(), 0777), 0);
    ASSERT_TRUE(SystemHelpers::GiveTo(taken, SystemHelpers::OtherAccount));
    tmpEnv.emplace(TempDirVariable, TempDirValue(shared));
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    PointAt(QStringLiteral("127.0.0.1"), 1);
    Button("ButtonDownload")->click();
    EXPECT_EQ(Log(), QStringList{QStringLiteral("Working directory %1 refused: it belongs to "
                                                "another account (uid 65534)")
                                     .arg(taken)});
    EXPECT_TRUE(QDir(taken).isEmpty());
}
#endif

// The window ends a download whose release directory the server refuses, with one line; the
// file of that name in the login directory is not fetched in its place.
TEST_F(DownloadStepTest, ARefusedDirectoryEndsTheDownload)
{
    VsftpdServer server;
    ASSERT_TRUE(
        server.addFile(QStringLiteral("zpayroll.exe"), Package("from the login directory")));
    VSFTPD_START_OR_SKIP(server);
    PointAt(server.host(), server.port());
    Button("ButtonDownload")->click();
    EXPECT_EQ(Log().filter(QRegularExpression(QStringLiteral("^Download "))),
              QStringList{QStringLiteral("Download failed: 127.0.0.1 refused the directory "
                                         "/Pub/windows/Release/autoupdate/: 550 Failed to change "
                                         "directory.")})
        << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(Find(QStringLiteral("Command RETR")), -1)
        << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(Find(QStringLiteral("Extracted ")), -1);
    EXPECT_FALSE(Button("ButtonExtract")->isEnabled());
}

// Without the variable the window takes the server from the machine's settings, and its log
// says so once, not at every download.
TEST_F(DownloadStepTest, TheServerFromTheMachineSettingsIsNamedOnce)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString server = QStringLiteral("127.0.0.1:%1").arg(port);
    ScopedMachineSettings machine({{QStringLiteral("UpdateHost"), server}});
    hostEnv.emplace("PAYROLL_UPDATE_HOST", std::nullopt);
    Button("ButtonDownload")->click();
    Button("ButtonDownload")->click();
    const QString named = QStringLiteral("Update server %1 (from the machine settings, %2)")
                              .arg(server, machine.Path());
    EXPECT_EQ(Log().filter(QStringLiteral("Update server ")), QStringList{named})
        << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(Log().filter(QStringLiteral(" refused the connection on port %1").arg(port)).size(),
              2)
        << Log().join(QLatin1Char('\n')).toStdString();
}

#ifndef Q_OS_WIN
// Settings everybody may write are nobody's machine settings: the log names them before the
// server, and their server is not used.
TEST_F(DownloadStepTest, MachineSettingsEverybodyMayWriteAreNamedAndNotUsed)
{
    ScopedMachineSettings machine({{QStringLiteral("UpdateHost"), QStringLiteral("127.0.0.1:1")}});
    ASSERT_EQ(chmod(QFile::encodeName(machine.Path()).constData(), 0666), 0);
    hostEnv.emplace("PAYROLL_UPDATE_HOST", std::nullopt);
    Button("ButtonDownload")->click();
    const int named = Find(QStringLiteral("Machine settings %1 not used: everybody may write to it")
                               .arg(machine.Path()));
    EXPECT_GE(named, 0) << Log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(Find(QStringLiteral("No update server is set")), named + 1)
        << Log().join(QLatin1Char('\n')).toStdString();
}
#endif

//----------------------------------------------------------------------------
// The window's event handlers

TEST_F(DownloadStepTest, ProgressHandler)
{
    struct Row
    {
        qint64 filesize, count;
        int bar;
        const char *label;
    };
    // With filesize 0 the bar keeps its 5. Otherwise it shows the rounded percentage: 1 of 3 gives
    // 33, 2 of 3 gives 67, and 1 of 200 is 0.5 and gives 1. The label divides by 1000 and drops
    // the rest, so 999 reads 0 and 1000 reads 1. The last row goes beyond 32 bits, where a
    // narrower type would overflow.
    static const Row rows[] = {
        {0, 999, 5, "0 kbytes"},
        {0, 1000, 5, "1 kbytes"},
        {3, 1, 33, "0 kbytes"},
        {3, 2, 67, "0 kbytes"},
        {200, 1, 1, "0 kbytes"},
        {2000, 2000, 100, "2 kbytes"},
        {8000000000LL, 4000000000LL, 50, "4000000 kbytes"},
    };
    // Every call shows its count here; in a download the label is redrawn at
    // most every LabelRedrawMs.
    form.LabelRedrawMs = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.count);
        // Reset for every row, so a bar left alone reads 5 and not the value of the row before.
        Bar()->setValue(5);
        form.filesize = row.filesize;
        // Starts as true so that the handler has to write false itself; leaving the argument
        // untouched would fail.
        bool abort = true;
        form.fAborted = false;
        form.FtpClientProgress64(form.FtpClient, row.count, abort);
        EXPECT_FALSE(abort);
        EXPECT_EQ(Bar()->value(), row.bar);
        EXPECT_EQ(DownloadLabel()->text(), QString::fromLatin1(row.label));
    }
    // The opposite case: abort starts as false and must be raised, which is how a click on Abort
    // reaches the running transfer.
    form.fAborted = true;
    bool abort = false;
    form.FtpClientProgress64(form.FtpClient, 0, abort);
    EXPECT_TRUE(abort);
}

TEST_F(DownloadStepTest, CommandLineMasksThePassword)
{
    QString cmd = QStringLiteral("PASS operator");
    form.FtpClientCommand(form.FtpClient, cmd);
    // The command is passed by reference and must come back unchanged, since the mask belongs in
    // the log and not in what is sent.
    EXPECT_EQ(cmd, QStringLiteral("PASS operator"));
    EXPECT_EQ(Log(), QStringList{QStringLiteral("Command PASS ********")});
}

// These are the values the window gives its client at the start. Tests that need a shorter
// time-out override it themselves.
TEST_F(DownloadStepTest, ClientSettingsFromTheWindow)
{
    TFtpClient *cli = form.FtpClient;
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->Timeout(), 15);
    EXPECT_EQ(cli->Port(), QStringLiteral("ftp"));
    EXPECT_TRUE(cli->Binary());
    EXPECT_EQ(cli->ShareMode(), ftpShareExclusive);
    EXPECT_EQ(cli->Options(), TFtpOptions{ftpAcceptLF});
    EXPECT_EQ(cli->SocketFamily(), sfIPv4);
    EXPECT_FALSE(cli->DisplayFileFlag());
}

} // namespace
