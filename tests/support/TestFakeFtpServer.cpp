/*
 * Tests the scripted FTP server that other tests talk to, so that a failure there can be blamed on
 * the client and not on the fake. Each test sets up a FakeFtpServer, connects a line client to its
 * port, sends commands and compares the reply lines, the raw reads or the server's transcript. The
 * greeting is the first line, so waiting for one line marks a session as ready and the indexes
 * into the lines count from it. Transfers add a data connection, and one parameterized test runs
 * the same passive retrieval under many reply orders and timings.
 */
#include "FakeFtpServer.h"
#include "FtpLineClient.h"
#include "PlainSocket.h"
#include "SystemHelpers.h"
#include "WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// The literal is 14 bytes long, so the SIZE reply below is "213 14". The space after \x04 also
// ends the escape.
const QByteArray kPackage = "PK\x03\x04 ten bytes";

TEST(FakeFtpServer, GreetsRepliesAndKeepsTheTranscript)
{
    FakeFtpServer srv;
    srv.addFile("zpayroll.exe", kPackage);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    for (const char *cmd :
         {"USER anonymous", "PASS guest", "CWD /Pub/windows/Release/autoupdate/", "TYPE I",
          "SIZE zpayroll.exe", "SIZE missing.exe", "PWD", "SYST", "NOOP", "FEAT", "QUIT"})
        ASSERT_TRUE(c.command(cmd)) << cmd;
    // QUIT makes the server close the connection itself; the client does not hang up first.
    EXPECT_TRUE(c.closedByServer());
    EXPECT_THAT(c.lines, ElementsAre("220 Fake FTP server ready", "331 Password required",
                                     "230 Login successful", "250 Directory successfully changed",
                                     "200 Type set to I", "213 " + QString::number(kPackage.size()),
                                     "550 Could not get file size",
                                     "257 \"/\" is the current directory", "215 UNIX Type: L8",
                                     "200 NOOP ok", "502 Command not implemented", "221 Goodbye"));
    EXPECT_THAT(srv.commands(),
                ElementsAre("USER anonymous", "PASS guest", "CWD /Pub/windows/Release/autoupdate/",
                            "TYPE I", "SIZE zpayroll.exe", "SIZE missing.exe", "PWD", "SYST",
                            "NOOP", "FEAT", "QUIT"));
    EXPECT_EQ(srv.connectionCount(), 1);
}

TEST(FakeFtpServer, TakesBareLineFeedsAndSeveralCommandsInOneWrite)
{
    FakeFtpServer srv;
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    // Four commands go out in one write: one ended by a bare line feed, one in lower case, one
    // with a space in its argument and an empty one. With the greeting that makes the five lines
    // awaited. The transcript keeps the spelling as sent, while "noop" is answered like "NOOP".
    c.send("NOOP\nnoop\r\nUSER a b\r\n\r\n");
    ASSERT_TRUE(c.waitLines(5));
    EXPECT_THAT(srv.commands(), ElementsAre("NOOP", "noop", "USER a b", ""));
    EXPECT_THAT(c.lines, ElementsAre("220 Fake FTP server ready", "200 NOOP ok", "200 NOOP ok",
                                     "331 Password required", "502 Command not implemented"));
}

// One-time replies win, in the order they were queued; then comes the fixed reply or the handler,
// and the default serves commands with nothing of their own. Three NOOPs thus get "first",
// "second" and "canned". "SITE x" uses up the one-time reply, so the handler first runs for "SITE
// y". A fixed reply to PASV also replaces the built-in passive mode.
TEST(FakeFtpServer, WhichReplyWins)
{
    FakeFtpServer srv;
    srv.setGreeting("220-Welcome\r\n220 Ready\r\n");
    srv.setReply("NOOP", "200 canned\r\n");
    srv.setReplyOnce("NOOP", "200 first\r\n");
    srv.setReplyOnce("NOOP", "200 second\r\n");
    srv.setHandler("SITE", [](FakeFtpSession &s, const QString &arg) {
        s.reply("200 site " + arg.toUtf8() + "\r\n");
    });
    srv.setReplyOnce("SITE", "500 once beats the handler\r\n");
    srv.setDefaultReply("500 What?\r\n");
    srv.setReply("PASV", "502 No passive here\r\n");
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    // The two-part greeting counts as two lines, so the seven replies start at the third.
    ASSERT_TRUE(c.waitLines(2));
    for (const char *cmd : {"NOOP", "NOOP", "NOOP", "SITE x", "SITE y", "XYZ", "PASV"})
        ASSERT_TRUE(c.command(cmd)) << cmd;
    EXPECT_THAT(c.lines, ElementsAre("220-Welcome", "220 Ready", "200 first", "200 second",
                                     "200 canned", "500 once beats the handler", "200 site y",
                                     "500 What?", "502 No passive here"));
}

TEST(FakeFtpServer, SendsRawBytesAsGiven)
{
    FakeFtpServer srv;
    // The length is given because of the NUL inside: 9 + 17 + 13 + 7 bytes make 46. Without it the
    // array would end at the NUL, after 39 bytes.
    const QByteArray raw("230-line\n230 two replies\r\n200 at once\r\n\0zero\r\n", 46);
    srv.setReply("PASS", raw);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    c.send("PASS x\r\n");
    // The reads are joined before comparing, since TCP may deliver the reply in several pieces.
    ASSERT_TRUE(WaitUntil([&] { return c.reads.join().endsWith(raw); }));
    EXPECT_EQ(c.reads.join(), "220 Fake FTP server ready\r\n" + raw);
}

TEST(FakeFtpServer, NeverGreets)
{
    FakeFtpServer srv;
    // An empty greeting means none is sent, not an empty line: nothing may be read before the
    // first command, and the NOOP reply is then the first line.
    srv.setGreeting({});
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    PumpEvents(100);
    EXPECT_TRUE(c.reads.isEmpty());
    ASSERT_TRUE(c.command("NOOP"));
    EXPECT_THAT(c.lines, ElementsAre("200 NOOP ok"));
}

TEST(FakeFtpServer, SplitsEveryReplyIntoSeparateWrites)
{
    FakeFtpServer srv;
    srv.setChunking(4, 30);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    EXPECT_EQ(c.lines.first(), "220 Fake FTP server ready");
    // The pieces came in separate reads: the first one held a part only.
    ASSERT_GT(c.reads.size(), 1);
    // sizeof counts the terminating NUL, so the bound is 27, the length of the greeting with its
    // CR LF. A first read of 27 bytes would mean that the reply was not split.
    EXPECT_LT(c.reads.first().size(), qsizetype(sizeof "220 Fake FTP server ready\r\n") - 1);
    EXPECT_TRUE(c.reads.first().startsWith("220 "));
}

TEST(FakeFtpServer, JoinsRepliesIntoOneWrite)
{
    FakeFtpServer srv;
    srv.setJoin(2);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    PumpEvents(100);
    // The greeting waits for the second reply.
    EXPECT_TRUE(c.reads.isEmpty());
    // This second reply releases the greeting held back until now, and both must arrive in a
    // single read.
    c.send("USER anonymous\r\n");
    ASSERT_TRUE(c.waitLines(2));
    EXPECT_EQ(c.reads.first(), "220 Fake FTP server ready\r\n331 Password required\r\n");
    // Joining covers the first two replies only. The third comes by itself; if the server went on
    // pairing, this command would wait for a fourth.
    ASSERT_TRUE(c.command("PASS x"));
    EXPECT_EQ(c.reads.last(), "230 Login successful\r\n");
}

TEST(FakeFtpServer, DelaysReplies)
{
    FakeFtpServer srv;
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    // The delay is set after the greeting has come, so that it holds back the NOOP reply alone.
    // After 50 of the 300 ms the greeting must still be the only line.
    srv.setReplyDelay(300);
    c.send("NOOP\r\n");
    PumpEvents(50);
    EXPECT_EQ(c.lines.size(), 1);
    ASSERT_TRUE(c.waitLines(2));
    EXPECT_EQ(c.lines.last(), "200 NOOP ok");
}

TEST(FakeFtpServer, ClosesAfterACommand)
{
    for (bool withReply : {true, false}) {
        FakeFtpServer srv;
        srv.closeAfter("CWD", withReply);
        FtpLineClient c;
        ASSERT_TRUE(c.connectTo(srv.port()));
        ASSERT_TRUE(c.waitLines(1));
        c.send("CWD /x\r\n");
        ASSERT_TRUE(c.closedByServer());
        if (withReply)
            EXPECT_THAT(c.lines, ElementsAre("220 Fake FTP server ready",
                                             "250 Directory successfully changed"));
        else
            EXPECT_THAT(c.lines, ElementsAre("220 Fake FTP server ready"));
        // The command is in the transcript in both cases, so a missing reply does not mean that
        // the server missed the command.
        EXPECT_THAT(srv.commands(), ElementsAre("CWD /x"));
    }
}

TEST(FakeFtpServer, ClosesOrResetsTheControlConnection)
{
    // The plain close runs first, so it has been tested before a platform without resets skips the
    // rest.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        if (reset && !SystemHelpers::NoResetsHere().empty())
            GTEST_SKIP() << SystemHelpers::NoResetsHere();
        FakeFtpServer srv;
        srv.setHandler("CWD", [reset](FakeFtpSession &s, const QString &) {
            if (reset)
                s.resetNow();
            else
                s.closeNow();
        });
        // A plain socket: it tells a reset from a close.
        PlainSocket::Client client;
        ASSERT_TRUE(client.Connect(srv.port()));
        // A connect can succeed while the connection still waits in the listening queue. This
        // waits until the server has really taken the client.
        ASSERT_TRUE(WaitUntil([&] { return srv.clientConnected(); }));
        ASSERT_TRUE(client.Send("CWD /x\r\n"));
        ASSERT_TRUE(
            WaitUntil([&] { return srv.commands().size() == 1 && !srv.clientConnected(); }));

        QByteArray received;
        bool wasReset = false;
        ASSERT_TRUE(client.ReadToEnd(&received, &wasReset));
        EXPECT_EQ(wasReset, reset);
        // The greeting may or may not be among the received bytes, as a reset can discard unread
        // data, so only the 250 reply to CWD is ruled out.
        EXPECT_FALSE(received.contains("250")) << "the command got no reply";
    }
}

TEST(FakeFtpServer, UnsolicitedBytesAndDrop)
{
    FakeFtpServer srv;
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    EXPECT_TRUE(srv.clientConnected());
    // No command was sent, so the second line can come from nothing but this call.
    srv.sendUnsolicited("421 Timeout\r\n");
    ASSERT_TRUE(c.waitLines(2));
    EXPECT_EQ(c.lines.last(), "421 Timeout");
    srv.dropClient();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_FALSE(srv.clientConnected());
}

TEST(FakeFtpServer, ANewConnectionReplacesTheOld)
{
    FakeFtpServer srv;
    FtpLineClient first;
    ASSERT_TRUE(first.connectTo(srv.port()));
    ASSERT_TRUE(first.waitLines(1));
    // The server holds one control connection at a time: taking the second closes the first, while
    // connectionCount() goes on counting both.
    FtpLineClient second;
    ASSERT_TRUE(second.connectTo(srv.port()));
    ASSERT_TRUE(second.waitLines(1));
    EXPECT_TRUE(first.closedByServer());
    EXPECT_EQ(srv.connectionCount(), 2);
    ASSERT_TRUE(second.command("NOOP"));
}

//---------------------------------------------------------------------------
// Transfers

struct TransferCase
{
    // The name also becomes the test's suffix, where GoogleTest takes letters, digits and
    // underscores and wants each name to be unique.
    const char *name;
    const char *file;
    // Changes the server's transfer settings before the client connects. An empty function keeps
    // the defaults, and the test checks for that because calling one would throw.
    std::function<void(FakeTransfer &)> knobs;
    QStringList replies; // after the one to PASV
    QByteArray data;
    // False when the server leaves the data connection open, as after a 550; waiting for its close
    // would then time out.
    bool closesData = true;
    bool closesControl = false;
};

class FakeFtpServerRetr : public ::testing::TestWithParam<TransferCase>
{
};

// The control lines are the greeting, the 227 reply and then the replies of the case, hence the
// offset of 2. The data connection is open before RETR is sent, so the number of data connections
// is 1 even for a missing file.
TEST_P(FakeFtpServerRetr, PassiveRetrieval)
{
    const TransferCase &tc = GetParam();
    FakeFtpServer srv;
    srv.addFile("file.bin", "0123456789abcdefghij");
    if (tc.knobs)
        tc.knobs(srv.transfer());
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    ASSERT_TRUE(c.command("PASV"));
    EXPECT_TRUE(c.lines.last().startsWith("227 Entering Passive Mode (127,0,0,1,"));
    ASSERT_TRUE(c.connectData(c.lines.last()));
    c.send(QByteArray("RETR ") + tc.file + "\r\n");
    ASSERT_TRUE(c.waitLines(2 + tc.replies.size()));
    if (tc.closesData) {
        ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    }
    // Gives a surplus reply or data byte time to arrive, so that the exact comparisons below can
    // catch it.
    PumpEvents(50);
    EXPECT_EQ(c.lines.mid(2), tc.replies);
    EXPECT_EQ(c.data, tc.data);
    EXPECT_EQ(srv.dataConnectionCount(), 1);
    EXPECT_EQ(srv.dataBytesSent(), tc.data.size());
    if (tc.closesControl) {
        EXPECT_TRUE(c.closedByServer());
    } else {
        EXPECT_TRUE(srv.clientConnected());
    }
}

// The same 20 bytes that PassiveRetrieval serves as file.bin. What a case expects as data is all
// of them, the first 7 or none.
const QByteArray kContent = "0123456789abcdefghij";
const QString k150 = "150 Opening BINARY mode data connection";
const QString k226 = "226 Transfer complete";

// With no settings changed the order is 150, the data, 226. A first reply that already says 226
// ends the transfer, with no data and no second 226. Failing after 7 bytes gives "0123456" and a
// 426 in place of the 226. For a missing file the 550 is the only reply, and the data connection
// stays open.
INSTANTIATE_TEST_SUITE_P(
    Orders, FakeFtpServerRetr,
    ::testing::Values(
        TransferCase{"Plain", "file.bin", {}, {k150, k226}, kContent},
        TransferCase{"DoneBeforeClose",
                     "file.bin",
                     [](FakeTransfer &t) { t.doneBeforeClose = true; },
                     {k150, k226},
                     kContent},
        TransferCase{"First125",
                     "file.bin",
                     [](FakeTransfer &t) { t.firstReply = "125 Data connection already open\r\n"; },
                     {"125 Data connection already open", k226},
                     kContent},
        TransferCase{"SecondPreliminary",
                     "file.bin",
                     [](FakeTransfer &t) { t.secondReply = "125 Again\r\n"; },
                     {k150, "125 Again", k226},
                     kContent},
        TransferCase{"DoneFirstWithoutData",
                     "file.bin",
                     [](FakeTransfer &t) { t.firstReply = "226 Transfer complete\r\n"; },
                     {k226},
                     {}},
        TransferCase{"Missing", "nothing.bin", {}, {"550 Failed to open file"}, {}, false},
        TransferCase{"FailsAfterPart",
                     "file.bin",
                     [](FakeTransfer &t) { t.failAfter = 7; },
                     {k150, "426 Connection closed; transfer aborted"},
                     kContent.left(7)},
        TransferCase{"Chunks",
                     "file.bin",
                     [](FakeTransfer &t) {
                         // Pieces of 3 bytes cut the 20 into seven, the last one of 2; the client
                         // must still collect them whole and in order.
                         t.chunkSize = 3;
                         t.chunkPauseMs = 5;
                     },
                     {k150, k226},
                     kContent},
        TransferCase{"StallsThenGoesOn",
                     "file.bin",
                     [](FakeTransfer &t) {
                         // The stall is short enough for the wait to outlast it, so the result
                         // must equal the plain case.
                         t.stallAfter = 4;
                         t.stallMs = 150;
                     },
                     {k150, k226},
                     kContent},
        TransferCase{"BytesAfterDone",
                     "file.bin",
                     [](FakeTransfer &t) { t.afterDone = "150 Stray\r\n"; },
                     {k150, k226, "150 Stray"},
                     kContent},
        TransferCase{"BytesAfterDoneBeforeTheDelayedClose",
                     "file.bin",
                     [](FakeTransfer &t) {
                         // All three settings act together: the 226 goes out first, the data
                         // connection closes 100 ms later, and the stray line must reach the
                         // client without harming the data.
                         t.doneBeforeClose = true;
                         t.closeDelayMs = 100;
                         t.afterDone = "150 Stray\r\n";
                     },
                     {k150, k226, "150 Stray"},
                     kContent},
        TransferCase{"ControlClosedAfterDone",
                     "file.bin",
                     [](FakeTransfer &t) { t.closeControlAfterDone = true; },
                     {k150, k226},
                     kContent,
                     true,
                     true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FakeFtpServer, RetrievalWaitsForALateDataConnection)
{
    FakeFtpServer srv;
    srv.addFile("file.bin", kContent);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    ASSERT_TRUE(c.command("PASV"));
    // Kept aside because the 150 reply becomes the last line before the data connection is made.
    const QString pasv = c.lines.last();
    // The server answers 150 although no data connection exists yet. It then holds the data and
    // the 226 until the client connects, which makes the fourth line.
    ASSERT_TRUE(c.command("RETR file.bin"));
    EXPECT_EQ(c.lines.last(), k150);
    ASSERT_TRUE(c.connectData(pasv));
    ASSERT_TRUE(c.waitLines(4));
    ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    EXPECT_EQ(c.lines.last(), k226);
    EXPECT_EQ(c.data, kContent);
}

TEST(FakeFtpServer, ExtendedPassiveListing)
{
    FakeFtpServer srv;
    srv.setListing("a.txt\r\nb.txt\r\n");
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    ASSERT_TRUE(c.command("EPSV"));
    EXPECT_TRUE(c.lines.last().startsWith("229 Entering Extended Passive Mode (|||"));
    // connectData() takes the port from the 229 reply here, as it does from a 227 reply elsewhere.
    ASSERT_TRUE(c.connectData(c.lines.last()));
    c.send("NLST\r\n");
    ASSERT_TRUE(c.waitLines(4));
    ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    EXPECT_EQ(c.data, "a.txt\r\nb.txt\r\n");
}

TEST(FakeFtpServer, ServesOverIPv6Loopback)
{
    FakeFtpServer srv{QHostAddress(QHostAddress::LocalHostIPv6)};
    if (!srv.isListening())
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(srv.host(), "::1");
    srv.addFile("file.bin", kContent);
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port(), QHostAddress(QHostAddress::LocalHostIPv6)));
    ASSERT_TRUE(c.waitLines(1));
    // A 227 reply has room for an IPv4 address only, so the IPv6 session has to use EPSV, whose
    // reply carries just the port.
    ASSERT_TRUE(c.command("EPSV"));
    ASSERT_TRUE(c.connectData(c.lines.last()));
    c.send("RETR file.bin\r\n");
    ASSERT_TRUE(c.waitLines(4));
    ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    EXPECT_EQ(c.data, kContent);
}

TEST(FakeFtpServer, PassiveReplyTextCanBeReplaced)
{
    FakeFtpServer srv;
    // The server fills {p1} and {p2} with the high and low byte of the real port, 195 and 80 for
    // port 50000, while the address stays as written. A test can so offer an address that differs
    // from the one the server listens on.
    srv.setPasvReply("227 Entering Passive Mode (192,0,2,17,{p1},{p2})\r\n");
    srv.setEpsvReply("229 Entering Extended Passive Mode\r\n");
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    ASSERT_TRUE(c.command("PASV"));
    const quint16 port = FtpLineClient::PassivePort(c.lines.last());
    EXPECT_NE(port, 0);
    EXPECT_EQ(c.lines.last(), QStringLiteral("227 Entering Passive Mode (192,0,2,17,%1,%2)")
                                  .arg(port / 256)
                                  .arg(port % 256));
    ASSERT_TRUE(c.command("EPSV"));
    EXPECT_EQ(c.lines.last(), "229 Entering Extended Passive Mode");
}

TEST(FakeFtpServer, ActiveRetrievalConnectsBack)
{
    for (bool extended : {false, true}) {
        FakeFtpServer srv;
        srv.addFile("file.bin", kContent);
        FtpLineClient c;
        ASSERT_TRUE(c.connectTo(srv.port()));
        ASSERT_TRUE(c.waitLines(1));
        // The client listens and the server connects to it. PORT takes the port as two numbers,
        // 4,1 for 1025; EPRT takes it whole, after a 1 for IPv4.
        const quint16 port = c.listenData();
        const QByteArray cmd = extended ? "EPRT |1|127.0.0.1|" + QByteArray::number(port) + "|"
                                        : "PORT 127,0,0,1," + QByteArray::number(port / 256) + "," +
                                              QByteArray::number(port % 256);
        ASSERT_TRUE(c.command(cmd));
        EXPECT_EQ(c.lines.last(),
                  extended ? "200 EPRT command successful" : "200 PORT command successful");
        c.send("RETR file.bin\r\n");
        ASSERT_TRUE(c.waitLines(4));
        ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
        EXPECT_TRUE(c.dataConnected);
        EXPECT_EQ(c.data, kContent);
        EXPECT_THAT(c.lines.mid(2), ElementsAre(k150, k226));
    }
}

TEST(FakeFtpServer, ActiveModeOnlyToLoopback)
{
    FakeFtpServer srv;
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    // In turn: a foreign address, a number too few, port 0, a foreign address for EPRT, an IPv4
    // address under the IPv6 family number, and text without the separators. Each must get a 500.
    for (const char *cmd : {"PORT 192,0,2,1,4,1", "PORT 127,0,0,1,4", "PORT 127,0,0,1,0,0",
                            "EPRT |1|192.0.2.1|1025|", "EPRT |2|127.0.0.1|1025|", "EPRT 1,2"})
        ASSERT_TRUE(c.command(cmd)) << cmd;
    for (const QString &line : c.lines.mid(1))
        EXPECT_TRUE(line.startsWith("500 Illegal")) << line.toStdString();
    // The file is looked up before the data connection, hence 550 first. Once the file exists, 425
    // shows that none of the refused commands left a target behind.
    ASSERT_TRUE(c.command("RETR x"));
    EXPECT_EQ(c.lines.last(), "550 Failed to open file");
    srv.addFile("x", "x");
    ASSERT_TRUE(c.command("RETR x"));
    EXPECT_EQ(c.lines.last(), "425 Use PORT or PASV first");
    EXPECT_EQ(srv.dataConnectionCount(), 0);
}

TEST(FakeFtpServer, AbortStopsARunningTransfer)
{
    FakeFtpServer srv;
    srv.addFile("file.bin", kContent);
    // The transfer stops after 5 bytes for a minute, far longer than the test needs, so ABOR is
    // sure to find it running.
    srv.transfer().stallAfter = 5;
    srv.transfer().stallMs = 60000;
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    ASSERT_TRUE(c.command("ABOR"));
    EXPECT_EQ(c.lines.last(), "225 No transfer to abort");
    ASSERT_TRUE(c.command("PASV"));
    ASSERT_TRUE(c.connectData(c.lines.last()));
    ASSERT_TRUE(c.command("RETR file.bin"));
    ASSERT_TRUE(WaitUntil([&] { return c.data.size() == 5; }));
    // Telnet's interrupt and synch signals, which FTP clients may send ahead of ABOR. The literal
    // is split because A and B are hex digits, which the escape \xf2 would otherwise swallow. The
    // server must recognize the command behind these bytes and still keep them in rawCommands().
    c.send("\xff\xf4\xff\xf2"
           "ABOR\r\n");
    ASSERT_TRUE(c.waitLines(6));
    EXPECT_THAT(c.lines.mid(4), ElementsAre("426 Transfer aborted", "226 Abort successful"));
    EXPECT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    EXPECT_EQ(c.data, kContent.left(5));
    EXPECT_EQ(srv.rawCommands().last(), "\xff\xf4\xff\xf2"
                                        "ABOR");
}

TEST(FakeFtpServer, HandlerCanServeDataItself)
{
    FakeFtpServer srv;
    // The handler takes the place of the built-in RETR, so no file named "any" is needed. serve()
    // uses the settings passed to it, and the PASV data connection made before it.
    srv.setHandler("RETR", [](FakeFtpSession &s, const QString &arg) {
        FakeTransfer how;
        how.doneReply = "250 Done with " + arg.toUtf8() + "\r\n";
        s.serve("made up", how);
    });
    FtpLineClient c;
    ASSERT_TRUE(c.connectTo(srv.port()));
    ASSERT_TRUE(c.waitLines(1));
    ASSERT_TRUE(c.command("PASV"));
    ASSERT_TRUE(c.connectData(c.lines.last()));
    c.send("RETR any\r\n");
    ASSERT_TRUE(c.waitLines(4));
    ASSERT_TRUE(WaitUntil([&] { return c.dataClosed; }));
    EXPECT_EQ(c.data, "made up");
    EXPECT_EQ(c.lines.last(), "250 Done with any");
}

} // namespace
