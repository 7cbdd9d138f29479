/*
 * Runs the client socket's switch from clear text to TLS against a real QSslSocket server on the
 * loopback address. The fixture connects in clear, then both ends are told to start TLS, and the
 * client's callbacks are logged in order as strings such as "tls 0". The tests wait on that log,
 * so its length tells how far a connection has come and its order is part of what is checked. The
 * peer lives in the test's own thread and makes progress while a test waits.
 */
#include "net/AsyncSocket.h"

#include "TestCertificates.h"
#include "WaitUntil.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A file that cannot be opened gives an empty array, so the failure shows later, as a null
// certificate or key.
QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// A server on 127.0.0.1 whose connections start in clear, as an FTP control
/// connection does, and turn to TLS when StartTls() is called: the server side
/// of a handshake with the certificate it was given.
class TlsPeer : public QTcpServer
{
public:
    TlsPeer(const TestCertificates &certificates, TestCertificates::TServer server)
    {
        // The configuration is only prepared here; connections start without it and get it in
        // StartTls().
        m_config = QSslConfiguration::defaultConfiguration();
        m_config.setLocalCertificate(
            QSslCertificate(ReadAll(certificates.certificateFile(server)), QSsl::Pem));
        m_config.setPrivateKey(
            QSslKey(ReadAll(certificates.keyFile(server)), QSsl::Rsa, QSsl::Pem));
        // The server asks for no client certificate, so only the client's judgement of its peer is
        // under test.
        m_config.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Port 0 lets the system pick a free port, which port() reads back.
        EXPECT_TRUE(listen(QHostAddress::LocalHost, 0));
    }

    QString port() const { return QString::number(serverPort()); }

    // The client can see its connection succeed before this server has accepted it, hence the
    // wait. The result is null if none arrives in time.
    QSslSocket *conn()
    {
        WaitUntil([this] { return m_conn != nullptr; });
        return m_conn;
    }

    // Needs an accepted connection, which Connect() in the fixture checks for. The certificate and
    // key have to be set before encryption starts, as the handshake uses them.
    void StartTls()
    {
        conn()->setSslConfiguration(m_config);
        conn()->startServerEncryption();
    }

    // Holds clear and decrypted bytes alike, in order of arrival.
    QByteArray received;

protected:
    void incomingConnection(qintptr handle) override
    {
        // The base class would make a plain QTcpSocket, which cannot switch to TLS later. As a
        // child of the server, the socket is destroyed with it.
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(handle);
        QObject::connect(socket, &QIODevice::readyRead,
                         [this, socket] { received += socket->readAll(); });
        m_conn = socket;
    }

private:
    QSslConfiguration m_config;
    QSslSocket *m_conn = nullptr;
};

class TlsSocketTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certificates = std::make_unique<TestCertificates>();
        // A failure is kept as text instead of raised here; SetUp() then skips the tests with that
        // reason.
        if (!certificates->make())
            makeError = certificates->errorString();
    }
    static void TearDownTestSuite() { certificates.reset(); }

    void SetUp() override
    {
        if (!makeError.isEmpty())
            GTEST_SKIP() << "no test certificates: " << makeError.toStdString();
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "no TLS library";
    }

    /// Connects `socket` (TLS enabled for `name`) to `peer` and records its events.
    void Connect(TAsyncSocket &socket, TlsPeer &peer,
                 const QString &name = QStringLiteral("localhost"))
    {
        TTlsSettings tls;
        tls.Enabled = true;
        tls.PeerName = name;
        tls.CaFile = certificates->caFile();
        socket.SetTlsSettings(tls);
        socket.SetAddr(QStringLiteral("127.0.0.1"));
        socket.SetPort(peer.port());
        // The handlers write into the fixture, which outlives the sockets because those are locals
        // of the test bodies.
        socket.OnSessionConnected = [this](TAsyncSocket *, uint16_t e) {
            events.push_back("connected " + std::to_string(e));
        };
        socket.OnTlsDone = [this](TAsyncSocket *, uint16_t e) {
            events.push_back("tls " + std::to_string(e));
        };
        socket.OnSessionClosed = [this](TAsyncSocket *, uint16_t e) {
            events.push_back("closed " + std::to_string(e));
        };
        socket.OnDataAvailable = [this](TAsyncSocket *s, uint16_t) {
            char buffer[4096];
            // One call takes at most 4096 bytes, so a large transfer is complete only if the event
            // is raised again while data remains: 200000 bytes need at least 49 calls.
            const int n = s->Receive(buffer, sizeof buffer);
            if (n > 0)
                received.append(buffer, n);
        };
        socket.Connect();
        ASSERT_TRUE(WaitUntil([this] { return !events.empty(); }));
        ASSERT_EQ(events.front(), "connected 0");
        ASSERT_NE(peer.conn(), nullptr);
    }

    /// Connects `socket` to `peer` and runs the handshake to its end (OnTlsDone).
    void Handshake(TAsyncSocket &socket, TlsPeer &peer)
    {
        Connect(socket, peer);
        peer.StartTls();
        socket.StartTls();
        // The second event ends the wait whatever its code, so callers must still check whether
        // the handshake succeeded.
        ASSERT_TRUE(WaitUntil([this] { return events.size() >= 2; }));
    }

    static std::unique_ptr<TestCertificates> certificates;
    static QString makeError;
    std::vector<std::string> events;
    QByteArray received;
};

std::unique_ptr<TestCertificates> TlsSocketTest::certificates;
QString TlsSocketTest::makeError;

TEST_F(TlsSocketTest, TheHandshakeEndsOutsideTheCallAndDataFlowsEncryptedBothWays)
{
    TlsPeer peer(*certificates, TestCertificates::Localhost);
    TAsyncSocket socket;
    Connect(socket, peer);
    // The peer goes first, so that the client's opening handshake bytes meet a TLS server and are
    // not read as clear data by the readyRead handler.
    peer.StartTls();
    socket.StartTls();
    // There is no wait since StartTls(), so a second entry here could only have been made during
    // the call.
    EXPECT_THAT(events, ElementsAre("connected 0")) << "OnTlsDone raised inside StartTls";
    ASSERT_TRUE(WaitUntil([this] { return events.size() >= 2; }));
    EXPECT_THAT(events, ElementsAre("connected 0", "tls 0"));
    EXPECT_TRUE(socket.TlsActive());
    // One TLS stack everywhere: Qt's OpenSSL backend, on Windows too.
    EXPECT_EQ(QSslSocket::activeBackend(), QStringLiteral("openssl"));
    EXPECT_TRUE(socket.TlsProtocolName().startsWith(QStringLiteral("TLSv1.")));
    EXPECT_EQ(CertificateName(socket.TlsPeerCertificate()),
              QStringLiteral("CN=localhost, O=Payroll Tests"));

    // Sent right after the handshake, and the peer's close (its close notice) comes only
    // after every byte has been handed out.
    ASSERT_EQ(socket.SendStr("hello over TLS"), 14);
    ASSERT_TRUE(WaitUntil([&] { return peer.received == "hello over TLS"; }));
    // This is larger than the receive buffer and than a single TLS record of 16384 bytes, so it
    // spans at least 13 records and the close follows data still being read.
    const QByteArray reply(200000, 'r');
    peer.conn()->write(reply);
    // Qt writes out what is pending before it closes, so the whole reply precedes the close.
    peer.conn()->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([this] { return events.size() >= 3; }));
    EXPECT_EQ(events.back(), "closed 0");
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply);
}

TEST_F(TlsSocketTest, CloseEndsAnEncryptedConnectionWithItsCloseNotice)
{
    // Without the notice a peer cannot tell the end from a cut, and servers log the close
    // as an unexpected end of file.
    TlsPeer peer(*certificates, TestCertificates::Localhost);
    TAsyncSocket socket;
    // A failed ASSERT inside a helper only returns from that helper; this wrapper makes it end the
    // test.
    ASSERT_NO_FATAL_FAILURE(Handshake(socket, peer));
    ASSERT_EQ(events.back(), "tls 0");
    QSslSocket *server = peer.conn();
    // The two ends do not finish the handshake at the same moment, so the client's "tls 0" does
    // not prove that the server is done.
    ASSERT_TRUE(WaitUntil([server] { return server->isEncrypted(); }));
    QString peerSaw;
    QObject::connect(server, &QAbstractSocket::errorOccurred, server,
                     [&peerSaw, server](QAbstractSocket::SocketError) {
                         // The first message is kept, so a later error cannot replace the one
                         // under test.
                         if (peerSaw.isEmpty())
                             peerSaw = server->errorString();
                     });
    ASSERT_EQ(socket.SendStr("last words"), 10);
    // Called straight after the send: the ten bytes must still reach the peer ahead of the notice.
    // The closed event is expected before Close() returns, so it is checked without waiting.
    socket.Close();
    EXPECT_EQ(events.back(), "closed 0");
    ASSERT_TRUE(WaitUntil([&peerSaw] { return !peerSaw.isEmpty(); }));
    EXPECT_EQ(server->error(), QAbstractSocket::RemoteHostClosedError);
    // Qt reports RemoteHostClosedError for a plain end of the connection as well, so it is the
    // text that proves the notice arrived.
    EXPECT_EQ(peerSaw, QStringLiteral("The TLS/SSL connection has been closed"));
    EXPECT_EQ(peer.received, QByteArray("last words"));
}

TEST_F(TlsSocketTest, BytesThatCameBeforeTheHandshakeAreNeverHandedOut)
{
    TlsPeer peer(*certificates, TestCertificates::Localhost);
    TAsyncSocket socket;
    socket.SetComponentOptions(wsoNoReceiveLoop);
    Connect(socket, peer);
    // A reply and, behind it, bytes an attacker on the way put there before the
    // handshake: the reader takes the reply only.
    socket.OnDataAvailable = [this](TAsyncSocket *s, uint16_t) {
        // "234 go" with its line end is 8 bytes, so a 9-byte read also takes the "2" of the next
        // line. That byte was handed out before the handshake and stays in the expected result;
        // the 13 bytes behind it must vanish.
        char buffer[9];
        if (received.isEmpty())
            received.append(buffer, s->Receive(buffer, sizeof buffer));
    };
    peer.conn()->write("234 go\r\n230 injected\r\n");
    ASSERT_TRUE(WaitUntil([this] { return received.size() >= 9; }));
    socket.OnDataAvailable = nullptr;
    // Gives the unread bytes time to reach the client before TLS starts, with no handler to take
    // them.
    PumpEvents(100);
    peer.StartTls();
    socket.StartTls();
    ASSERT_TRUE(WaitUntil([this] { return events.size() >= 2; }));
    ASSERT_EQ(events.back(), "tls 0");
    peer.conn()->write("protected\r\n");
    char buffer[64];
    // No handler is set any more, so the data is polled. Any leftover clear byte would be
    // collected ahead of "protected" and break the comparison below.
    ASSERT_TRUE(WaitUntil([&] {
        const int n = socket.Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, n);
        return received.endsWith("protected\r\n");
    }));
    EXPECT_EQ(received, QByteArray("234 go\r\n2protected\r\n"));
}

TEST_F(TlsSocketTest, ARefusedCertificateFailsTheHandshakeBeforeTheCloseWithItsReason)
{
    const struct
    {
        const char *name;
        TestCertificates::TServer certificate;
        const char *why;
    } cases[] = {
        {"another name", TestCertificates::OtherName, "host name did not match"},
        {"an untrusted authority", TestCertificates::Untrusted, "issuer certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log belongs to the fixture; entries from the previous case would satisfy
        // Handshake()'s wait at once.
        events.clear();
        TlsPeer peer(*certificates, c.certificate);
        TAsyncSocket socket;
        ASSERT_NO_FATAL_FAILURE(Handshake(socket, peer));
        // The position matters: a close reported ahead of the handshake result would stand here
        // instead.
        EXPECT_EQ(events[1], "tls " + std::to_string(WSAECONNABORTED));
        EXPECT_TRUE(socket.TlsCertificateRefused());
        EXPECT_THAT(socket.TlsError().toStdString(), HasSubstr(c.why));
        EXPECT_FALSE(socket.TlsActive());
        // After a refusal the socket must not fall back to sending in clear.
        EXPECT_EQ(socket.SendStr("USER secret"), -1) << "sent after a refused handshake";
        socket.Close();
        // rfind with position 0 tests for a prefix, which leaves the close code open.
        EXPECT_EQ(events.back().rfind("closed", 0), 0u);
    }
}

TEST_F(TlsSocketTest, StartTlsIsRefusedWhereItCannotRun)
{
    TAsyncSocket idle;
    EXPECT_THROW(idle.StartTls(), ESocketException);
    EXPECT_EQ(idle.LastError(), WSAENOTCONN);

    TlsPeer peer(*certificates, TestCertificates::Localhost);
    TAsyncSocket plain;
    plain.SetAddr(QStringLiteral("127.0.0.1"));
    plain.SetPort(peer.port());
    plain.Connect();
    ASSERT_TRUE(WaitUntil([&] { return plain.State() == wsConnected; }));
    // This socket is connected but was given no TLS settings, so the refusal carries a different
    // code from the unconnected one above.
    EXPECT_THROW(plain.StartTls(), ESocketException);
    EXPECT_EQ(plain.LastError(), WSAEINVAL);
}

} // namespace
