/*
 * Downloads a file of about 3 MB from a running vsftpd server, first in passive and then in active
 * mode, and compares it byte by byte with the original. In each mode a new client logs in, changes
 * directory, sets the binary type and fetches the file, then asks for one that does not exist over
 * the same session. Every step waits for the probe's count of finished requests to reach the next
 * number, so steps cannot be added or dropped without renumbering the later waits.
 */
#include "ClientProbe.h"
#include "VsftpdServer.h"

#include "ftp/FtpCli.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Values run from
// 0 to 255 and can include line ends, which a text-mode transfer might change.
QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(20240601);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one. The check for an
    // empty local file below therefore also proves that the file exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(RealServerRetrievalTest, DownloadedBytesEqualTheServersFile)
{
    VsftpdServer server;
    // 3 * 1048576 + 17 = 3145745 bytes, an odd length that leaves a partial last block for any
    // block size that is a power of two above 1.
    const QByteArray content = RandomBytes(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(server.addFile(QStringLiteral("pub/release/package.bin"), content));
    VSFTPD_START_OR_SKIP(server);

    QTemporaryDir dir;
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        // A new client and probe for each mode, so the waits below count from 1 again.
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        cli.SetHostName(server.host());
        cli.SetPort(QString::number(server.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("tester"));
        cli.SetPassive(passive);
        cli.ConnectAsync();
        ASSERT_TRUE(probe.WaitDone(1, 10));
        ASSERT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();

        cli.SetHostDirName(QStringLiteral("/pub/release"));
        cli.CwdAsync();
        ASSERT_TRUE(probe.WaitDone(2, 10));
        cli.SetBinary(true);
        cli.TypeSetAsync();
        ASSERT_TRUE(probe.WaitDone(3, 10));
        ASSERT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();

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
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not
        // megabytes of binary data.
        EXPECT_TRUE(ReadFile(local) == content) << "the downloaded bytes differ";
        // 3145745 / 1048576 is about 3.00002, which is shown as 3.00.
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
        // A refused download leaves the control connection open.
        EXPECT_TRUE(cli.Connected());
    }
}

} // namespace
