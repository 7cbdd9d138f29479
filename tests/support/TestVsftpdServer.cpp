/*
 * Checks that VsftpdServer brings up a real vsftpd which greets, serves an added file to an
 * anonymous client and logs the download. The tests use the same line client as those of the fake
 * server, and skip where no server can be had.
 */
#include "FtpLineClient.h"
#include "VsftpdServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(VsftpdServer, GreetsAndServesAnonymously)
{
    VsftpdServer srv;
    const QByteArray content = "payroll package bytes";
    ASSERT_TRUE(srv.addFile("Pub/windows/Release/autoupdate/zpayroll.exe", content));
    VSFTPD_START_OR_SKIP(srv);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    EXPECT_TRUE(c.lines.first().startsWith("220")) << c.lines.first().toStdString();
    // Anonymous users are let in without a password.
    ASSERT_TRUE(c.command("USER anonymous"));
    EXPECT_TRUE(c.lines.last().startsWith("230")) << c.lines.last().toStdString();
    ASSERT_TRUE(c.command("CWD /Pub/windows/Release/autoupdate/"));
    EXPECT_TRUE(c.lines.last().startsWith("250")) << c.lines.last().toStdString();
    ASSERT_TRUE(c.command("TYPE I"));
    ASSERT_TRUE(c.command("SIZE zpayroll.exe"));
    EXPECT_EQ(c.lines.last(), "213 " + QString::number(content.size()));
    ASSERT_TRUE(c.command("PASV"));
    const quint16 dataPort = FtpLineClient::PassivePort(c.lines.last());
    EXPECT_GE(dataPort, srv.pasvMinPort());
    EXPECT_LE(dataPort, srv.pasvMaxPort());
    ASSERT_TRUE(c.connectData(c.lines.last()));
    // RETR brings two replies, one before the data and one after it, so the last line is the 226
    // checked below.
    ASSERT_TRUE(c.command("RETR zpayroll.exe", 2));
    ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    EXPECT_EQ(c.data, content);
    EXPECT_TRUE(c.lines.last().startsWith("226")) << c.lines.last().toStdString();
    EXPECT_TRUE(srv.log().contains("OK DOWNLOAD")) << srv.log().toStdString();
}

// On Windows both objects would attach to the shared "plain" server, so the second start() reports
// itself unavailable.
TEST(VsftpdServer, TwoAtOnceUseDifferentPorts)
{
    VsftpdServer a;
    VsftpdServer b;
    VSFTPD_START_OR_SKIP(a);
    VSFTPD_START_OR_SKIP(b);
    EXPECT_NE(a.port(), b.port());
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(b.port()));
    ASSERT_TRUE(c.waitLines(1));
    EXPECT_TRUE(c.lines.first().startsWith("220"));
}

} // namespace
