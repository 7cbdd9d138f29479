/*
 * Drives the FTP client's control connection over real sockets and compares what it reports with
 * what a scripted server sent. A fixture test scripts the greeting or a reply first, starts a
 * request, and runs the event loop until the probe has counted enough request ends, since results
 * arrive through queued events and not on return. The probe's counts and lists grow for the whole
 * test, so a wait for the second end includes the opening as the first, and shown lines are
 * cleared where an exact match is wanted. Some tests call the client's protected routines through
 * a subclass to reach states that a normal session passes through too quickly. The settings tests
 * use a bare client without a server, and one test repeats the greeting check against vsftpd.
 */
#include "ClientProbe.h"
#include "FakeFtpServer.h"
#include "VsftpdServer.h"
#include "WaitUntil.h"

#include "ftp/CodePage.h"
#include "ftp/FtpCli.h"

#include <QTcpServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// Opens the routines a test needs to drive directly.
class ExposedClient : public TCustomFtpCli
{
public:
    using TCustomFtpCli::CheckReady;
    using TCustomFtpCli::FRequestDoneFlag;
    using TCustomFtpCli::HandleError;
    using TCustomFtpCli::SendCommand;
    using TCustomFtpCli::StateChange;
    using TCustomFtpCli::TriggerRequestDone;
};

// Member order matters: the probe holds a reference to the client, so the client must be declared
// before it. The constructor body runs after the probe has hooked its events and adds two that the
// probe leaves free, so neither side overwrites the other.
class ControlConnectionTest : public ::testing::Test
{
protected:
    ControlConnectionTest()
    {
        cli.SetHostName(srv.host());
        cli.SetPort(QString::number(srv.port()));
        cli.OnResponse = [this](TCustomFtpCli *) { ++responses; };
        cli.OnStateChange = [this](TCustomFtpCli *c) { states.push_back(c->State()); };
    }

    /// Opens the control connection and waits for the request to end; its ErrCode or -1.
    int Open()
    {
        // The count is taken before the request starts, so ends left from earlier calls cannot
        // satisfy the wait and a test may call this more than once.
        const std::size_t before = probe.done.size();
        cli.OpenAsync();
        // WaitDone also needs the state to be back at ftpReady, so a request that reported its end
        // but stayed in another state gives -1 as well. Codes are unsigned 16-bit values, so -1
        // cannot be mistaken for one.
        if (!probe.WaitDone(before + 1))
            return -1;
        return probe.done.back().code;
    }

    // Counts how many times the client entered a state, not whether it is in it now; a repeated
    // entry shows up as 2.
    int Count(TFtpState state) const
    {
        return static_cast<int>(std::count(states.begin(), states.end(), state));
    }

    FakeFtpServer srv;
    ExposedClient cli;
    ClientProbe probe{cli};
    int responses = 0;
    std::vector<TFtpState> states;
};

//----------------------------------------------------------------------------
// The greeting

TEST_F(ControlConnectionTest, MultiLineGreeting)
{
    srv.setGreeting("220-Welcome\r\n220-Second line\r\n220 Ready\r\n");
    ASSERT_EQ(Open(), 0);
    EXPECT_THAT(probe.display, ElementsAre("< 220-Welcome", "< 220-Second line", "< 220 Ready"));
    // OnResponse fires once for every line of the greeting, continuation lines included, while the
    // session is announced and the request ended once, on the line "220 Ready".
    EXPECT_EQ(responses, 3);
    EXPECT_EQ(cli.StatusCode(), 220);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("220 Ready"));
    EXPECT_EQ(Count(ftpConnected), 1);
    EXPECT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(probe.done[0].type, ftpOpenAsync);
    EXPECT_THAT(probe.connected, ElementsAre(0));
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_TRUE(cli.Connected());
    EXPECT_EQ(cli.DnsResult(), QStringLiteral("127.0.0.1"));
    // Unlike LastResponse, which keeps the final line without its line end, this text keeps all
    // three lines, each with its CRLF.
    EXPECT_EQ(cli.LastMultiResponse(),
              QStringLiteral("220-Welcome\r\n220-Second line\r\n220 Ready\r\n"));
}

TEST_F(ControlConnectionTest, GreetingSplitAcrossReads)
{
    srv.setChunking(2, 30);
    srv.setGreeting("220 Ready\r\n");
    // However the bytes are divided, the line must be put together before it is handled: one shown
    // line and one response, not one for each read.
    ASSERT_EQ(Open(), 0);
    EXPECT_THAT(probe.display, ElementsAre("< 220 Ready"));
    EXPECT_EQ(responses, 1);
}

TEST_F(ControlConnectionTest, LineEnds)
{
    // Each row: the greeting bytes, whether a bare LF ends a line, and what is shown.
    struct Row
    {
        QByteArray greeting;
        bool acceptLF;
        QStringList shown;
    };
    // In the second row both CRs before the LF are dropped. In the third the empty line between
    // the two LFs is a line of its own, shown as "< ", and does not end the reply. In the last the
    // LF is ordinary text, so the two parts come out as one line.
    const Row rows[] = {
        {"220 Ready\n", true, {"< 220 Ready"}},
        {"220 Ready\r\r\n", true, {"< 220 Ready"}},
        {"220-a\n\n220 Ready\r\n", true, {"< 220-a", "< ", "< 220 Ready"}},
        {"220 a\n220 Ready\r\n", false, {"< 220 a\n220 Ready"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.greeting.toStdString());
        FakeFtpServer server;
        server.setGreeting(row.greeting);
        ExposedClient client;
        ClientProbe seen(client);
        client.SetHostName(server.host());
        client.SetPort(QString::number(server.port()));
        // A new client accepts a bare LF by default, so the rows that need CRLF must set an empty
        // option set explicitly.
        client.SetOptions(row.acceptLF ? TFtpOptions{ftpAcceptLF} : TFtpOptions{});
        client.OpenAsync();
        ASSERT_TRUE(seen.WaitDone());
        EXPECT_EQ(seen.done[0].code, 0);
        EXPECT_EQ(seen.display, row.shown);
    }
}

TEST_F(ControlConnectionTest, BareLFWaitsForCRLFWithoutTheOption)
{
    cli.SetOptions({});
    srv.setGreeting("220 Ready\n");
    // Open() would wait for an end that cannot come yet, so the request is started directly.
    cli.OpenAsync();
    // The wait is expected to run out: for a full second nothing may be shown, and the client must
    // still be waiting for the greeting.
    EXPECT_FALSE(WaitUntil([&] { return !probe.display.isEmpty(); }, 1));
    EXPECT_EQ(cli.State(), ftpWaitingBanner);
    // The CRLF sent here completes the line begun by the greeting. The joined text starts with
    // 220, so the opening succeeds with a single shown line.
    srv.sendUnsolicited("220 Now\r\n");
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_THAT(probe.display, ElementsAre("< 220 Ready\n220 Now"));
}

TEST_F(ControlConnectionTest, RefusedGreeting)
{
    srv.setGreeting("421 Service not available\r\n");
    // The request ends with 500 and not 421, because the closing of the connection sets the final
    // status. The server's own 421 line survives in ErrorMessage, while LastResponse holds the
    // client's text about the close.
    EXPECT_EQ(Open(), 500);
    EXPECT_EQ(cli.StatusCode(), 500);
    EXPECT_EQ(cli.LastResponse(),
              QStringLiteral("500 Control connection closed - Winsock - No Error (#0)"));
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("421 Service not available"));
    EXPECT_EQ(cli.RequestResult(), 500);
    EXPECT_TRUE(probe.connected.empty());
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
}

TEST_F(ControlConnectionTest, ServerClosesDuringTheGreeting)
{
    srv.setGreeting("220-Welcome\r\n");
    cli.OpenAsync();
    // Dropping the client only after the first line was shown puts the close in the middle of a
    // reply: "220-" promises more lines, so the request is still open.
    ASSERT_TRUE(WaitUntil([&] { return !probe.display.isEmpty(); }));
    srv.dropClient();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].code, 500);
    EXPECT_TRUE(cli.LastResponse().startsWith(QLatin1String("500 Control connection closed - ")));
    EXPECT_FALSE(cli.Connected());
}

//----------------------------------------------------------------------------
// Lookup and connect failures

TEST_F(ControlConnectionTest, ConnectRefused)
{
    quint16 closedPort = 0;
    {
        // Listening on a port chosen by the system and closing the socket at the end of the block
        // yields a port number on which nothing listens, so the connection is refused rather than
        // left to time out.
        QTcpServer probeServer;
        ASSERT_TRUE(probeServer.listen(QHostAddress::LocalHost));
        closedPort = probeServer.serverPort();
    }
    cli.SetPort(QString::number(closedPort));
    // Two codes are reported: the request end carries the socket error 10061, Winsock's number for
    // a refused connection, while the status and request result are 500.
    EXPECT_EQ(Open(), 10061);
    EXPECT_EQ(cli.StatusCode(), 500);
    EXPECT_EQ(cli.RequestResult(), 500);
    EXPECT_EQ(cli.LastResponse(),
              QStringLiteral("500 Connect error - Connection refused (#10061)"));
    EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
    // No session was opened, so no closing of one may be announced.
    EXPECT_TRUE(probe.closed.empty());
}

TEST_F(ControlConnectionTest, LookupFailures)
{
    // An unknown name fails in the lookup; an empty one is refused before it
    // starts and still ends the request.
    cli.SetHostName(QStringLiteral("no-such-host.invalid"));
    // The lookup error differs between systems, so the code is only required to be an error (not
    // 0) from a request that did end (not -1).
    const int code = Open();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_TRUE(cli.LastResponse().startsWith(QLatin1String("500 DNS lookup error - ")))
        << cli.LastResponse().toStdString();
    EXPECT_EQ(cli.StatusCode(), 500);
    EXPECT_EQ(cli.State(), ftpReady);

    cli.SetHostName(QString());
    EXPECT_EQ(Open(), 500);
    EXPECT_TRUE(cli.LastResponse().startsWith(QLatin1String("500 DNS lookup error - ")));
    EXPECT_EQ(cli.State(), ftpReady);
}

TEST_F(ControlConnectionTest, BadPortEndsTheRequest)
{
    // The port is a string that may be a service name, as the default "ftp" is. A name that cannot
    // be resolved must end the request through the normal events, with the error text in the 500
    // line, and not leave the client busy.
    cli.SetPort(QStringLiteral("no-such-service"));
    EXPECT_EQ(Open(), 500);
    EXPECT_TRUE(cli.LastResponse().startsWith(QLatin1String("500 ESocketException: ")))
        << cli.LastResponse().toStdString();
    EXPECT_EQ(cli.State(), ftpReady);
}

//----------------------------------------------------------------------------
// Command replies

TEST_F(ControlConnectionTest, ReplyLinesAndFinalLine)
{
    ASSERT_EQ(Open(), 0);
    // The rule: a line continues the reply unless it starts with a number not followed by "-".
    srv.setReply(QStringLiteral("NOOP"), "230-Welcome\r\n to the server\r\n230 Logged in\r\n");
    // QuoteAsync sends the text of LocalFileName as the command, so this sets the command and not
    // a file.
    cli.SetLocalFileName(QStringLiteral("NOOP"));
    probe.display.clear();
    cli.QuoteAsync();
    ASSERT_TRUE(probe.WaitDone(2));
    // " to the server" does not start with a number, so it continues the reply even without a
    // code; "230 Logged in" has a space after the number and ends it.
    EXPECT_THAT(probe.display,
                ElementsAre("> NOOP", "< 230-Welcome", "<  to the server", "< 230 Logged in"));
    EXPECT_EQ(cli.StatusCode(), 230);
    EXPECT_EQ(probe.done[1].code, 0);

    // "100 items follow" ends the reply; "250 End" then arrives while idle.
    srv.setReply(QStringLiteral("STAT"), "250-Listing\r\n100 items follow\r\n250 End\r\n");
    cli.SetLocalFileName(QStringLiteral("STAT"));
    probe.display.clear();
    cli.QuoteAsync();
    ASSERT_TRUE(probe.WaitDone(3));
    // The request ends at "100 items follow", although its number differs from the 250 that began
    // the reply. "250 End" may be handled after that, so the test waits for the fourth entry: the
    // command and three lines.
    ASSERT_TRUE(WaitUntil([&] { return probe.display.size() == 4; }));
    EXPECT_THAT(probe.display,
                ElementsAre("> STAT", "< 250-Listing", "< 100 items follow", "< 250 End"));
    // A line that comes while idle is only shown and recorded as the last response.
    EXPECT_EQ(cli.StatusCode(), 100);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("250 End"));
    EXPECT_EQ(probe.done.size(), 3u);
}

TEST_F(ControlConnectionTest, TwoRepliesInOneRead)
{
    ASSERT_EQ(Open(), 0);
    // Both replies come in one write: the first ends the request, the second
    // is taken in the same event and only shown.
    srv.setReply(QStringLiteral("NOOP"), "200 First\r\n211 Second\r\n");
    cli.SetLocalFileName(QStringLiteral("NOOP"));
    probe.display.clear();
    cli.QuoteAsync();
    ASSERT_TRUE(probe.WaitDone(2));
    EXPECT_THAT(probe.display, ElementsAre("> NOOP", "< 200 First", "< 211 Second"));
    EXPECT_EQ(probe.done[1].code, 0);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("211 Second"));
    // The status stays that of the reply that ended the request; the extra line changes
    // LastResponse alone.
    EXPECT_EQ(cli.StatusCode(), 200);
}

TEST_F(ControlConnectionTest, OverlongLineEndsTheRequest)
{
    // The 40000 bytes exceed the limit of 32767 before any line end is seen, so the client gives
    // up on the line instead of collecting it further.
    srv.setGreeting(QByteArray(40000, 'x') + "\r\n");
    EXPECT_EQ(Open(), 500);
    EXPECT_EQ(cli.StatusCode(), 500);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("500 Reply line longer than 32767 bytes"));
    EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
}

TEST_F(ControlConnectionTest, ZeroByteEndsTheRequest)
{
    // The length is given because a plain C string would stop at the zero byte: 6 bytes before it,
    // the zero itself, 3 letters and CRLF make 12.
    srv.setGreeting(QByteArray("220 Re\0ady\r\n", 12));
    EXPECT_EQ(Open(), 500);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("500 Reply line holds a zero byte"));
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
}

TEST_F(ControlConnectionTest, LastMultiResponseStopsGrowingAt65536)
{
    ASSERT_EQ(Open(), 0);
    QByteArray reply;
    const QByteArray line = "211-" + QByteArray(995, 'y') + "\r\n"; // 1001 characters a line
    for (int i = 0; i < 70; ++i)
        reply += line;
    reply += "211 End\r\n";
    srv.setReply(QStringLiteral("STAT"), reply);
    cli.SetLocalFileName(QStringLiteral("STAT"));
    cli.QuoteAsync();
    ASSERT_TRUE(probe.WaitDone(2));
    // One response for the greeting, 70 continuation lines and the final line: the limit on the
    // collected text does not stop lines from being handled.
    EXPECT_EQ(responses, 1 + 71);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("211 End"));
    // Lines are added while the text is shorter than 65536 characters.
    EXPECT_EQ(cli.LastMultiResponse().size(), 66 * 1001);
    // After 65 lines the text has 65065 characters, still under 65536, so the 66th is added whole
    // and makes 66066. From then on nothing is added, and the final line is missing here although
    // LastResponse has it.
    EXPECT_FALSE(cli.LastMultiResponse().contains(QLatin1String("211 End")));
}

//----------------------------------------------------------------------------
// Sending, completion and closing

TEST_F(ControlConnectionTest, CommandsWithoutAConnection)
{
    struct Row
    {
        const char *command;
        const char *response;
        int status;
        uint16_t errCode;
    };
    // Without a connection an ordinary command fails with 550, but QUIT has already reached its
    // goal and counts as success: status 200 and error code 0.
    static const Row rows[] = {
        {"NOOP", "550 not connected", 550, 550},
        {"QUIT", "200 not connected", 200, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.command);
        const std::size_t before = probe.done.size();
        // An end is reported once until this flag is cleared. SendCommand is called directly here,
        // so the test clears the flag itself; otherwise the second row could be silenced by the
        // end of the first.
        cli.FRequestDoneFlag = false;
        cli.SendCommand(QString::fromLatin1(row.command));
        EXPECT_EQ(probe.done.size(), before) << "request done must come from the queue";
        ASSERT_TRUE(probe.WaitDone(before + 1));
        EXPECT_EQ(cli.LastResponse(), QString::fromLatin1(row.response));
        EXPECT_EQ(cli.StatusCode(), row.status);
        EXPECT_EQ(cli.RequestResult(), row.status);
        EXPECT_EQ(probe.done.back().code, row.errCode);
        EXPECT_FALSE(cli.Connected());
    }
}

TEST_F(ControlConnectionTest, RequestDoneOnceAndOnlyAfterTheCallReturns)
{
    cli.FRequestDoneFlag = false;
    cli.TriggerRequestDone(0);
    cli.TriggerRequestDone(0);
    // The end is queued, so nothing has arrived when the calls return. Pumping events afterwards
    // gives a second, unwanted end time to show up before the count is checked.
    EXPECT_TRUE(probe.done.empty());
    EXPECT_EQ(cli.State(), ftpReady);
    PumpEvents(50);
    ASSERT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(probe.done[0].code, 0);
}

TEST_F(ControlConnectionTest, PasswordIsMaskedInTheDisplayOnly)
{
    ASSERT_EQ(Open(), 0);
    cli.SendCommand(QStringLiteral("PASS secret"));
    ASSERT_TRUE(WaitUntil([&] { return srv.commands().size() == 1; }));
    EXPECT_THAT(srv.commands(), ElementsAre("PASS secret"));
    EXPECT_TRUE(probe.display.contains(QStringLiteral("> PASS ********")));
    EXPECT_TRUE(probe.display.filter(QStringLiteral("secret")).isEmpty());
    // Masking applies to the shown line; OnCommand receives the command as it goes to the server.
    EXPECT_THAT(probe.commands, ElementsAre("PASS secret"));
}

TEST_F(ControlConnectionTest, OnCommandMayChangeTheCommand)
{
    ASSERT_EQ(Open(), 0);
    // Replaces the probe's own handler. The command is passed by reference, and the changed text
    // is both what is sent and what is shown.
    cli.OnCommand = [](TCustomFtpCli *, QString &cmd) { cmd = QStringLiteral("SYST"); };
    cli.SendCommand(QStringLiteral("NOOP"));
    ASSERT_TRUE(WaitUntil([&] { return srv.commands().size() == 1; }));
    EXPECT_THAT(srv.commands(), ElementsAre("SYST"));
    EXPECT_TRUE(probe.display.contains(QStringLiteral("> SYST")));
}

TEST_F(ControlConnectionTest, OpenWhileConnectedOrBusy)
{
    ASSERT_EQ(Open(), 0);
    const std::size_t doneBefore = probe.done.size();
    const std::size_t statesBefore = states.size();
    cli.OpenAsync();
    EXPECT_THAT(probe.errors, ElementsAre("FTP component already connected"));
    EXPECT_EQ(states.size(), statesBefore);
    // Request ends come from the queue, so events must be pumped before the absence of a new one
    // means anything.
    PumpEvents(50);
    EXPECT_EQ(probe.done.size(), doneBefore);

    ExposedClient busy;
    ClientProbe seen(busy);
    // Puts a client without any connection into a busy state by hand, so the refusal can be
    // checked without timing a real reply. The probe's OnError matters here: without a handler the
    // error would be thrown.
    busy.StateChange(ftpWaitingResponse);
    busy.OpenAsync();
    EXPECT_THAT(seen.errors, ElementsAre("FTP component not ready, state Waiting Response"));
    EXPECT_THAT(seen.display, ElementsAre("Not ready for Open"));
}

TEST_F(ControlConnectionTest, ServerDropsAnIdleConnection)
{
    ASSERT_EQ(Open(), 0);
    srv.dropClient();
    ASSERT_TRUE(WaitUntil([&] { return !probe.closed.empty(); }));
    EXPECT_THAT(probe.closed, ElementsAre(0));
    // An idle close leaves ftpInternalReady and not ftpReady. CheckReady accepts both, which lets
    // the next opening start from here, and since no request was running, no further end is
    // reported.
    EXPECT_EQ(cli.State(), ftpInternalReady);
    EXPECT_FALSE(cli.Connected());
    PumpEvents(50);
    EXPECT_EQ(probe.done.size(), 1u);
    // The next request may open afresh.
    EXPECT_EQ(Open(), 0);
}

//----------------------------------------------------------------------------
// Settings and error routines

TEST(FtpClientObjectTest, NewClientDefaults)
{
    TCustomFtpCli cli;
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
    EXPECT_EQ(cli.StatusCode(), 0);
    EXPECT_TRUE(cli.Binary());
    EXPECT_EQ(cli.Port(), QStringLiteral("ftp"));
    EXPECT_EQ(cli.Options(), TFtpOptions{ftpAcceptLF});
    EXPECT_EQ(cli.ShareMode(), ftpShareExclusive);
    EXPECT_EQ(cli.LocalAddr(), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(cli.LocalAddr6(), QStringLiteral("::"));
    EXPECT_EQ(cli.DataSocketRcvBufSize(), 8192);
    EXPECT_EQ(cli.DataSocketSndBufSize(), 8192);
    EXPECT_EQ(cli.SocketFamily(), sfIPv4);
    EXPECT_EQ(cli.ConnectionType(), ftpDirect);
    EXPECT_FALSE(cli.Passive());
    EXPECT_EQ(cli.ProxyPort(), QStringLiteral("ftp"));
    EXPECT_EQ(cli.Language(), QStringLiteral("EN"));
    EXPECT_EQ(cli.BandwidthLimit(), 10000);
    EXPECT_EQ(cli.BandwidthSampling(), 1000);
    EXPECT_EQ(cli.CloseEndSecs(), 5u);
    EXPECT_EQ(cli.TransferMode(), ftpTransModeZDeflate);
    EXPECT_EQ(cli.NewOpts(), QStringLiteral("MODE Z LEVEL 8"));
    EXPECT_TRUE(cli.ZlibWorkDir().endsWith(QLatin1Char('/')));
    EXPECT_FALSE(cli.UsePasvAddress());
}

TEST(FtpClientObjectTest, SetterRules)
{
    ExposedClient cli;
    ClientProbe probe(cli);

    cli.SetDataPortRangeEnd(65535);
    EXPECT_EQ(cli.DataPortRangeEnd(), 65535u);
    // One past the limit is reported through OnError and the earlier value stays: 65535 for the
    // end of the range and the initial 0 for its start.
    cli.SetDataPortRangeEnd(65536);
    cli.SetDataPortRangeStart(70000);
    EXPECT_THAT(probe.errors, ElementsAre("DataPortRangeEnd must be in the range 0..65535",
                                          "DataPortRangeStart must be in the range 0..65535"));
    EXPECT_EQ(cli.DataPortRangeEnd(), 65535u);
    EXPECT_EQ(cli.DataPortRangeStart(), 0u);

    // Sizes below 1024 are raised to it without an error, so 100 and 1023 both give 1024, while
    // larger values are kept as they are.
    cli.SetDataSocketRcvBufSize(100);
    cli.SetDataSocketSndBufSize(1023);
    EXPECT_EQ(cli.DataSocketRcvBufSize(), 1024);
    EXPECT_EQ(cli.DataSocketSndBufSize(), 1024);
    cli.SetDataSocketRcvBufSize(65536);
    EXPECT_EQ(cli.DataSocketRcvBufSize(), 65536);

    // The system's code page is stored as 0; 437, an OEM code page, is never the system's.
    cli.SetCodePage(SystemCodePage());
    EXPECT_EQ(cli.CodePage(), 0u);
    cli.SetCodePage(437);
    EXPECT_EQ(cli.CodePage(), 437u);

    static const TFtpShareMode modes[] = {ftpShareCompat, ftpShareExclusive, ftpShareDenyWrite,
                                          ftpShareDenyRead, ftpShareDenyNone};
    for (TFtpShareMode mode : modes) {
        cli.SetShareMode(mode);
        EXPECT_EQ(cli.ShareMode(), mode);
    }
    // The loop above ended with ftpShareDenyNone, so reading back exclusive shows that an unknown
    // value selects it rather than leaving the last mode in place. An unknown display mode
    // likewise becomes ftpLineByLine.
    cli.SetShareMode(static_cast<TFtpShareMode>(9));
    EXPECT_EQ(cli.ShareMode(), ftpShareExclusive);

    cli.SetBinary(false);
    EXPECT_FALSE(cli.Binary());
    cli.SetDisplayFileMode(5);
    EXPECT_EQ(cli.DisplayFileMode(), ftpLineByLine);

    cli.SetConnectionType(ftpSocks5);
    // With SOCKS5 passive mode cannot be switched off, so the request is overruled; after the
    // return to a direct connection the same call takes effect.
    cli.SetPassive(false);
    EXPECT_TRUE(cli.Passive());
    cli.SetConnectionType(ftpDirect);
    cli.SetPassive(false);
    EXPECT_FALSE(cli.Passive());
}

TEST(FtpClientObjectTest, HandleErrorAndCheckReady)
{
    ExposedClient cli;
    try {
        cli.HandleError(QStringLiteral("boom"));
        FAIL() << "no exception without OnError";
    } catch (const FtpException &e) {
        EXPECT_STREQ(e.what(), "boom");
    }

    QString seen;
    cli.OnError = [&seen](TCustomFtpCli *, QString &msg) {
        seen = msg;
        msg = QStringLiteral("changed");
    };
    cli.StateChange(ftpWaitingBanner);
    // With OnError set, a client that is not ready gives false and a message instead of an
    // exception, so callers must look at the result.
    EXPECT_FALSE(cli.CheckReady());
    EXPECT_EQ(seen, QStringLiteral("FTP component not ready, state Waiting Banner"));
    for (TFtpState ready : {ftpReady, ftpInternalReady, ftpPasvReady}) {
        cli.StateChange(ready);
        EXPECT_TRUE(cli.CheckReady());
    }
}

//----------------------------------------------------------------------------
// A real server

TEST(RealServerControlTest, GreetingAndSessionConnected)
{
    VsftpdServer server;
    // Skips the test where vsftpd cannot be started, so a machine without it does not count as a
    // failure.
    VSFTPD_START_OR_SKIP(server);
    TCustomFtpCli cli;
    ClientProbe probe(cli);
    cli.SetHostName(server.host());
    cli.SetPort(QString::number(server.port()));
    cli.OpenAsync();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].code, 0);
    EXPECT_EQ(cli.StatusCode(), 220);
    EXPECT_THAT(probe.connected, ElementsAre(0));
    EXPECT_TRUE(cli.Connected());
    EXPECT_TRUE(cli.LastResponse().startsWith(QLatin1String("220")));
}

} // namespace

namespace {

//----------------------------------------------------------------------------
// Keep-alive

TEST_F(ControlConnectionTest, TheControlConnectionKeepsAlive)
{
    // Keep-alive with the system's times until KeepAliveSecs is set.
    ASSERT_EQ(Open(), 0);
    EXPECT_TRUE(cli.ControlSocket()->KeepAliveState().On);

    // 60 s idle, then a probe every 15 s, 4 unanswered ending it: set on the open connection.
    cli.SetKeepAliveSecs(60);
    const TKeepAliveState state = cli.ControlSocket()->KeepAliveState();
    EXPECT_TRUE(state.On);
    // Systems that report the times (Linux; Windows 10 1709 and later) show them.
    if (state.IdleMs >= 0) {
        EXPECT_EQ(state.IdleMs, 60000);
        EXPECT_EQ(state.IntervalMs, 15000);
    }
    // A negative value means the system does not report that setting, so each is checked only when
    // it is known.
    if (state.Probes >= 0) {
        EXPECT_EQ(state.Probes, TCustomFtpCli::KeepAliveProbes);
    }
#ifdef Q_OS_LINUX
    EXPECT_EQ(state.IdleMs, 60000);
    EXPECT_EQ(state.Probes, 4);
#endif
    // The data connection is left as the system makes it.
    EXPECT_FALSE(cli.DataSocket()->KeepAliveState().On);
}

TEST_F(ControlConnectionTest, KeepAliveIsSetBeforeTheConnection)
{
    // Set while no socket is open, the value has to be kept and applied when the connection is
    // made.
    cli.SetKeepAliveSecs(9);
    ASSERT_EQ(Open(), 0);
    const TKeepAliveState state = cli.ControlSocket()->KeepAliveState();
    EXPECT_TRUE(state.On);
    if (state.IdleMs >= 0) {
        EXPECT_EQ(state.IdleMs, 9000);
        // The interval is a quarter of the idle time in whole seconds: 60 s gives 15 s, and 9 s
        // gives 2 s, not 2.25.
        EXPECT_EQ(state.IntervalMs, 2000);
    }
}

} // namespace
