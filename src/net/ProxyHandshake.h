#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The client side of the proxies a connection can be tunnelled through: SOCKS 4 and 4A,
// SOCKS 5 (RFC 1928, with the user name and password of RFC 1929) and HTTP CONNECT (with
// Basic authentication). The handshake is pure: it makes the bytes to send and reads the
// bytes received, and the socket that carries it does the rest.

enum TSocketProxyKind { spNone, spSocks4, spSocks4A, spSocks5, spHttp };

/// A proxy a socket connects through.
struct TSocketProxy
{
    TSocketProxyKind Kind = spNone;
    /// Name or numeric address of the proxy (an IPv6 address without brackets).
    QString Host;
    /// Port number or service name.
    QString Port;
    /// SOCKS 5 and HTTP: the user name and password to authenticate with (none when the user
    /// name is empty). SOCKS 4 and 4A: the user id of the request, no password.
    QString User;
    QString Password;

    /// "host:port" ("[v6]:port") as lines name the proxy: never its credentials.
    QString Shown() const;
};

/// "host:port", with an IPv6 address in brackets.
QString HostPortText(const QString &host, uint16_t port);

/// One handshake with a proxy for a connection to `targetHost`:`targetPort`. A numeric
/// target goes to the proxy as an address, a name as a name (SOCKS 4A, SOCKS 5, HTTP),
/// which the proxy resolves; SOCKS 4 takes IPv4 addresses only.
class TProxyHandshake
{
public:
    enum TStep { NeedMore, Done, Failed };

    TProxyHandshake(const TSocketProxy &proxy, const QString &targetHost, uint16_t targetPort);

    /// The first bytes to send once the connection to the proxy is up; empty when the
    /// target cannot be asked for (Step() is then Failed).
    QByteArray Start();
    /// Takes bytes the proxy sent. `send` gets the bytes to send next (empty for none).
    TStep Feed(const QByteArray &bytes, QByteArray &send);
    /// The proxy closed the connection before its handshake was done.
    void Closed();
    TStep Step() const { return m_step; }
    /// Bytes that came after the proxy's last reply: the start of the tunnelled stream.
    QByteArray Rest() const { return m_done ? m_buffer : QByteArray(); }

    /// After a failure: the error code (SOCKS 20000-20017, HTTP 21000-21599, see
    /// WinsockCodes.h) and the proxy's answer in words ("SOCKS5 reply 5 (connection
    /// refused)", "HTTP/1.1 407 Proxy Authentication Required").
    int ErrorCode() const { return m_errorCode; }
    QString Error() const { return m_error; }
    /// The failure is the proxy's refusal (of the target or the credentials) rather than
    /// a broken handshake.
    bool Refused() const { return m_refused; }

private:
    enum TPhase { phNone, phSocks4Reply, phSocks5Method, phSocks5Auth, phSocks5Reply, phHttpReply };

    TStep Fail(int code, const QString &error, bool refused);
    TStep FinishWith(qsizetype used);
    QByteArray Socks5Request();
    TStep FeedSocks4();
    TStep FeedSocks5Method(QByteArray &send);
    TStep FeedSocks5Auth(QByteArray &send);
    TStep FeedSocks5Reply();
    TStep FeedHttp();

    TSocketProxy m_proxy;
    QString m_targetHost;
    uint16_t m_targetPort;
    TPhase m_phase = phNone;
    TStep m_step = NeedMore;
    QByteArray m_buffer;
    bool m_done = false;
    int m_errorCode = 0;
    QString m_error;
    bool m_refused = false;
};
