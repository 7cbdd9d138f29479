/*
 * Drives the asynchronous client against a running vsftpd server and checks reply codes, stored
 * results and the exact command lines sent. A test prepares a server, starts it or skips, points
 * the fixture's client at it and then issues one request at a time. The probe records what the
 * client reports, and a request counts as ended once the probe's list of finished requests has
 * grown. Results such as SizeResult and DirResult stay in the client between requests, so the
 * order of the calls is part of what is tested.
 */
#include "ClientProbe.h"
#include "VsftpdServer.h"

#include "ftp/FtpCli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class RealServerLoginTest : public ::testing::Test
{
protected:
    // Leaves the user name out, because that is what the tests vary. Each test must set one before
    // it connects.
    void Point(const VsftpdServer &server)
    {
        cli.SetHostName(server.host());
        cli.SetPort(QString::number(server.port()));
        cli.SetPassWord(QStringLiteral("operator"));
    }

    /// Runs one request; its ErrCode, or -1 when it did not end.
    int Run(void (TCustomFtpCli::*routine)())
    {
        // Counted before the call, so that a request that ends inside the call is not missed. With
        // two requests already finished, the wait is for a third entry.
        const std::size_t before = probe.done.size();
        (cli.*routine)();
        if (!probe.WaitDone(before + 1, 10))
            return -1;
        return probe.done.back().code;
    }

    TCustomFtpCli cli;
    // Declared after the client it is bound to, so it is built after the client and destroyed
    // before it.
    ClientProbe probe{cli};
};

TEST_F(RealServerLoginTest, AnonymousLoginAndSingleCommands)
{
    VsftpdServer server;
    const QByteArray content(70000, 'z');
    ASSERT_TRUE(
        server.addFile(QStringLiteral("Pub/windows/Release/autoupdate/zpayroll.exe"), content));
    VSFTPD_START_OR_SKIP(server);
    Point(server);
    cli.SetUserName(QStringLiteral("anonymous"));

    ASSERT_EQ(Run(&TCustomFtpCli::ConnectAsync), 0) << cli.LastResponse().toStdString();
    EXPECT_EQ(probe.done.back().type, ftpConnectAsync);
    // 230 is already the answer to USER, so the password set in Point is not needed and no PASS
    // appears in the command list below.
    EXPECT_EQ(cli.StatusCode(), 230);
    EXPECT_TRUE(cli.Connected());
    EXPECT_THAT(probe.connected, ElementsAre(0));

    // The trailing slash goes out unchanged in CWD, while the server's PWD answer further down
    // comes without it.
    cli.SetHostDirName(QStringLiteral("/Pub/windows/Release/autoupdate/"));
    EXPECT_EQ(Run(&TCustomFtpCli::CwdAsync), 0) << cli.LastResponse().toStdString();
    EXPECT_EQ(Run(&TCustomFtpCli::TypeSetAsync), 0) << cli.LastResponse().toStdString();
    cli.SetHostFileName(QStringLiteral("zpayroll.exe"));
    EXPECT_EQ(Run(&TCustomFtpCli::SizeAsync), 0) << cli.LastResponse().toStdString();
    EXPECT_EQ(cli.SizeResult(), content.size());
    EXPECT_EQ(Run(&TCustomFtpCli::PwdAsync), 0) << cli.LastResponse().toStdString();
    EXPECT_EQ(cli.DirResult(), QStringLiteral("/Pub/windows/Release/autoupdate"));

    // A missing file and a missing directory are refused with the server's code.
    cli.SetHostFileName(QStringLiteral("missing.exe"));
    EXPECT_EQ(Run(&TCustomFtpCli::SizeAsync), 550);
    // The refusal replaces the 70000 of the earlier SIZE with 0, so an old size cannot pass for
    // the missing file's.
    EXPECT_EQ(cli.SizeResult(), 0);
    cli.SetHostDirName(QStringLiteral("/no/such/dir"));
    EXPECT_EQ(Run(&TCustomFtpCli::CwdAsync), 550);
    // The refused CWD leaves the directory from the last PWD in place.
    EXPECT_EQ(cli.DirResult(), QStringLiteral("/Pub/windows/Release/autoupdate"));

    EXPECT_EQ(Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_EQ(cli.StatusCode(), 221);
    EXPECT_FALSE(cli.Connected());
    EXPECT_THAT(probe.closed, ElementsAre(0));
    // The list is exact and ordered, so an extra, repeated or missing command fails the test. The
    // two refused commands belong to it too.
    EXPECT_THAT(probe.commands,
                ElementsAre("USER anonymous", "CWD /Pub/windows/Release/autoupdate/", "TYPE I",
                            "SIZE zpayroll.exe", "PWD", "SIZE missing.exe", "CWD /no/such/dir",
                            "QUIT"));
    // Replies such as 550 are reported through the request's code and do not count as usage
    // errors.
    EXPECT_THAT(probe.errors, IsEmpty());
}

TEST_F(RealServerLoginTest, FileSizeInOneRequest)
{
    VsftpdServer server;
    ASSERT_TRUE(server.addFile(QStringLiteral("pub/big.bin"), QByteArray(12345, 'b')));
    VSFTPD_START_OR_SKIP(server);
    Point(server);
    cli.SetUserName(QStringLiteral("ftp"));
    cli.SetHostDirName(QStringLiteral("/pub"));
    cli.SetHostFileName(QStringLiteral("big.bin"));

    ASSERT_EQ(Run(&TCustomFtpCli::FileSizeAsync), 0) << cli.ErrorMessage().toStdString();
    EXPECT_EQ(probe.done.back().type, ftpSizeAsync);
    EXPECT_EQ(cli.SizeResult(), 12345);
    // QUIT is the last command sent, yet the status and the reply are still those of SIZE.
    EXPECT_EQ(cli.StatusCode(), 213);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("213 12345"));
    EXPECT_FALSE(cli.Connected());
    EXPECT_THAT(probe.commands, ElementsAre("USER ftp", "CWD /pub", "SIZE big.bin", "QUIT"));
}

TEST_F(RealServerLoginTest, NonAnonymousUserIsRefused)
{
    VsftpdServer server;
    VSFTPD_START_OR_SKIP(server);
    Point(server);
    cli.SetUserName(QStringLiteral("payroll"));

    // The server refuses at USER, so the client stops there and PASS is not sent.
    ASSERT_EQ(Run(&TCustomFtpCli::ConnectAsync), 530) << cli.LastResponse().toStdString();
    EXPECT_EQ(cli.StatusCode(), 530);
    EXPECT_TRUE(cli.ErrorMessage().startsWith(QStringLiteral("530 ")));
    EXPECT_THAT(probe.commands, ElementsAre("USER payroll"));

    // The connection stays open: QUIT ends it.
    EXPECT_EQ(Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_FALSE(cli.Connected());
}

} // namespace
