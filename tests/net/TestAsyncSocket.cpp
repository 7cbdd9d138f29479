/*
 * Drives TAsyncSocket over loopback connections and checks which callbacks it raises, in which
 * order, with which code and in which state. A typical test hooks an EventLog to the socket,
 * starts an operation, pumps the event loop with WaitUntil until the awaited event shows up, and
 * compares the log's strings with an exact list. The far end is either a QtPeer, which shows what
 * plain Qt sees, or the second half of a SocketPair, whose connection passes through Accept and
 * Dup. Attach assigns the connect, close and data callbacks, so a test that wants its own handler
 * for one of them sets it afterwards. Client, server and test share one event loop, so nothing
 * arrives on either side until something pumps it.
 */
#include "net/AsyncSocket.h"

#include "SystemHelpers.h"
#include "WaitUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using ::testing::ElementsAre;

namespace {

// A plain Qt server on 127.0.0.1 that keeps the connections it accepts.
class QtPeer
{
public:
    // Port 0 lets the system pick a free port, which port() then reports, so tests do not depend
    // on a fixed number. The check is an EXPECT because the ASSERT macros return from the function
    // and cannot be used in a constructor.
    QtPeer()
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop
            // drains the queue until it gets null. The sockets are children of m_server and are
            // deleted with it, so the raw pointers need no delete here.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                m_conns.push_back(s);
                // Bytes from every accepted connection go into the one buffer, so its content is
                // only meaningful for a test with a single client.
                QObject::connect(s, &QIODevice::readyRead, [this, s] { received += s->readAll(); });
            }
        });
    }

    QString port() const { return QString::number(m_server.serverPort()); }

    /// The first accepted connection, once it is there.
    QTcpSocket *conn()
    {
        // The client can see its connect succeed before the server side has handled newConnection,
        // because the system completes the handshake by itself. Hence the wait; if it runs out,
        // the caller gets nullptr.
        WaitUntil([this] { return !m_conns.empty(); });
        return m_conns.empty() ? nullptr : m_conns.front();
    }

    // Declared before m_server, so it still exists while the server, destroyed first, deletes its
    // sockets with their readyRead lambdas.
    QByteArray received;

private:
    QTcpServer m_server;
    std::vector<QTcpSocket *> m_conns;
};

// Records what a TAsyncSocket raises, in order.
class EventLog
{
public:
    /// `readChunk`: bytes read per OnDataAvailable (0: as many as 64 KiB).
    void Attach(TAsyncSocket &s, int readChunk = 0)
    {
        // Kept in a member because the data handler captures only `this` and looks the size up on
        // each call.
        m_readChunk = readChunk;
        s.OnSessionConnected = [this](TAsyncSocket *, uint16_t e) {
            events << QStringLiteral("connected %1").arg(e);
        };
        s.OnSessionClosed = [this](TAsyncSocket *, uint16_t e) {
            events << QStringLiteral("closed %1").arg(e);
        };
        s.OnDataAvailable = [this](TAsyncSocket *sock, uint16_t) {
            // Counts every call, unlike the "data" entries in events, which are merged. It goes up
            // before the read, so a call that finds no bytes counts too.
            ++dataEvents;
            ++m_depth;
            // Depth rises on entry and falls on exit. If Receive raised OnDataAvailable from
            // inside this handler, the inner call would see a depth of 2, so a maxDepth of 1 shows
            // that the handler was not re-entered.
            maxDepth = std::max(maxDepth, m_depth);
            std::vector<char> buf(m_readChunk > 0 ? size_t(m_readChunk) : 65536);
            const int n = sock->Receive(buf.data(), int(buf.size()));
            if (n > 0)
                received.append(buf.data(), n);
            // A run of data events leaves one entry, because TCP may split the stream in any way.
            // 3000 bytes read one at a time and 3000 read at once both log a single "data", and
            // the expected lists stay exact.
            if (events.isEmpty() || events.last() != QLatin1String("data"))
                events << QStringLiteral("data");
            --m_depth;
        };
    }

    bool Has(const QString &event) const { return events.contains(event); }
    int Count(const QString &event) const { return int(events.count(event)); }
    // Matches any code, so a wait on it ends for "closed 0" as well as for "closed 10054", and the
    // test can then check which one came.
    bool Closed() const
    {
        for (const QString &e : events) {
            if (e.startsWith(QLatin1String("closed")))
                return true;
        }
        return false;
    }

    QStringList events;
    QByteArray received;
    int dataEvents = 0;
    int maxDepth = 0;

private:
    int m_readChunk = 0;
    int m_depth = 0;
};

// Index 0 gives 'a', 25 gives 'z' and 26 gives 'a' again, so lost, repeated or swapped bytes show
// up in a comparison unless the shift is a multiple of 26.
QByteArray Pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

/// A loopback port on which nothing listens (just released).
QString ClosedPort()
{
    // Binding to port 0 and closing again yields a number that was free a moment ago. A connect to
    // it is refused as long as no other program takes the port in between.
    QTcpServer s;
    EXPECT_TRUE(s.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(s.serverPort());
    s.close();
    return port;
}

// Only starts the connect. The outcome comes later through OnSessionConnected, while a setting
// that makes a start impossible throws out of Connect.
void StartConnect(TAsyncSocket &s, const QString &port, const QString &addr = "127.0.0.1")
{
    s.SetAddr(addr);
    s.SetPort(port);
    s.Connect();
}

// Needs a log that is attached to `s` and still empty, because it waits for the first event and
// then judges that one. A refused connect also ends the wait, so it returns false at once instead
// of using up the time limit.
bool ConnectTo(TAsyncSocket &s, EventLog &log, const QString &port)
{
    StartConnect(s, port);
    return WaitUntil([&] { return !log.events.isEmpty(); }) &&
           log.events.first() == QLatin1String("connected 0");
}

// Two connected TAsyncSockets: `client` connected to a listener, `server`
// carrying the accepted connection through Accept and Dup.
struct SocketPair
{
    TAsyncSocket listener;
    TAsyncSocket client;
    TAsyncSocket server;
    EventLog clientLog;
    EventLog serverLog;

    bool Open(int clientChunk = 0, int serverChunk = 0)
    {
        clientLog.Attach(client, clientChunk);
        serverLog.Attach(server, serverChunk);
        // Stays -1 until Accept has delivered a handle, which is what the wait below tests for.
        TSocketHandle handle = -1;
        listener.SetAddr("127.0.0.1");
        listener.SetPort("0");
        listener.OnSessionAvailable = [&](TAsyncSocket *s, uint16_t) { handle = s->Accept(); };
        listener.Listen();
        // The listener asked for port 0, so the real number can be read only after Listen has
        // bound it.
        StartConnect(client, QString::number(listener.LocalPort()));
        // The two halves finish independently: the client may report its connect before the
        // listener has accepted, or after. Both are needed before Dup.
        if (!WaitUntil([&] { return handle >= 0 && clientLog.Has("connected 0"); }))
            return false;
        // The accepted handle is independent of the listening socket and stays usable. Closing
        // here also means that the handler, which writes to the local `handle`, gets no more
        // connections to announce after a successful Open.
        listener.Close();
        server.Dup(handle);
        // Dup raises no connect event, so success is read from the state and not from serverLog.
        return server.State() == wsConnected;
    }
};

//---------------------------------------------------------------------------
// Connect

TEST(AsyncSocketConnect, ConnectsOnceAndReportsAddresses)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    EXPECT_EQ(s.State(), wsClosed);
    StartConnect(s, peer.port());
    EXPECT_EQ(s.State(), wsConnecting);
    ASSERT_TRUE(WaitUntil([&] { return !log.events.isEmpty(); }));
    // The wait above ends at the first event. This extra pump gives a second or stray one time to
    // arrive, so the exact list also proves that nothing followed. Other tests pump after their
    // wait for the same reason.
    PumpEvents(50);
    EXPECT_THAT(log.events, ElementsAre("connected 0"));
    EXPECT_EQ(s.State(), wsConnected);
    EXPECT_EQ(s.PeerAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(QString::number(s.PeerPort()), peer.port());
    EXPECT_EQ(s.LocalAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_NE(s.LocalPort(), 0);
    EXPECT_EQ(s.CurrentSocketFamily(), sfIPv4);
}

TEST(AsyncSocketConnect, RefusedConnectReportsCodeAndNoClose)
{
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    StartConnect(s, ClosedPort());
    ASSERT_TRUE(WaitUntil([&] { return !log.events.isEmpty(); }));
    PumpEvents(100);
    // Events carry Winsock numbers: 10061 is WSAECONNREFUSED, the same value LastError gives
    // below. A refused connect is reported through the connect event, with no closed event after
    // it.
    EXPECT_THAT(log.events, ElementsAre("connected 10061"));
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(s.LastError(), WSAECONNREFUSED);
    // It never was open: closing now raises nothing either.
    s.Close();
    EXPECT_THAT(log.events, ElementsAre("connected 10061"));
}

TEST(AsyncSocketConnect, RefusedConnectIsReportedAfterConnectReturns)
{
    TAsyncSocket s;
    bool insideConnect = false;
    bool raisedInside = false;
    // insideConnect is true only while StartConnect runs, and the handler copies it. An event
    // raised from within Connect would therefore leave raisedInside true, while one raised later
    // from the event loop leaves it false.
    s.OnSessionConnected = [&](TAsyncSocket *, uint16_t) { raisedInside = insideConnect; };
    insideConnect = true;
    StartConnect(s, ClosedPort());
    insideConnect = false;
    ASSERT_TRUE(WaitUntil([&] { return s.State() == wsClosed; }));
    PumpEvents(50);
    EXPECT_FALSE(raisedInside);
}

TEST(AsyncSocketConnect, CallsThatCannotStartThrow)
{
    // Each row must fail inside Connect: it throws, sets LastError, leaves the socket closed and
    // raises no event. The rows cover port 0, a port above 65535, an unknown service name, an
    // empty port, an address with a blank in it, an empty address and a protocol other than tcp.
    const struct
    {
        const char *addr;
        const char *port;
        const char *proto;
    } cases[] = {
        {"127.0.0.1", "0", "tcp"},
        {"127.0.0.1", "70000", "tcp"},
        {"127.0.0.1", "no-such-service-here", "tcp"},
        {"127.0.0.1", "", "tcp"},
        {"192. 0.2.17", "21", "tcp"},
        {"", "21", "tcp"},
        {"127.0.0.1", "21", "udp"},
    };
    for (const auto &c : cases) {
        // A fresh socket for each row, so that a non-zero LastError can only come from this row's
        // Connect.
        TAsyncSocket s;
        EventLog log;
        log.Attach(s);
        s.SetAddr(c.addr);
        s.SetPort(c.port);
        s.SetProto(c.proto);
        EXPECT_THROW(s.Connect(), ESocketException) << c.addr << ":" << c.port;
        EXPECT_EQ(s.State(), wsClosed);
        EXPECT_NE(s.LastError(), 0);
        PumpEvents(10);
        EXPECT_TRUE(log.events.isEmpty()) << c.addr << ":" << c.port;
    }
}

TEST(AsyncSocketConnect, ConnectWhileConnectedThrows)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    EXPECT_THROW(s.Connect(), ESocketException);
    EXPECT_EQ(s.State(), wsConnected);
}

TEST(AsyncSocketConnect, BindsTheLocalAddress)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    s.SetLocalAddr("127.0.0.2");
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    EXPECT_EQ(s.LocalAddress(), QHostAddress("127.0.0.2"));
    QTcpSocket *conn = peer.conn();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->peerAddress(), QHostAddress("127.0.0.2"));
}

TEST(AsyncSocketConnect, IPv6Loopback)
{
    TAsyncSocket listener;
    listener.SetAddr("::1");
    listener.SetPort("0");
    try {
        listener.Listen();
    } catch (const ESocketException &e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    // The listener was given no family, so sfIPv6 follows from the address "::1". The connecting
    // socket below does get the family set explicitly.
    EXPECT_EQ(listener.CurrentSocketFamily(), sfIPv6);
    TSocketHandle handle = -1;
    listener.OnSessionAvailable = [&](TAsyncSocket *l, uint16_t) { handle = l->Accept(); };
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    s.SetSocketFamily(sfIPv6);
    StartConnect(s, QString::number(listener.LocalPort()), "::1");
    ASSERT_TRUE(WaitUntil([&] { return handle >= 0 && !log.events.isEmpty(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 0"));
    EXPECT_EQ(s.CurrentSocketFamily(), sfIPv6);
    EXPECT_EQ(s.PeerAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
    TAsyncSocket carried;
    carried.Dup(handle);
    EXPECT_EQ(carried.CurrentSocketFamily(), sfIPv6);
}

TEST(AsyncSocketConnect, ReconnectsAfterClose)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    s.Close();
    StartConnect(s, peer.port());
    // Close raised "closed 0" before it returned, so the log already holds two entries here and
    // the third is the result of the second connect. ConnectTo would not do, since it judges the
    // first entry.
    ASSERT_TRUE(WaitUntil([&] { return log.events.size() == 3; }));
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0", "connected 0"));
    EXPECT_EQ(s.State(), wsConnected);
}

TEST(AsyncSocketConnect, ServiceNamePort)
{
    // Port 21 needs root and must be free; the name is resolved the same way for both calls.
    TAsyncSocket listener;
    listener.SetAddr("127.0.0.1");
    listener.SetPort("ftp");
    try {
        listener.Listen();
    } catch (const ESocketException &e) {
        GTEST_SKIP() << "cannot listen on the ftp port here: " << e.what();
    }
    EXPECT_EQ(listener.LocalPort(), 21);
    int available = 0;
    // Only counts and does not accept. The client still reports its connect, because the system
    // completes the handshake while the connection waits in the listen queue.
    listener.OnSessionAvailable = [&](TAsyncSocket *, uint16_t) { ++available; };
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    StartConnect(s, "ftp");
    ASSERT_TRUE(WaitUntil([&] { return available > 0 && !log.events.isEmpty(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 0"));
    EXPECT_EQ(s.PeerPort(), 21);
}

//---------------------------------------------------------------------------
// Close and Abort

TEST(AsyncSocketClose, CloseRaisesClosedInsideTheCallOnce)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    s.Close();
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
    EXPECT_EQ(s.State(), wsClosed);
    s.Close();
    s.Abort();
    QTcpSocket *conn = peer.conn();
    ASSERT_NE(conn, nullptr);
    // The result is not checked. The wait lets the peer's answer to the close come back, which is
    // when a second closed event could appear.
    WaitUntil([&] { return conn->state() == QAbstractSocket::UnconnectedState; });
    PumpEvents(50);
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
}

TEST(AsyncSocketClose, AbortRaisesClosedInsideTheCallOnce)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    // Leaves Abort with data that may still be queued. The closed event must come inside the call
    // all the same, with code 0 and not an error for the unsent bytes.
    s.SendStr(Pattern(100000));
    s.Abort();
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
    EXPECT_EQ(s.State(), wsClosed);
    PumpEvents(50);
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
}

TEST(AsyncSocketClose, CloseWhileConnectingRaisesNothing)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    StartConnect(s, peer.port());
    // No connect was reported yet, so there is nothing to pair a closed event with. Both events
    // must stay away, even though the peer may have completed the handshake.
    s.Close();
    EXPECT_EQ(s.State(), wsClosed);
    PumpEvents(100);
    EXPECT_TRUE(log.events.isEmpty());
}

TEST(AsyncSocketClose, ClosedOnceWhenTheHandlerClosesAgain)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    int closedEvents = 0;
    // Replaces the log's closed handler. If Close or Abort raised the event again from in here,
    // this handler would call itself, so the count of 1 shows that the close is already marked as
    // reported when the handler runs.
    s.OnSessionClosed = [&](TAsyncSocket *sock, uint16_t) {
        ++closedEvents;
        sock->Close();
        sock->Abort();
    };
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    peer.conn()->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return closedEvents > 0; }));
    s.Close();
    PumpEvents(50);
    EXPECT_EQ(closedEvents, 1);
}

// What the peer of a closing TAsyncSocket sees, by way of closing.
struct CloseCase
{
    const char *name;
    bool abort;
    TSocketLingerOnOff linger;
    int lingerTimeout;
    // The code the accepted side must report: 0 for an orderly end of stream, WSAECONNRESET for a
    // reset.
    int peerCode;
};

class AsyncSocketCloseKind : public ::testing::TestWithParam<CloseCase>
{
};

TEST_P(AsyncSocketCloseKind, PeerSeesOrderlyCloseOrReset)
{
    const CloseCase &c = GetParam();
    // NoResetsHere gives a non-empty reason on systems where resets cannot be tested. Only the
    // rows that expect a reset are skipped, and the orderly ones still run.
    if (c.peerCode != 0 && !SystemHelpers::NoResetsHere().empty())
        GTEST_SKIP() << SystemHelpers::NoResetsHere();
    SocketPair pair;
    pair.client.SetLingerOnOff(c.linger);
    pair.client.SetLingerTimeout(c.lingerTimeout);
    ASSERT_TRUE(pair.Open());
    if (c.abort)
        pair.client.Abort();
    else
        pair.client.Close();
    ASSERT_TRUE(WaitUntil([&] { return pair.serverLog.Closed(); }));
    EXPECT_EQ(pair.serverLog.events.last(), QStringLiteral("closed %1").arg(c.peerCode));
    // Counts the last entry in the whole log, so the closed event must have come exactly once.
    EXPECT_EQ(pair.serverLog.Count(pair.serverLog.events.last()), 1);
    EXPECT_EQ(pair.server.State(), wsClosed);
}

// Linger switched on with a timeout of 0 makes the system drop the connection with a reset, so
// Close then looks like Abort to the peer. With a timeout of 10, with linger off or with it unset,
// Close stays orderly.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AsyncSocketCloseKind,
    ::testing::Values(CloseCase{"Close", false, wsLingerNoSet, 0, 0},
                      CloseCase{"CloseLingerOff", false, wsLingerOff, 0, 0},
                      CloseCase{"CloseLingerTen", false, wsLingerOn, 10, 0},
                      CloseCase{"Abort", true, wsLingerNoSet, 0, WSAECONNRESET},
                      CloseCase{"CloseLingerZero", false, wsLingerOn, 0, WSAECONNRESET}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AsyncSocketClose, ShutdownReportsTheCloseLater)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    QTcpSocket *conn = peer.conn();
    ASSERT_NE(conn, nullptr);
    bool peerSawEnd = false;
    QObject::connect(conn, &QAbstractSocket::disconnected, [&] { peerSawEnd = true; });
    // Ends only the sending direction. Sending fails from now on with WSAESHUTDOWN, but the socket
    // can still read and stays open until the peer closes its side too.
    s.Shutdown(1);
    EXPECT_THAT(log.events, ElementsAre("connected 0"));
    EXPECT_EQ(s.SendStr("late"), -1);
    EXPECT_EQ(s.LastError(), WSAESHUTDOWN);
    // The peer reads the end of the stream and closes its side: then the close
    // comes, after one more chance to read.
    ASSERT_TRUE(WaitUntil([&] { return peerSawEnd; }));
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    // The peer sent nothing, so "data" here stands for a call of the handler in which Receive
    // found no bytes.
    EXPECT_THAT(log.events, ElementsAre("connected 0", "data", "closed 0"));
}

TEST(AsyncSocketClose, ShutdownBothWaysEndsTheConnection)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "a receive side shut down reads no end of stream on Windows, and no read or "
                    "close notice follows for the socket (seen under Wine)";
#endif
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    s.Shutdown(2);
    EXPECT_THAT(log.events, ElementsAre("connected 0"));
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 0", "data", "closed 0"));
    EXPECT_EQ(s.State(), wsClosed);
}

//---------------------------------------------------------------------------
// Receiving

struct ReceiveCase
{
    const char *name;
    bool noReceiveLoop;
    // Passed to EventLog::Attach: the bytes taken per OnDataAvailable, where 0 means a 64 KiB
    // buffer.
    int readChunk;
};

class AsyncSocketReceive : public ::testing::TestWithParam<ReceiveCase>
{
};

TEST_P(AsyncSocketReceive, RemainingDataComesBeforeTheClose)
{
    const ReceiveCase &c = GetParam();
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s, c.readChunk);
    if (c.noReceiveLoop)
        s.SetComponentOptions(wsoNoReceiveLoop);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    const QByteArray payload = Pattern(20000);
    QTcpSocket *conn = peer.conn();
    ASSERT_NE(conn, nullptr);
    conn->write(payload);
    // Qt sends what was written before it closes, so the end of the stream follows the last byte.
    // The socket may learn of the close while most of the payload is still unread.
    conn->disconnectFromHost();
    // With a chunk of 1 the 20000 bytes take at least 20000 handler calls, hence the explicit
    // limit.
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }, 30));
    PumpEvents(50);
    EXPECT_EQ(log.received, payload);
    EXPECT_THAT(log.events, ElementsAre("connected 0", "data", "closed 0"));
    EXPECT_EQ(log.maxDepth, 1);
    EXPECT_EQ(s.State(), wsClosed);
    // Once the close was raised nothing more can be read.
    char b[4];
    // A socket whose connection has ended answers like one that was not connected at all: -1 with
    // WSAEWOULDBLOCK, not a 0 for end of stream.
    EXPECT_EQ(s.Receive(b, sizeof b), -1);
    EXPECT_EQ(s.LastError(), WSAEWOULDBLOCK);
}

TEST_P(AsyncSocketReceive, RaisedAgainWhileBytesRemain)
{
    const ReceiveCase &c = GetParam();
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s, c.readChunk);
    if (c.noReceiveLoop)
        s.SetComponentOptions(wsoNoReceiveLoop);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    const QByteArray payload = Pattern(3000);
    peer.conn()->write(payload);
    // The peer sends nothing more and stays connected.
    ASSERT_TRUE(WaitUntil([&] { return log.received.size() == payload.size(); }));
    EXPECT_EQ(log.received, payload);
    EXPECT_EQ(log.maxDepth, 1);
    EXPECT_FALSE(log.Closed());
    if (c.readChunk > 0) {
        // Integer division gives a lower bound. For chunks of 7, 3000 / 7 is 428, while 429 reads
        // are needed, the last one for 4 bytes; for chunks of 1 it is 3000.
        EXPECT_GE(log.dataEvents, payload.size() / c.readChunk);
    }
}

// The parameterized runs are registered under the prefix "Modes/", so the plain tests below can
// use the same suite name.
INSTANTIATE_TEST_SUITE_P(Modes, AsyncSocketReceive,
                         ::testing::Values(ReceiveCase{"Loop", false, 0},
                                           ReceiveCase{"LoopSmallReads", false, 7},
                                           ReceiveCase{"NoLoop", true, 0},
                                           ReceiveCase{"NoLoopSmallReads", true, 7},
                                           ReceiveCase{"NoLoopByteByByte", true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AsyncSocketReceive, PeerCloseWithNothingLeftStillRaisesDataFirst)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    s.SetComponentOptions(wsoNoReceiveLoop);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    peer.conn()->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 0", "data", "closed 0"));
    EXPECT_EQ(log.dataEvents, 1);
    EXPECT_TRUE(log.received.isEmpty());
}

TEST(AsyncSocketReceive, ResetIsReportedAfterTheData)
{
    if (!SystemHelpers::NoResetsHere().empty())
        GTEST_SKIP() << SystemHelpers::NoResetsHere();
    SocketPair pair;
    pair.server.SetComponentOptions(wsoNoReceiveLoop);
    // The server reads 5 bytes per event, so the 10 bytes sent below need two reads. The reset can
    // then arrive while the second half is still waiting, and it must not cost those bytes.
    ASSERT_TRUE(pair.Open(0, 5));
    pair.client.SendStr("0123456789");
    ASSERT_TRUE(WaitUntil([&] { return pair.serverLog.dataEvents > 0; }));
    pair.client.Abort();
    ASSERT_TRUE(WaitUntil([&] { return pair.serverLog.Closed(); }));
    EXPECT_EQ(pair.serverLog.received, "0123456789");
    // 10054 is WSAECONNRESET. It has to come after the last byte, and the log starts with "data"
    // because Dup raises no connect event.
    EXPECT_THAT(pair.serverLog.events, ElementsAre("data", "closed 10054"));
}

TEST(AsyncSocketReceive, CloseWaitsForBytesTheHandlerLeftUnread)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    // The handler below replaces the log's, so log.dataEvents and log.received stay unused and the
    // log only shows connect and close.
    int dataEvents = 0;
    bool reading = false;
    QByteArray got;
    s.OnDataAvailable = [&](TAsyncSocket *sender, uint16_t) {
        ++dataEvents;
        if (!reading)
            return;
        char buffer[64];
        const int n = sender->Receive(buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
    };
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    peer.conn()->write("unread");
    ASSERT_TRUE(WaitUntil([&] { return dataEvents > 0; }));
    PumpEvents(50);
    // Nothing read: no flood of events while the bytes wait.
    EXPECT_LE(dataEvents, 2);
    peer.conn()->disconnectFromHost();
    PumpEvents(300);
    // The peer has gone, but its bytes have not been taken: no closed event yet,
    // and the handler is asked again now and then, not in a busy loop.
    EXPECT_FALSE(log.Closed());
    // About 350 ms have been pumped by now, so 40 events would mean one every 9 ms or so. A loop
    // that raised the event without a pause would go far beyond that.
    EXPECT_LE(dataEvents, 40);
    // The peer sends nothing more, so only a repeated event can let the handler take the 6 bytes.
    // The close may follow once they are read.
    reading = true;
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_EQ(got, QByteArray("unread"));
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
}

TEST(AsyncSocketReceive, NestedEventLoopInTheHandlerLosesNothing)
{
    // A data handler that runs the event loop itself (a progress handler
    // pumping messages) while the peer sends the rest and closes: every byte
    // still comes, the closed event only after the last one, and the Qt socket
    // let go of meanwhile is not freed under the handler's own call.
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    s.SetComponentOptions(wsoNoReceiveLoop);
    QByteArray payload(256 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the values, so index 0 gives 0
    // and index 256 gives 1 (1792 + 1, cut to a byte), and a block of 32 or 64 KiB in the wrong
    // place is noticed.
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);
    QByteArray got;
    int calls = 0;
    s.OnDataAvailable = [&](TAsyncSocket *sender, uint16_t) {
        ++calls;
        char block[32768];
        const int n = sender->Receive(block, sizeof block);
        // Appended before the nested loop starts, so bytes read by handler calls made from within
        // that loop land behind these and the order of the stream is kept.
        if (n > 0)
            got.append(block, n);
        // The first 64 KiB need at least two reads of 32 KiB, so a second call is sure to come.
        // Nested calls count on from 3, so only this one call runs a loop of its own.
        if (calls == 2) {
            // The rest and the close arrive while the handler still runs.
            QTimer::singleShot(30, [&] {
                peer.conn()->write(payload.mid(64 * 1024));
                peer.conn()->disconnectFromHost();
            });
            QElapsedTimer clock;
            clock.start();
            // The timer fires after 30 ms, well inside these 300 ms, so the remaining 192 KiB and
            // the close reach the socket while this handler is still on the stack.
            while (clock.elapsed() < 300)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    };
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    peer.conn()->write(payload.left(64 * 1024));
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload) << "the bytes differ";
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
    PumpEvents(50);
}

TEST(AsyncSocketReceive, CloseComesWithoutADataHandler)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    // With no handler to wait for, the unread bytes must not hold the close back, unlike in
    // CloseWaitsForBytesTheHandlerLeftUnread.
    s.OnDataAvailable = nullptr;
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    peer.conn()->write("ignored");
    peer.conn()->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 0", "closed 0"));
}

TEST(AsyncSocketReceive, ReceiveWithoutAConnection)
{
    TAsyncSocket s;
    char b[8];
    EXPECT_EQ(s.Receive(b, sizeof b), -1);
    EXPECT_EQ(s.LastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(s.SendStr("x"), -1);
    EXPECT_EQ(s.LastError(), WSAENOTCONN);
}

TEST(AsyncSocketReceive, CloseInsideTheDataHandler)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    s.SetComponentOptions(wsoNoReceiveLoop);
    QStringList order;
    s.OnSessionClosed = [&](TAsyncSocket *, uint16_t e) {
        order << QStringLiteral("closed %1").arg(e);
    };
    s.OnDataAvailable = [&](TAsyncSocket *sock, uint16_t) {
        char b[1];
        sock->Receive(b, 1);
        order << "data";
        // 999 of the 1000 bytes are still unread. Close must drop them: the closed event comes
        // before it returns, and no further "data" may follow although the peer closes as well.
        sock->Close();
        order << "close returned";
    };
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    peer.conn()->write(Pattern(1000));
    ASSERT_TRUE(WaitUntil([&] { return !order.isEmpty(); }));
    peer.conn()->disconnectFromHost();
    PumpEvents(100);
    EXPECT_THAT(order, ElementsAre("data", "closed 0", "close returned"));
}

TEST(AsyncSocketReceive, DeleteInsideTheDataHandler)
{
    QtPeer peer;
    // Created with new because the handler deletes it; no other code in the test may do so.
    auto *s = new TAsyncSocket;
    EventLog log;
    log.Attach(*s);
    s->SetComponentOptions(wsoNoReceiveLoop);
    bool deleted = false;
    s->OnDataAvailable = [&](TAsyncSocket *sock, uint16_t) {
        char b[3];
        sock->Receive(b, sizeof b);
        delete sock;
        // Runs after the socket that owns OnDataAvailable is gone, yet still reaches `deleted`
        // through the lambda's captures. The socket must therefore call a copy of the handler and
        // must not touch its own members once the handler returns.
        deleted = true;
    };
    ASSERT_TRUE(ConnectTo(*s, log, peer.port()));
    peer.conn()->write(Pattern(1000));
    ASSERT_TRUE(WaitUntil([&] { return deleted; }));
    // Work queued for the deleted socket must not run.
    PumpEvents(100);
    QTcpSocket *conn = peer.conn();
    // Deleting the socket must also end its connection, which only the peer can still observe.
    EXPECT_TRUE(WaitUntil([&] { return conn->state() == QAbstractSocket::UnconnectedState; }));
}

TEST(AsyncSocketReceive, DeleteInsideTheClosedHandler)
{
    QtPeer peer;
    auto *s = new TAsyncSocket;
    EventLog log;
    log.Attach(*s);
    bool deleted = false;
    s->OnSessionClosed = [&](TAsyncSocket *sock, uint16_t) {
        // The closed event is raised from the socket's own code, which must stop using the object
        // when this handler returns. The data handler is still the log's, so "bye" is recorded
        // before the deletion.
        delete sock;
        deleted = true;
    };
    ASSERT_TRUE(ConnectTo(*s, log, peer.port()));
    peer.conn()->write("bye");
    peer.conn()->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return deleted; }));
    PumpEvents(50);
    EXPECT_EQ(log.received, "bye");
}

//---------------------------------------------------------------------------
// Sending

TEST(AsyncSocketSend, QueuesWithoutBlockingAndReportsWhenSent)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    int sentEvents = 0;
    s.OnDataSent = [&](TAsyncSocket *, uint16_t e) {
        EXPECT_EQ(e, 0);
        ++sentEvents;
    };
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    const QByteArray big = Pattern(4 * 1024 * 1024);
    EXPECT_EQ(s.SendStr(big.left(1000)), 1000);
    // Continues at offset 1000, so the peer must see both calls joined without a gap. The full
    // length, 4193304, is returned at once although the peer cannot have read anything: it runs on
    // this thread and needs the event loop.
    EXPECT_EQ(s.Send(big.constData() + 1000, int(big.size()) - 1000), big.size() - 1000);
    EXPECT_GT(s.BufferedByteCount(), 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.received.size() == big.size(); }, 30));
    EXPECT_EQ(peer.received, big);
    // The number of sent events is left open, since it may depend on how the queue drains. What
    // counts is that one comes and that nothing is buffered afterwards.
    ASSERT_TRUE(WaitUntil([&] { return sentEvents > 0; }));
    EXPECT_EQ(s.BufferedByteCount(), 0);
}

TEST(AsyncSocketSend, BothWaysOverAcceptedConnection)
{
    SocketPair pair;
    ASSERT_TRUE(pair.Open());
    // 14 characters plus CR and LF make 16; the reply below is 21 plus 2, so 23.
    EXPECT_EQ(pair.client.SendStr("USER anonymous\r\n"), 16);
    ASSERT_TRUE(WaitUntil([&] { return pair.serverLog.received.size() == 16; }));
    EXPECT_EQ(pair.server.SendStr("331 Password required\r\n"), 23);
    ASSERT_TRUE(WaitUntil([&] { return pair.clientLog.received.size() == 23; }));
    EXPECT_EQ(pair.serverLog.received, "USER anonymous\r\n");
    EXPECT_EQ(pair.clientLog.received, "331 Password required\r\n");
    EXPECT_EQ(pair.server.PeerAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(pair.server.PeerPort(), pair.client.LocalPort());
    EXPECT_EQ(pair.server.LocalPort(), pair.client.PeerPort());
}

//---------------------------------------------------------------------------
// Listening

TEST(AsyncSocketListen, ListensAcceptsAndDups)
{
    SocketPair pair;
    ASSERT_TRUE(pair.Open());
    // Open closed the listener after accepting, and the accepted connection must outlive it.
    EXPECT_EQ(pair.listener.State(), wsClosed);
    EXPECT_THAT(pair.clientLog.events, ElementsAre("connected 0"));
    // Dup raises no connect event: the caller already knows.
    EXPECT_TRUE(pair.serverLog.events.isEmpty());
    pair.server.Close();
    EXPECT_THAT(pair.serverLog.events, ElementsAre("closed 0"));
    ASSERT_TRUE(WaitUntil([&] { return pair.clientLog.Closed(); }));
    EXPECT_THAT(pair.clientLog.events, ElementsAre("connected 0", "data", "closed 0"));
}

TEST(AsyncSocketListen, ListeningSocketReportsItsPortAndAcceptsNothingWhenIdle)
{
    TAsyncSocket l;
    l.SetAddr("127.0.0.1");
    l.SetPort("0");
    l.Listen();
    EXPECT_EQ(l.State(), wsListening);
    EXPECT_NE(l.LocalPort(), 0);
    EXPECT_EQ(l.LocalAddress(), QHostAddress(QHostAddress::LocalHost));
    // An idle listener answers with -1 and WSAEWOULDBLOCK instead of waiting or throwing.
    EXPECT_EQ(l.Accept(), -1);
    EXPECT_EQ(l.LastError(), WSAEWOULDBLOCK);
    // Read before Close, because the number is needed afterwards for a connect that must be
    // refused.
    const QString port = QString::number(l.LocalPort());
    int closed = 0;
    l.OnSessionClosed = [&](TAsyncSocket *, uint16_t) { ++closed; };
    l.Close();
    EXPECT_EQ(l.State(), wsClosed);
    // A listening socket had no session, so closing it raises no closed event.
    EXPECT_EQ(closed, 0);
    // Closed at once: a connect is now refused.
    TAsyncSocket c;
    EventLog log;
    log.Attach(c);
    StartConnect(c, port);
    ASSERT_TRUE(WaitUntil([&] { return !log.events.isEmpty(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 10061"));
}

TEST(AsyncSocketListen, PortInUse)
{
    TAsyncSocket first;
    first.SetAddr("127.0.0.1");
    first.SetPort("0");
    first.Listen();
    TAsyncSocket second;
    second.SetAddr("127.0.0.1");
    second.SetPort(QString::number(first.LocalPort()));
    // A plain try block instead of EXPECT_THROW, because the code inside the exception is checked
    // as well. It must agree with LastError.
    try {
        second.Listen();
        FAIL() << "second listen on one port succeeded";
    } catch (const ESocketException &e) {
        EXPECT_EQ(e.ErrorCode(), WSAEADDRINUSE);
    }
    EXPECT_EQ(second.LastError(), WSAEADDRINUSE);
    EXPECT_EQ(second.State(), wsClosed);
}

TEST(AsyncSocketListen, EachWaitingConnectionIsAnnounced)
{
    TAsyncSocket l;
    l.SetAddr("127.0.0.1");
    l.SetPort("0");
    l.Listen();
    std::vector<TSocketHandle> handles;
    // Takes one connection per event. Both clients may be waiting when the first event comes, so
    // the second handle arrives only if the socket announces the remaining connection too.
    l.OnSessionAvailable = [&](TAsyncSocket *s, uint16_t) { handles.push_back(s->Accept()); };
    QTcpSocket a;
    QTcpSocket b;
    a.connectToHost(QHostAddress::LocalHost, l.LocalPort());
    b.connectToHost(QHostAddress::LocalHost, l.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return handles.size() == 2; }));
    std::vector<std::unique_ptr<TAsyncSocket>> carried;
    for (TSocketHandle h : handles) {
        ASSERT_GE(h, 0);
        // Held by pointer so that each socket stays at its address while the vector grows.
        carried.push_back(std::make_unique<TAsyncSocket>());
        carried.back()->Dup(h);
        EXPECT_EQ(carried.back()->State(), wsConnected);
    }
}

TEST(AsyncSocketListen, DupRefusesABadHandle)
{
    TAsyncSocket s;
    EXPECT_THROW(s.Dup(-1), ESocketException);
    EXPECT_EQ(s.State(), wsClosed);
}

//---------------------------------------------------------------------------
// Host-name lookup

TEST(AsyncSocketDns, Lookups)
{
    // Blanks around a name are ignored, and a numeric address of the wrong family fails instead of
    // being converted. The failing rows must also leave DnsResult empty.
    const struct
    {
        const char *name;
        TSocketFamily family;
        bool ok;
        const char *result;
    } cases[] = {
        {"localhost", sfIPv4, true, "127.0.0.1"},
        {"127.0.0.1", sfIPv4, true, "127.0.0.1"},
        {"127.0.0.1", sfAny, true, "127.0.0.1"},
        {" 127.0.0.1 ", sfAny, true, "127.0.0.1"},
        {"::1", sfIPv6, true, "::1"},
        {"::1", sfIPv4, false, ""},
        {"127.0.0.1", sfIPv6, false, ""},
        {"no-such-host.invalid", sfAny, false, ""},
    };
    for (const auto &c : cases) {
        TAsyncSocket s;
        s.SetSocketFamily(c.family);
        std::vector<int> codes;
        // Set before DnsLookup because a numeric address raises the event inside that call. Codes
        // are collected in a list so that a second event would be noticed.
        s.OnDnsLookupDone = [&](TAsyncSocket *, uint16_t e) { codes.push_back(e); };
        s.DnsLookup(c.name);
        ASSERT_TRUE(WaitUntil([&] { return !codes.empty(); }, 30)) << c.name;
        PumpEvents(20);
        ASSERT_EQ(codes.size(), 1u) << c.name;
        if (c.ok) {
            EXPECT_EQ(codes[0], 0) << c.name;
            EXPECT_EQ(s.DnsResult(), c.result) << c.name;
        } else {
            EXPECT_NE(codes[0], 0) << c.name;
            // The code must be one that SocketErrorDesc has a text for, not just any non-zero
            // number.
            EXPECT_NE(SocketErrorDesc(codes[0]), "Unknown Error") << c.name;
            EXPECT_EQ(s.DnsResult(), "") << c.name;
        }
        EXPECT_EQ(s.State(), wsClosed) << c.name;
    }
}

TEST(AsyncSocketDns, InvalidNameIsNotFound)
{
    TAsyncSocket s;
    // The handler receives an unsigned 16-bit code, so -1 can only mean that no event has come
    // yet.
    int code = -1;
    s.OnDnsLookupDone = [&](TAsyncSocket *, uint16_t e) { code = e; };
    s.DnsLookup("no-such-host.invalid");
    EXPECT_EQ(s.State(), wsDnsLookup);
    ASSERT_TRUE(WaitUntil([&] { return code >= 0; }, 30));
    // Without a reachable name server the resolver may only say "try again".
    EXPECT_TRUE(code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN) << code;
}

TEST(AsyncSocketDns, NumericAddressCompletesInsideTheCall)
{
    TAsyncSocket s;
    int code = -1;
    s.OnDnsLookupDone = [&](TAsyncSocket *, uint16_t e) { code = e; };
    s.DnsLookup("127.0.0.1");
    // Checked without pumping, so the event must have come before DnsLookup returned.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");
}

TEST(AsyncSocketDns, EmptyNameThrows)
{
    // A name of blanks only counts as empty. The failure is thrown to the caller, and no lookup
    // event is raised in addition.
    for (const char *name : {"", "   "}) {
        TAsyncSocket s;
        int events = 0;
        s.OnDnsLookupDone = [&](TAsyncSocket *, uint16_t) { ++events; };
        EXPECT_THROW(s.DnsLookup(name), ESocketException);
        PumpEvents(20);
        EXPECT_EQ(events, 0);
        EXPECT_EQ(s.State(), wsClosed);
    }
}

TEST(AsyncSocketDns, CancelRaisesOneInterruptedEvent)
{
    TAsyncSocket s;
    std::vector<int> codes;
    s.OnDnsLookupDone = [&](TAsyncSocket *, uint16_t e) { codes.push_back(e); };
    s.DnsLookup("localhost");
    // No event loop ran since DnsLookup, so the lookup's own answer cannot have been delivered.
    // The interrupted event comes inside this call and stands in for it: an answer that arrives
    // later is dropped.
    s.CancelDnsLookup();
    EXPECT_THAT(codes, ElementsAre(WSAEINTR));
    EXPECT_EQ(s.State(), wsClosed);
    PumpEvents(200);
    EXPECT_THAT(codes, ElementsAre(WSAEINTR));
    s.CancelDnsLookup();
    EXPECT_THAT(codes, ElementsAre(WSAEINTR));
}

TEST(AsyncSocketDns, AbortDropsARunningLookup)
{
    TAsyncSocket s;
    int events = 0;
    s.OnDnsLookupDone = [&](TAsyncSocket *, uint16_t) { ++events; };
    s.DnsLookup("localhost");
    // Unlike CancelDnsLookup, Abort ends the lookup without any event.
    s.Abort();
    EXPECT_EQ(s.State(), wsClosed);
    PumpEvents(200);
    EXPECT_EQ(events, 0);
}

TEST(AsyncSocketDns, DestroyedWhileLookingUp)
{
    auto s = std::make_unique<TAsyncSocket>();
    int events = 0;
    s->OnDnsLookupDone = [&](TAsyncSocket *, uint16_t) { ++events; };
    s->DnsLookup("localhost");
    // The resolver may still be working when the socket goes. Its late answer must not reach the
    // handler or the destroyed object, which the 300 ms pump gives it time to try.
    s.reset();
    PumpEvents(300);
    EXPECT_EQ(events, 0);
}

TEST(AsyncSocketDns, LookupThenConnect)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    // localhost can also resolve to ::1, but QtPeer listens only on 127.0.0.1.
    s.SetSocketFamily(sfIPv4);
    s.OnDnsLookupDone = [&](TAsyncSocket *sock, uint16_t e) {
        // A failed ASSERT leaves only this lambda, not the test. No connect is started then, and
        // the wait below fails.
        ASSERT_EQ(e, 0);
        sock->SetAddr(sock->DnsResult());
        sock->SetPort(peer.port());
        // Called from within the lookup handler, so the socket must have left the lookup state
        // before it raises the event, or Connect could not start.
        sock->Connect();
    };
    s.DnsLookup("localhost");
    ASSERT_TRUE(WaitUntil([&] { return !log.events.isEmpty(); }));
    EXPECT_THAT(log.events, ElementsAre("connected 0"));
}

//---------------------------------------------------------------------------
// Handlers that throw, options

TEST(AsyncSocketGuard, ExceptionInAHandlerGoesToExceptAbortProc)
{
    QtPeer peer;
    TAsyncSocket s;
    int aborts = 0;
    s.ExceptAbortProc = [&] { ++aborts; };
    s.OnSessionConnected = [](TAsyncSocket *, uint16_t) { throw std::runtime_error("boom"); };
    // Throws an int, while the connect handler throws a std::exception, so both kinds must be
    // caught.
    s.OnDataAvailable = [](TAsyncSocket *, uint16_t) { throw 42; };
    StartConnect(s, peer.port());
    ASSERT_TRUE(WaitUntil([&] { return aborts == 1; }));
    EXPECT_EQ(s.State(), wsConnected);
    peer.conn()->write("x");
    ASSERT_TRUE(WaitUntil([&] { return aborts == 2; }));
    // Without ExceptAbortProc, and with one that throws itself, nothing escapes either.
    s.ExceptAbortProc = [] { throw std::logic_error("again"); };
    peer.conn()->write("y");
    PumpEvents(50);
    s.ExceptAbortProc = nullptr;
    peer.conn()->write("z");
    PumpEvents(50);
    s.OnSessionClosed = [](TAsyncSocket *, uint16_t) { throw std::runtime_error("closing"); };
    s.Close();
    EXPECT_EQ(s.State(), wsClosed);
}

TEST(AsyncSocketGuard, HandlerMayReplaceItself)
{
    QtPeer peer;
    TAsyncSocket s;
    QStringList order;
    s.OnSessionConnected = [&](TAsyncSocket *sock, uint16_t) {
        const std::string captured(1000,
                                   'x'); // destroyed with the lambda if it were called in place
        sock->OnSessionConnected = nullptr;
        // `order` is reached through the lambda's captures after OnSessionConnected has been
        // cleared, so the running handler must be a copy that the assignment does not destroy.
        order << QString::number(captured.size());
    };
    StartConnect(s, peer.port());
    ASSERT_TRUE(WaitUntil([&] { return !order.isEmpty(); }));
    EXPECT_THAT(order, ElementsAre("1000"));
}

TEST(AsyncSocketOptions, BufferSizesOnTheOpenConnection)
{
    QtPeer peer;
    TAsyncSocket s;
    EventLog log;
    log.Attach(s);
    EXPECT_EQ(s.SocketRcvBufSize(), 0);
    ASSERT_TRUE(ConnectTo(s, log, peer.port()));
    EXPECT_GT(s.SocketRcvBufSize(), 0);
    EXPECT_GT(s.SocketSndBufSize(), 0);
    s.SetSocketRcvBufSize(8192);
    s.SetSocketSndBufSize(16384);
    // Linux reports twice the buffer size that was set, 16384 for 8192, so equality here asks for
    // the size as requested and not the system's raw figure.
    EXPECT_EQ(s.SocketRcvBufSize(), 8192);
    EXPECT_EQ(s.SocketSndBufSize(), 16384);
    // Data still flows with the small buffers.
    const QByteArray payload = Pattern(200000);
    peer.conn()->write(payload);
    // The payload is about 24 times the 8192-byte receive buffer, so it can only arrive if reading
    // goes on each time the buffer has been emptied.
    ASSERT_TRUE(WaitUntil([&] { return log.received.size() == payload.size(); }));
    EXPECT_EQ(log.received, payload);
}

TEST(AsyncSocketOptions, SettingsKeepTheirValues)
{
    // No connection exists, so the setters may only store their values, and the getters must
    // return them unchanged.
    TAsyncSocket s;
    EXPECT_EQ(s.State(), wsClosed);
    s.SetProto("tcp");
    s.SetLocalAddr("0.0.0.0");
    s.SetLocalAddr6("::");
    s.SetLingerOnOff(wsLingerOn);
    s.SetLingerTimeout(10);
    s.SetComponentOptions(wsoNoReceiveLoop);
    s.SetBandwidthLimit(0);
    s.SetBandwidthSampling(1000);
    EXPECT_EQ(s.Proto(), "tcp");
    EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
    EXPECT_EQ(s.LocalAddr6(), "::");
    EXPECT_EQ(s.LingerOnOff(), wsLingerOn);
    EXPECT_EQ(s.LingerTimeout(), 10);
    EXPECT_EQ(s.ComponentOptions(), unsigned(wsoNoReceiveLoop));
    EXPECT_EQ(s.BandwidthLimit(), 0);
    EXPECT_EQ(s.BandwidthSampling(), 1000);
}

} // namespace
