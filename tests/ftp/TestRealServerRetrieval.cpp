/*
 * Downloads files from a real vsftpd and checks that they arrive byte for byte. Content is added
 * to the server before it is started, and a test is skipped if the server cannot run. The first
 * test drives the blocking calls under a bandwidth cap. The second drives the Async calls in both
 * data connection modes, where a probe records each finished request and the test waits for the
 * count to rise before it issues the next command.
 */
#include "ClientProbe.h"
#include "VsftpdServer.h"

#include "ftp/FtpCli.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, '\0');
    // A fixed seed, so that each run transfers the same bytes.
    QRandomGenerator generator(20240601);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one. The check on
    // missing.bin relies on it: isEmpty() holds there only if the file exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(RealServerRetrievalTest, ACappedDownloadArrivesWhole)
{
    // 3 MiB at 1 MiB/s: about three seconds (bench/download.sh measures the rate).
    VsftpdServer server;
    const QByteArray content = RandomBytes(3 * 1024 * 1024);
    ASSERT_TRUE(server.addFile(QStringLiteral("pub/capped/package.bin"), content));
    VSFTPD_START_OR_SKIP(server);

    QTemporaryDir dir;
    TFtpClient cli;
    // Well above the three seconds or so that the cap imposes on the transfer.
    cli.SetTimeout(15);
    cli.SetHostName(server.host());
    cli.SetPort(QString::number(server.port()));
    cli.SetUserName(QStringLiteral("anonymous"));
    cli.SetPassWord(QStringLiteral("tester"));
    cli.SetPassive(true);
    cli.SetOptions({ftpAcceptLF, ftpBandwidthControl});
    cli.SetBandwidthLimit(1024 * 1024);
    // The event loop runs on while the cap holds the reading back: every progress event
    // comes from it, and none waits inside.
    int progressEvents = 0;
    cli.OnProgress64 = [&](TCustomFtpCli *, qint64, bool &) { ++progressEvents; };
    ASSERT_TRUE(cli.Connect()) << cli.LastResponse().toStdString();
    cli.SetHostDirName(QStringLiteral("/pub/capped"));
    ASSERT_TRUE(cli.Cwd());
    cli.SetBinary(true);
    ASSERT_TRUE(cli.TypeSet());
    const QString local = dir.filePath(QStringLiteral("capped.bin"));
    cli.SetHostFileName(QStringLiteral("package.bin"));
    cli.SetLocalFileName(local);
    ASSERT_TRUE(cli.Get()) << cli.LastResponse().toStdString() << server.log().toStdString();
    EXPECT_EQ(cli.StatusCode(), 226);
    EXPECT_EQ(cli.ByteCount(), content.size());
    EXPECT_TRUE(ReadFile(local) == content) << "the downloaded bytes differ";
    // Reads of a block at most: no read takes more than the cap's budget.
    EXPECT_GE(progressEvents, content.size() / 32768);
}

TEST(RealServerRetrievalTest, DownloadedBytesEqualTheServersFile)
{
    VsftpdServer server;
    // The 17 extra bytes make the last block a short one.
    const QByteArray content = RandomBytes(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(server.addFile(QStringLiteral("pub/release/package.bin"), content));
    VSFTPD_START_OR_SKIP(server);

    QTemporaryDir dir;
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        cli.SetHostName(server.host());
        cli.SetPort(QString::number(server.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("tester"));
        cli.SetPassive(passive);
        cli.ConnectAsync();
        // WaitDone takes the total number of finished requests since the probe was made, not the
        // number still to come. Within one pass the connect is 1, CWD 2, TYPE 3 and the two
        // downloads 4 and 5, so an added request shifts the numbers after it.
        ASSERT_TRUE(probe.WaitDone(1, 10));
        ASSERT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();

        cli.SetHostDirName(QStringLiteral("/pub/release"));
        cli.CwdAsync();
        ASSERT_TRUE(probe.WaitDone(2, 10));
        cli.SetBinary(true);
        cli.TypeSetAsync();
        ASSERT_TRUE(probe.WaitDone(3, 10));
        ASSERT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();

        // Each mode gets its own local name, so the second pass cannot succeed on the file left by
        // the first.
        const QString local =
            dir.filePath(passive ? QStringLiteral("passive.bin") : QStringLiteral("active.bin"));
        cli.SetHostFileName(QStringLiteral("package.bin"));
        cli.SetLocalFileName(local);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(4, 30)) << server.log().toStdString();
        EXPECT_EQ(probe.done.back().type, ftpGetAsync);
        EXPECT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();
        EXPECT_EQ(cli.StatusCode(), 226);
        EXPECT_EQ(cli.ByteCount(), content.size());
        EXPECT_TRUE(ReadFile(local) == content) << "the downloaded bytes differ";
        // 3145745 bytes / 1048576 = 3.00002, shown with two decimals as 3.00. The time that
        // follows varies, so the search stops before it.
        EXPECT_EQ(probe.Shown(QStringLiteral("! 3.00Mbytes received/sent in ")).size(), 1);

        // A file the server does not have leaves an empty local file.
        const QString missing = dir.filePath(QStringLiteral("missing.bin"));
        cli.SetHostFileName(QStringLiteral("missing.bin"));
        cli.SetLocalFileName(missing);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(5, 10));
        EXPECT_EQ(probe.done.back().code, 550);
        EXPECT_TRUE(cli.ErrorMessage().startsWith(QStringLiteral("550 ")));
        EXPECT_TRUE(ReadFile(missing).isEmpty());
        // A refused file fails the request but leaves the session usable.
        EXPECT_TRUE(cli.Connected());
    }
}

} // namespace
