#include "FakeServerTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// The server accepts AUTH TLS, puts a fake login reply behind the acceptance (as an
// attacker on the way would, before the handshake), and then never speaks TLS: the
// handshake hangs (what the client sends is taken as lines and never answered).

bool LoginSent(const QStringList &commands)
{
    for (const QString &command : commands)
        if (command.startsWith(QLatin1String("USER")) || command.startsWith(QLatin1String("PASS")))
            return true;
    return false;
}
class StalledHandshakeTest : public FakeServerTest
{
protected:
    StalledHandshakeTest()
    {
        srv.setReply(QStringLiteral("AUTH"), "234 Proceed with negotiation.\r\n230 Logged in.\r\n");
        srv.setDefaultReply(QByteArray());
        cli.SetSslType(sslTypeAuthTls);
    }
};

TEST_F(StalledHandshakeTest, AbortDuringTheHandshakeEndsTheRequestAndNothingFollows)
{
    cli.ConnectAsync();
    ASSERT_TRUE(WaitUntil([this] { return srv.commands().contains(QStringLiteral("AUTH TLS")); }));
    PumpEvents(200);
    EXPECT_TRUE(probe.done.empty()) << "the fake login reply was taken";
    cli.AbortAsync();
    ASSERT_TRUE(probe.WaitDone(1));
    EXPECT_EQ(probe.done[0].code, 426);
    EXPECT_FALSE(cli.Connected());
    PumpEvents(200);
    EXPECT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(Received().value(0), QStringLiteral("AUTH TLS"));
    EXPECT_FALSE(LoginSent(Received()));
}

/// A blocking client for `srv` that asks for TLS, giving up after `timeout` seconds.
void PointWithTls(TFtpClient &cli, const FakeFtpServer &srv, int timeout)
{
    cli.SetHostName(srv.host());
    cli.SetPort(QString::number(srv.port()));
    cli.SetUserName(QStringLiteral("anonymous"));
    cli.SetPassWord(QStringLiteral("guest@"));
    cli.SetSslType(sslTypeAuthTls);
    cli.SetTimeout(timeout);
}

TEST(StalledHandshakeBlockingTest, TheBlockingConnectTimesOutWithoutALogin)
{
    FakeFtpServer srv;
    srv.setReply(QStringLiteral("AUTH"), "234 Proceed with negotiation.\r\n230 Logged in.\r\n");
    srv.setDefaultReply(QByteArray());
    TFtpClient cli;
    ClientProbe probe(cli);
    PointWithTls(cli, srv, 1);
    EXPECT_FALSE(cli.Connect());
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Timeout"));
    EXPECT_FALSE(cli.DataProtected());
    EXPECT_EQ(srv.commands().value(0), QStringLiteral("AUTH TLS"));
    EXPECT_FALSE(LoginSent(srv.commands()));
}

TEST(ClearTextAfterAuthTest, AServerThatAnswersTheHandshakeInClearGetsNoLogin)
{
    // The fake takes the client's handshake for lines and answers each in clear.
    FakeFtpServer srv;
    srv.setReply(QStringLiteral("AUTH"), "234 Proceed with negotiation.\r\n");
    TFtpClient cli;
    ClientProbe probe(cli);
    PointWithTls(cli, srv, 5);
    EXPECT_FALSE(cli.Connect());
    const QString error = cli.ErrorMessage();
    EXPECT_TRUE(error.startsWith(QStringLiteral("500 TLS handshake with 127.0.0.1 failed - ")))
        << error.toStdString();
    EXPECT_FALSE(cli.Connected());
    EXPECT_FALSE(LoginSent(srv.commands()));
}

} // namespace
