#include "ClientProbe.h"
#include "FakeFtpServer.h"
#include "WaitUntil.h"

#include "ftp/FtpCli.h"
#include "net/TickCount.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using ::testing::ElementsAre;

namespace {

// A tick counter the test moves by hand; the real one comes back afterwards.
class FakeTicks
{
public:
    explicit FakeTicks(uint32_t start) : m_now(start)
    {
        SetTickCountSource([this] { return m_now; });
    }
    ~FakeTicks() { SetTickCountSource({}); }
    void Advance(uint32_t ms) { m_now += ms; }
    uint32_t Now() const { return m_now; }

private:
    uint32_t m_now;
};

class BlockingClientTest : public ::testing::Test
{
protected:
    BlockingClientTest()
    {
        cli.SetHostName(srv.host());
        cli.SetPort(QString::number(srv.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("guest"));
        cli.SetPassive(true);
        cli.SetTimeout(2);
    }

    FakeFtpServer srv;
    TFtpClient cli;
    ClientProbe probe{cli};
    QTemporaryDir dir;
};

TEST_F(BlockingClientTest, ServerThatNeverGreetsTimesOut)
{
    srv.setGreeting(QByteArray());
    cli.SetTimeout(1);
    EXPECT_FALSE(cli.Connect());
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Timeout"));
    EXPECT_EQ(cli.StatusCode(), 426);
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
    // The aborted request still ends, after the call, with 426.
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].code, 426);
}

TEST_F(BlockingClientTest, CommandsAndTransfer)
{
    srv.addFile(QStringLiteral("pkg.bin"), QByteArray(100000, 'p'));
    ASSERT_TRUE(cli.Connect());
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_TRUE(cli.Connected());

    cli.SetHostFileName(QStringLiteral("pkg.bin"));
    ASSERT_TRUE(cli.Size());
    EXPECT_EQ(cli.SizeResult(), 100000);

    cli.SetHostFileName(QStringLiteral("missing.bin"));
    EXPECT_FALSE(cli.Size());
    EXPECT_EQ(cli.StatusCode(), 550);
    EXPECT_EQ(cli.SizeResult(), 0);

    cli.SetHostFileName(QStringLiteral("pkg.bin"));
    cli.SetLocalFileName(dir.filePath(QStringLiteral("pkg.bin")));
    ASSERT_TRUE(cli.Get());
    EXPECT_EQ(cli.ByteCount(), 100000);
    EXPECT_TRUE(cli.TypeBinary());
    EXPECT_TRUE(cli.Binary());
    EXPECT_TRUE(cli.TypeAscii());
    EXPECT_FALSE(cli.Binary());
    EXPECT_THAT(srv.commands().mid(srv.commands().size() - 2), ElementsAre("TYPE I", "TYPE A"));
}

TEST_F(BlockingClientTest, DataThatStallsLongerThanTheTimeout)
{
    srv.addFile(QStringLiteral("pkg.bin"), QByteArray(50000, 's'));
    srv.transfer().chunkSize = 10000;
    srv.transfer().stallAfter = 20000;
    srv.transfer().stallMs = 4000;
    cli.SetTimeout(1);
    ASSERT_TRUE(cli.Connect());
    cli.SetHostFileName(QStringLiteral("pkg.bin"));
    cli.SetLocalFileName(dir.filePath(QStringLiteral("pkg.bin")));
    EXPECT_FALSE(cli.Get());
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Timeout"));
    EXPECT_EQ(cli.StatusCode(), 426);
    EXPECT_FALSE(cli.Connected());
}

TEST_F(BlockingClientTest, EveryDataBlockPushesTheDeadline)
{
    // The whole transfer takes longer than the time-out; no gap between blocks does.
    FakeTicks ticks(1000);
    srv.addFile(QStringLiteral("pkg.bin"), QByteArray(40000, 'd'));
    srv.transfer().chunkSize = 4000;
    srv.transfer().chunkPauseMs = 20;
    cli.SetTimeout(1);
    cli.OnProgress64 = [&ticks](TCustomFtpCli *, qint64, bool &) { ticks.Advance(700); };
    ASSERT_TRUE(cli.Connect());
    cli.SetHostFileName(QStringLiteral("pkg.bin"));
    cli.SetLocalFileName(dir.filePath(QStringLiteral("pkg.bin")));
    const uint32_t start = ticks.Now();
    EXPECT_TRUE(cli.Get());
    EXPECT_GT(ticks.Now() - start, 1000u);
}

TEST_F(BlockingClientTest, FloodOfReplyLinesDoesNotPutOffTheTimeout)
{
    // The server answers CWD with continuation lines that never end. Lines
    // are not progress: the call gives up at its time-out.
    ASSERT_TRUE(cli.Connect());
    cli.OnDisplay = nullptr;
    cli.OnResponse = nullptr;
    QTimer flood;
    QByteArray lines;
    for (int i = 0; i < 16384; ++i)
        lines += "2-\r\n";
    int writes = 0;
    srv.setHandler(QStringLiteral("CWD"), [&](FakeFtpSession &session, const QString &) {
        QObject::connect(&flood, &QTimer::timeout, [&, s = &session] {
            // Bounded: stops by itself well after the client should have given up.
            if (++writes > 6000 || !s->isOpen()) {
                flood.stop();
                return;
            }
            s->write(lines);
        });
        flood.start(1);
    });
    cli.SetHostDirName(QStringLiteral("/somewhere"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(cli.Cwd());
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Timeout"));
    // A hang guard, not a speed check: the 2 s time-out must not grow to the
    // flood's length.
    EXPECT_LT(clock.elapsed(), 15000);
    flood.stop();
}

TEST_F(BlockingClientTest, TimeoutZeroWaitsForEver)
{
    FakeTicks ticks(5000);
    srv.setReplyDelay(300);
    cli.SetTimeout(0);
    // Every response moves the clock far past any deadline.
    cli.OnResponse = [&ticks](TCustomFtpCli *) { ticks.Advance(3600 * 1000); };
    EXPECT_TRUE(cli.Connect());
}

TEST_F(BlockingClientTest, RequestThatEndsAfterTheDeadlinePassedStillSucceeds)
{
    FakeTicks ticks(5000);
    cli.SetTimeout(1);
    // The final reply and a clock past the deadline arrive in the same pump:
    // the state is tested first.
    cli.OnResponse = [&ticks](TCustomFtpCli *c) {
        if (c->LastResponse().startsWith(QLatin1String("230")))
            ticks.Advance(10 * 1000);
    };
    EXPECT_TRUE(cli.Connect());
    EXPECT_EQ(cli.StatusCode(), 230);
}

TEST_F(BlockingClientTest, WrappedTickCounterKeepsTheFullTimeout)
{
    // Armed 500 ms before the counter wraps; the wait must last the whole
    // 2 s of fake time, neither ending at the wrap nor running on past it.
    srv.setGreeting(QByteArray());
    FakeTicks ticks(0xFFFFFFFFu - 500u);
    const uint32_t start = ticks.Now();
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&ticks] { ticks.Advance(100); });
    clock.start(5);
    cli.SetTimeout(2);
    EXPECT_FALSE(cli.Connect());
    const uint32_t waited = ticks.Now() - start;
    EXPECT_GE(waited, 2000u);
    EXPECT_LE(waited, 3000u);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Timeout"));
}

TEST_F(BlockingClientTest, RefusalsWhileConnected)
{
    srv.addFile(QStringLiteral("pkg.bin"), QByteArray(10, 'x'));
    ASSERT_TRUE(cli.Connect());
    cli.SetHostFileName(QStringLiteral("pkg.bin"));
    ASSERT_TRUE(cli.Size());
    const qsizetype sent = srv.commands().size();

    // With OnError: refused at once, reporting the previous request's result.
    EXPECT_TRUE(cli.FileSize());
    EXPECT_THAT(probe.errors, ElementsAre("FTP component already connected"));
    EXPECT_EQ(cli.SizeResult(), 10);
    EXPECT_EQ(cli.StatusCode(), 213);
    PumpEvents(50);
    EXPECT_EQ(srv.commands().size(), sent);

    // Without OnError the exception is dropped and the result is false.
    cli.OnError = nullptr;
    EXPECT_NO_THROW(EXPECT_FALSE(cli.Connect()));
    EXPECT_TRUE(cli.Connected());
}

TEST_F(BlockingClientTest, ARequestThatEndsRightBeforeTheSessionClosesReturnsItsOwnResult)
{
    // A server that ends the session after refusing a transfer (as one does after a failed
    // protected data connection): its close is handled in the same pump as the refusal,
    // before the blocking call looks at the state again. The call returns the refusal, not
    // a time-out.
    srv.setReply(QStringLiteral("RETR"), "522 SSL connection failed: session reuse required\r\n");
    cli.SetTimeout(3);
    ASSERT_TRUE(cli.Connect());
    cli.OnMessagePump = [this](TCustomFtpCli *) {
        QCoreApplication::processEvents();
        if (cli.State() == ftpReady && cli.StatusCode() == 522 && cli.Connected()) {
            srv.dropClient();
            WaitUntil([this] { return !cli.Connected(); });
        }
    };
    cli.SetHostFileName(QStringLiteral("pkg.bin"));
    cli.SetLocalFileName(dir.filePath(QStringLiteral("pkg.bin")));
    EXPECT_FALSE(cli.Get());
    EXPECT_EQ(cli.ErrorMessage(),
              QStringLiteral("522 SSL connection failed: session reuse required"));
    EXPECT_EQ(cli.StatusCode(), 522);
    EXPECT_FALSE(cli.Connected());
    // The next session starts as after any close of an idle one.
    cli.OnMessagePump = nullptr;
    EXPECT_TRUE(cli.Connect());
}

TEST_F(BlockingClientTest, WaitUsingSleep)
{
    cli.SetOptions({ftpAcceptLF, ftpWaitUsingSleep});
    EXPECT_TRUE(cli.Connect());
    EXPECT_TRUE(cli.Quit());
    EXPECT_FALSE(cli.Connected());
}

TEST_F(BlockingClientTest, OnMessagePumpReplacesThePump)
{
    int pumps = 0;
    cli.OnMessagePump = [&pumps](TCustomFtpCli *) {
        ++pumps;
        QCoreApplication::processEvents();
    };
    EXPECT_TRUE(cli.Connect());
    EXPECT_GT(pumps, 0);
}

TEST_F(BlockingClientTest, NoExceptionLeavesABlockingCall)
{
    cli.OnError = nullptr;
    cli.SetUserName(QString());
    // "UserName empty" is raised inside the login's socket event, where the
    // abort routine takes it; the call itself only reports false.
    cli.SetTimeout(1);
    EXPECT_NO_THROW(EXPECT_FALSE(cli.Connect()));
    EXPECT_EQ(cli.RequestResult(), 426);
    EXPECT_FALSE(cli.Connected());
    cli.SetHostDirName(QString());
    EXPECT_NO_THROW(EXPECT_FALSE(cli.Cwd()));
}

} // namespace
