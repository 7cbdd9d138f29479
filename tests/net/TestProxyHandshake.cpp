/*
 * Runs TProxyHandshake through SOCKS4, SOCKS4A, SOCKS5 and HTTP CONNECT dialogues as plain byte
 * exchanges, with no connection opened. Rows of a table pair the client's expected messages with
 * the proxy's scripted answers. One parameterised test calls Start(), feeds the answers in order
 * and compares the messages sent, the final step, the error and any bytes left for the tunnel. Two
 * separate tests cover a proxy that closes before it answers and the texts made from the error
 * codes.
 */
#include "net/AsyncSocket.h"
#include "net/ProxyHandshake.h"
#include "net/WinsockCodes.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Takes ints so that values above 127, such as 0xFF, can stand in a braced list without a
// narrowing error. Zero bytes are kept, since the array grows by one char for each value.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int v : values)
        bytes.append(char(v));
    return bytes;
}

// Host and port are the proxy's own address and turn up in none of the expected messages, which
// name the target only. An empty user means no credentials: the SOCKS5 greeting then offers one
// method ({5, 1, 0}) instead of two ({5, 2, 0, 2}).
TSocketProxy Proxy(TSocketProxyKind kind, const QString &user = {}, const QString &password = {})
{
    TSocketProxy proxy;
    proxy.Kind = kind;
    proxy.Host = QStringLiteral("127.0.0.1");
    proxy.Port = QStringLiteral("1080");
    proxy.User = user;
    proxy.Password = password;
    return proxy;
}

/// One exchange: what the proxy answers to each message of the client, and what the
/// client must have sent.
struct TExchange
{
    const char *name;
    TSocketProxy proxy;
    // An address or a host name; which of them it is decides the address type expected in a SOCKS5
    // request: 1 for IPv4, 3 for a name, 4 for IPv6.
    const char *target;
    uint16_t port;
    /// The client's messages, in order (the first is Start()'s).
    QList<QByteArray> sent;
    /// The proxy's answers, one for each message; the last may carry tunnelled bytes.
    QList<QByteArray> answers;
    TProxyHandshake::TStep end;
    // 0 when the exchange succeeds. An HTTP refusal adds the status to the base code, as in
    // HTTP_TUNNEL_ERROR + 407.
    int errorCode;
    const char *error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TExchange. Without it a failing row would be printed as raw bytes.
void PrintTo(const TExchange &e, std::ostream *os)
{
    *os << e.name;
}

const QByteArray Socks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

class ProxyHandshakeTest : public ::testing::TestWithParam<TExchange>
{
};

TEST_P(ProxyHandshakeTest, SendsTheRequestsAndReadsTheAnswers)
{
    const TExchange &e = GetParam();
    // Every answer is fed whole and also byte by byte: a proxy may split its replies.
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        TProxyHandshake handshake(e.proxy, QString::fromLatin1(e.target), e.port);
        // Start()'s result is listed even when empty: a SOCKS4 proxy given a host name fails at
        // once, and its row expects a single empty message.
        QList<QByteArray> sent{handshake.Start()};
        for (const QByteArray &answer : e.answers) {
            // Checked before each answer, not each byte, so in the bytewise pass Feed() is still
            // called after the handshake has ended, for instance with the tunnelled "220 ready"
            // bytes, and must then send nothing.
            if (handshake.Step() != TProxyHandshake::NeedMore)
                break;
            QByteArray next;
            const auto feedAll = [&](const QByteArray &part) {
                QByteArray send;
                handshake.Feed(part, send);
                // Gathers what all parts of one answer trigger, so both passes give the same list
                // of messages.
                next += send;
            };
            if (bytewise) {
                for (char c : answer)
                    feedAll(QByteArray(1, c));
            } else {
                feedAll(answer);
            }
            // The last answer calls for no message; an empty entry here would break the comparison
            // with the expected list.
            if (!next.isEmpty())
                sent << next;
        }
        EXPECT_EQ(sent, e.sent);
        EXPECT_EQ(handshake.Step(), e.end);
        EXPECT_EQ(handshake.ErrorCode(), e.errorCode);
        EXPECT_EQ(handshake.Error().toStdString(), std::string(e.error));
        if (e.end == TProxyHandshake::Done) {
            // Rest() must be a prefix of the greeting. An empty one matches too, as needed by rows
            // whose last answer carries nothing for the tunnel.
            EXPECT_EQ(handshake.Rest(), QByteArray("220 ready\r\n").left(handshake.Rest().size()));
        }
    }
}

const TExchange Exchanges[] = {
    {"Socks5WithoutAuthentication",
     Proxy(spSocks5),
     "192.0.2.7",
     21,
     {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 21})},
     {Bytes({5, 0}), Socks5Ok + "220 ready\r\n"},
     TProxyHandshake::Done,
     0,
     ""},
    {"Socks5HostNameForTheProxy",
     Proxy(spSocks5),
     "ftp.example.com",
     2121,
     {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 15}) + "ftp.example.com" + Bytes({0x08, 0x49})},
     {Bytes({5, 0}), Bytes({5, 0, 0, 3, 3}) + "abc" + Bytes({0, 21})},
     TProxyHandshake::Done,
     0,
     ""},
    {"Socks5IPv6Target",
     Proxy(spSocks5),
     "::1",
     21,
     {Bytes({5, 1, 0}), Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 21})},
     {Bytes({5, 0}), Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 21})},
     TProxyHandshake::Done,
     0,
     ""},
    {"Socks5UserAndPassword",
     Proxy(spSocks5, QStringLiteral("joe"), QStringLiteral("pw")),
     "192.0.2.7",
     21,
     {Bytes({5, 2, 0, 2}), Bytes({1, 3}) + "joe" + Bytes({2}) + "pw",
      Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 21})},
     {Bytes({5, 2}), Bytes({1, 0}), Socks5Ok},
     TProxyHandshake::Done,
     0,
     ""},
    {"Socks5PasswordRefused",
     Proxy(spSocks5, QStringLiteral("joe"), QStringLiteral("pw")),
     "192.0.2.7",
     21,
     {Bytes({5, 2, 0, 2}), Bytes({1, 3}) + "joe" + Bytes({2}) + "pw"},
     {Bytes({5, 2}), Bytes({1, 1})},
     TProxyHandshake::Failed,
     SOCKS_AUTH_FAILED,
     "SOCKS5 user name or password refused (status 1)"},
    {"Socks5WantsCredentialsNoneGiven",
     Proxy(spSocks5),
     "192.0.2.7",
     21,
     {Bytes({5, 1, 0})},
     {Bytes({5, 0xFF})},
     TProxyHandshake::Failed,
     SOCKS_NO_METHOD,
     "SOCKS5 no acceptable authentication method (the proxy wants a user name and password)"},
    {"Socks5ConnectionRefused",
     Proxy(spSocks5),
     "192.0.2.7",
     21,
     {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 21})},
     {Bytes({5, 0}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
     TProxyHandshake::Failed,
     SOCKS_CONN_REFUSED,
     "SOCKS5 reply 5 (connection refused)"},
    {"Socks5UnassignedReply",
     Proxy(spSocks5),
     "192.0.2.7",
     21,
     {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 21})},
     {Bytes({5, 0}), Bytes({5, 42})},
     TProxyHandshake::Failed,
     SOCKS_UNKNOWN_REPLY,
     "SOCKS5 reply 42 (unassigned)"},
    {"Socks5AnswerOfAnotherVersion",
     Proxy(spSocks5),
     "192.0.2.7",
     21,
     {Bytes({5, 1, 0})},
     {Bytes({4, 0})},
     TProxyHandshake::Failed,
     SOCKS_VERSION_ERROR,
     "SOCKS5 method reply of version 4"},
    {"Socks4",
     Proxy(spSocks4, QStringLiteral("joe")),
     "192.0.2.7",
     21,
     {Bytes({4, 1, 0, 21, 192, 0, 2, 7}) + "joe" + Bytes({0})},
     {Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "220 ready\r\n"},
     TProxyHandshake::Done,
     0,
     ""},
    {"Socks4Rejected",
     Proxy(spSocks4),
     "192.0.2.7",
     21,
     {Bytes({4, 1, 0, 21, 192, 0, 2, 7, 0})},
     {Bytes({0, 91, 0, 0, 0, 0, 0, 0})},
     TProxyHandshake::Failed,
     SOCKS4_REJECTED,
     "SOCKS4 reply 91 (request rejected or failed)"},
    {"Socks4TakesNoName",
     Proxy(spSocks4),
     "ftp.example.com",
     21,
     {QByteArray()},
     {},
     TProxyHandshake::Failed,
     SOCKS_TARGET_INVALID,
     "SOCKS4 takes an IPv4 address, not the name ftp.example.com"},
    {"Socks4AHostName",
     Proxy(spSocks4A),
     "ftp.example.com",
     21,
     {Bytes({4, 1, 0, 21, 0, 0, 0, 1, 0}) + "ftp.example.com" + Bytes({0})},
     {Bytes({0, 90, 0, 0, 0, 0, 0, 0})},
     TProxyHandshake::Done,
     0,
     ""},
    {"HttpConnect",
     Proxy(spHttp),
     "ftp.example.com",
     21,
     {"CONNECT ftp.example.com:21 HTTP/1.1\r\nHost: ftp.example.com:21\r\n\r\n"},
     {"HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n220 ready\r\n"},
     TProxyHandshake::Done,
     0,
     ""},
    {"HttpConnectWithBasicAuthentication",
     Proxy(spHttp, QStringLiteral("Aladdin"), QStringLiteral("open sesame")),
     "::1",
     21,
     {"CONNECT [::1]:21 HTTP/1.1\r\nHost: [::1]:21\r\nProxy-Authorization: Basic "
      "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
     {"HTTP/1.0 200 OK\n\n"},
     TProxyHandshake::Done,
     0,
     ""},
    {"HttpProxyAuthenticationRequired",
     Proxy(spHttp),
     "192.0.2.7",
     21,
     {"CONNECT 192.0.2.7:21 HTTP/1.1\r\nHost: 192.0.2.7:21\r\n\r\n"},
     {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
     TProxyHandshake::Failed,
     HTTP_TUNNEL_ERROR + 407,
     "HTTP/1.1 407 Proxy Authentication Required"},
    {"HttpAnswerIsNoStatus",
     Proxy(spHttp),
     "192.0.2.7",
     21,
     {"CONNECT 192.0.2.7:21 HTTP/1.1\r\nHost: 192.0.2.7:21\r\n\r\n"},
     {"220 ready\r\n\r\n"},
     TProxyHandshake::Failed,
     HTTP_TUNNEL_ERROR,
     "reply is no HTTP status: 220 ready"},
    {"HttpEndlessHeader",
     Proxy(spHttp),
     "192.0.2.7",
     21,
     {"CONNECT 192.0.2.7:21 HTTP/1.1\r\nHost: 192.0.2.7:21\r\n\r\n"},
     {"HTTP/1.1 200 OK\r\n" + QByteArray(17000, 'x')},
     TProxyHandshake::Failed,
     HTTP_TUNNEL_ERROR,
     "reply header longer than 16384 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Exchanges, ProxyHandshakeTest, ::testing::ValuesIn(Exchanges),
                         [](const ::testing::TestParamInfo<TExchange> &info) {
                             // Becomes part of the test's name, so each row needs a unique name of
                             // letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(ProxyHandshakeClose, AProxyThatClosesMidwayIsAFailureOfItsKind)
{
    TProxyHandshake socks(Proxy(spSocks5), QStringLiteral("192.0.2.7"), 21);
    socks.Start();
    // Closing while an answer is still awaited turns NeedMore into Failed.
    socks.Closed();
    EXPECT_EQ(socks.Step(), TProxyHandshake::Failed);
    EXPECT_EQ(socks.ErrorCode(), SOCKS_CLOSED);
    // A lost connection does not count as the proxy's refusal.
    EXPECT_FALSE(socks.Refused());

    TProxyHandshake http(Proxy(spHttp), QStringLiteral("192.0.2.7"), 21);
    http.Start();
    http.Closed();
    // The bare base code, as no status line came whose number could be added.
    EXPECT_EQ(http.ErrorCode(), HTTP_TUNNEL_ERROR);
}

TEST(ProxyErrorTexts, CarryTheirOwnOrigin)
{
    EXPECT_EQ(SocketErrorOriginText(SOCKS_CONN_REFUSED),
              QStringLiteral("SOCKS - connection refused (#20005)"));
    // The status is recovered from the distance to the base code, here 407.
    EXPECT_EQ(SocketErrorOriginDesc(HTTP_TUNNEL_ERROR + 407),
              QStringLiteral("HTTP Proxy - status 407"));
    EXPECT_EQ(SocketErrorOriginDesc(WSAECONNREFUSED),
              QStringLiteral("Winsock - Connection refused"));
    // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // the CONNECT request for ::1.
    EXPECT_EQ(HostPortText(QStringLiteral("::1"), 21), QStringLiteral("[::1]:21"));
}

} // namespace
