/*
 * Plays the client's side of opening a tunnel through a SOCKS4, SOCKS4A, SOCKS5 or HTTP CONNECT
 * proxy without touching a socket: it only makes and reads bytes. Start() has to come first, as it
 * builds the opening request and sets the phase by which Feed() picks a parser. Feed() gathers the
 * proxy's bytes in m_buffer, so a reply may arrive in pieces, and hands back in `send` what must
 * go out next. The handshake runs while m_step is NeedMore; once Fail() or FinishWith() has ended
 * it, neither Feed() nor Closed() changes the outcome.
 */
#include "net/ProxyHandshake.h"

#include "net/WinsockCodes.h"

#include <QHostAddress>

#include <iterator>

namespace {

/// The longest HTTP reply header taken from a proxy; a longer one is no proxy's answer.
constexpr qsizetype MaxHttpHeader = 16 * 1024;
/// The most of a proxy's status line a failure repeats.
constexpr qsizetype MaxShownStatus = 200;

// Indexed by the reply code, so the order is fixed. FeedSocks5Reply() takes the array's size as
// the bound of the known codes: 8 is the last one with a text, 9 counts as unassigned.
const char *const Socks5Replies[] = {
    "succeeded",
    "general SOCKS server failure",
    "connection not allowed by ruleset",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

/// A numeric address without the brackets or blanks around it; null for a name.
QHostAddress NumericAddress(const QString &host)
{
    QString text = host.trimmed();
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    QHostAddress address;
    if (text.isEmpty() || text.contains(QLatin1Char(' ')) || !address.setAddress(text))
        return {};
    return address;
}

bool IsV4(const QHostAddress &address, quint32 *v4 = nullptr)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    if (ok && v4)
        *v4 = value;
    return ok;
}

// High byte first, as both SOCKS versions want it: 443 is 0x01BB and goes out as 01 BB.
void AppendPort(QByteArray &bytes, uint16_t port)
{
    bytes.append(char(port >> 8));
    bytes.append(char(port & 0xFF));
}

void AppendV4(QByteArray &bytes, quint32 v4)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((v4 >> shift) & 0xFF));
}

/// Printable ASCII of a proxy's text, for a line of the log.
QString PrintableText(const QByteArray &bytes)
{
    QString text;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second. Either way they become '?', as control characters do,
    // so the proxy's text cannot break up a log line.
    for (char c : bytes.left(MaxShownStatus))
        text += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('?');
    return text.trimmed();
}

} // namespace

// The brackets keep the port's colon apart from those of an IPv6 address: ::1 with port 443 gives
// [::1]:443. A host that already starts with a bracket is left as it is. Start() puts this text
// into the CONNECT request, so a change here changes what the proxy receives.
QString HostPortText(const QString &host, uint16_t port)
{
    const QHostAddress address = NumericAddress(host);
    const bool v6 = !address.isNull() && !IsV4(address);
    QString shown = host;
    if (v6 && !host.startsWith(QLatin1Char('[')))
        shown = QLatin1Char('[') + host + QLatin1Char(']');
    return shown + QLatin1Char(':') + QString::number(port);
}

QString TSocketProxy::Shown() const
{
    const QHostAddress address = NumericAddress(Host);
    const bool v6 = !address.isNull() && !IsV4(address) && !Host.startsWith(QLatin1Char('['));
    return (v6 ? QLatin1Char('[') + Host + QLatin1Char(']') : Host) + QLatin1Char(':') + Port;
}

TProxyHandshake::TProxyHandshake(const TSocketProxy &proxy, const QString &targetHost,
                                 uint16_t targetPort)
    : m_proxy(proxy), m_targetHost(targetHost.trimmed()), m_targetPort(targetPort)
{
}

// Returns the step so that a parser can end with `return Fail(...)`. `refused` is true when the
// proxy itself answered no, and false when the request could not be made, the reply made no sense
// or the connection closed.
TProxyHandshake::TStep TProxyHandshake::Fail(int code, const QString &error, bool refused)
{
    m_step = Failed;
    m_errorCode = code;
    m_error = error;
    m_refused = refused;
    m_buffer.clear();
    return m_step;
}

// Removes just the `used` bytes of the proxy's reply. What stays in m_buffer arrived behind the
// reply and already belongs to the tunnel, so a count that is off by one would damage the start of
// the target's data.
TProxyHandshake::TStep TProxyHandshake::FinishWith(qsizetype used)
{
    m_buffer.remove(0, used);
    m_done = true;
    m_step = Done;
    return m_step;
}

// An empty result has two meanings, which the step tells apart: without a proxy the handshake is
// Done at once, and for a target the protocol cannot carry it has Failed.
QByteArray TProxyHandshake::Start()
{
    QByteArray bytes;
    const QHostAddress address = NumericAddress(m_targetHost);
    quint32 v4 = 0;
    const bool isV4 = !address.isNull() && IsV4(address, &v4);
    switch (m_proxy.Kind) {
    case spNone:
        FinishWith(0);
        return bytes;
    case spSocks4:
    case spSocks4A: {
        const QByteArray user = m_proxy.User.toUtf8();
        if (!address.isNull() && !isV4) {
            Fail(SOCKS_TARGET_INVALID, QStringLiteral("SOCKS4 takes no IPv6 address"), false);
            return {};
        }
        if (address.isNull() && m_proxy.Kind == spSocks4) {
            Fail(SOCKS_TARGET_INVALID,
                 QStringLiteral("SOCKS4 takes an IPv4 address, not the name %1").arg(m_targetHost),
                 false);
            return {};
        }
        const QByteArray name = m_targetHost.toUtf8();
        // The user id and the name are each ended by a zero byte in the request, so a zero inside
        // one would cut it short and shift what follows.
        if (user.contains('\0') || name.contains('\0') || name.size() > 255) {
            Fail(SOCKS_TARGET_INVALID, QStringLiteral("the request cannot carry that name"), false);
            return {};
        }
        bytes.append(char(4));
        bytes.append(char(1));
        AppendPort(bytes, m_targetPort);
        // SOCKS 4A: the address 0.0.0.1 says that the name follows the user id.
        AppendV4(bytes, isV4 ? v4 : 1);
        bytes.append(user);
        bytes.append('\0');
        // Only SOCKS 4A with a host name gets here: IPv6 addresses, and names under plain SOCKS4,
        // have failed above.
        if (!isV4) {
            bytes.append(name);
            bytes.append('\0');
        }
        m_phase = phSocks4Reply;
        return bytes;
    }
    case spSocks5: {
        const bool credentials = !m_proxy.User.isEmpty();
        // Version, number of methods, then the methods: 05 01 00 offers no authentication only, 05
        // 02 00 02 offers user name and password as well.
        bytes.append(char(5));
        bytes.append(char(credentials ? 2 : 1));
        bytes.append(char(0));
        if (credentials)
            bytes.append(char(2));
        m_phase = phSocks5Method;
        return bytes;
    }
    case spHttp: {
        const QString target = HostPortText(m_targetHost, m_targetPort);
        // The target goes unescaped into the request line and the Host header. A space would split
        // the request line, and a line break would start a header of its own.
        if (target.contains(QLatin1Char('\r')) || target.contains(QLatin1Char('\n')) ||
            target.contains(QLatin1Char(' '))) {
            Fail(HTTP_TUNNEL_ERROR, QStringLiteral("the target %1 is no host name").arg(target),
                 false);
            return {};
        }
        bytes = "CONNECT " + target.toUtf8() + " HTTP/1.1\r\nHost: " + target.toUtf8() + "\r\n";
        // Base64 keeps line breaks in the credentials out of the header: user "a" with password
        // "b" is sent as YTpi, the encoding of "a:b".
        if (!m_proxy.User.isEmpty())
            bytes += "Proxy-Authorization: Basic " +
                     (m_proxy.User + QLatin1Char(':') + m_proxy.Password).toUtf8().toBase64() +
                     "\r\n";
        bytes += "\r\n";
        m_phase = phHttpReply;
        return bytes;
    }
    }
    return bytes;
}

void TProxyHandshake::Closed()
{
    // A close after the end is no news: an open tunnel stays Done, and an earlier failure keeps
    // its more exact code and text.
    if (m_step != NeedMore)
        return;
    if (m_proxy.Kind == spHttp)
        Fail(HTTP_TUNNEL_ERROR, QStringLiteral("the proxy closed the connection without a reply"),
             false);
    else
        Fail(SOCKS_CLOSED, QStringLiteral("the proxy closed the connection during the handshake"),
             false);
}

TProxyHandshake::TStep TProxyHandshake::Feed(const QByteArray &bytes, QByteArray &send)
{
    // Cleared before anything else, so that a caller reusing the same array does not send the
    // previous step's bytes again.
    send.clear();
    if (m_step != NeedMore)
        return m_step;
    m_buffer.append(bytes);
    switch (m_phase) {
    case phSocks4Reply:
        return FeedSocks4();
    case phSocks5Method:
        return FeedSocks5Method(send);
    case phSocks5Auth:
        return FeedSocks5Auth(send);
    case phSocks5Reply:
        return FeedSocks5Reply();
    case phHttpReply:
        return FeedHttp();
    case phNone:
        break;
    }
    return Fail(SOCKS_PROTOCOL_ERROR, QStringLiteral("the proxy spoke before it was asked"), false);
}

TProxyHandshake::TStep TProxyHandshake::FeedSocks4()
{
    if (m_buffer.size() < 2)
        return NeedMore;
    const int version = quint8(m_buffer.at(0));
    const int reply = quint8(m_buffer.at(1));
    // The reply's version byte is 0; a few proxies put the request's 4 there.
    if (version != 0 && version != 4)
        return Fail(SOCKS_VERSION_ERROR, QStringLiteral("SOCKS4 reply of version %1").arg(version),
                    false);
    switch (reply) {
    case 90:
        // Success waits for all eight bytes, though the last six are not used: left behind, they
        // would be taken for tunnel data. The refusals below need only the two bytes already here.
        if (m_buffer.size() < 8)
            return NeedMore;
        return FinishWith(8);
    case 91:
        return Fail(SOCKS4_REJECTED, QStringLiteral("SOCKS4 reply 91 (request rejected or failed)"),
                    true);
    case 92:
        return Fail(SOCKS4_NO_IDENTD,
                    QStringLiteral("SOCKS4 reply 92 (the proxy cannot reach the client's identd)"),
                    true);
    case 93:
        return Fail(SOCKS4_IDENT_MISMATCH,
                    QStringLiteral("SOCKS4 reply 93 (identd and user id differ)"), true);
    default:
        return Fail(SOCKS_PROTOCOL_ERROR, QStringLiteral("SOCKS4 reply %1 (unknown)").arg(reply),
                    false);
    }
}

TProxyHandshake::TStep TProxyHandshake::FeedSocks5Method(QByteArray &send)
{
    if (m_buffer.size() < 2)
        return NeedMore;
    const int version = quint8(m_buffer.at(0));
    const int method = quint8(m_buffer.at(1));
    // The next phase reads its reply from index 0, so this one has to be gone by then.
    m_buffer.remove(0, 2);
    if (version != 5)
        return Fail(SOCKS_VERSION_ERROR,
                    QStringLiteral("SOCKS5 method reply of version %1").arg(version), false);
    if (method == 0) {
        // Socks5Request() may fail on the target's name and set m_step to Failed, so m_step is
        // returned here and not a plain NeedMore.
        send = Socks5Request();
        return m_step;
    }
    if (method == 2 && !m_proxy.User.isEmpty()) {
        const QByteArray user = m_proxy.User.toUtf8();
        const QByteArray password = m_proxy.Password.toUtf8();
        // Each length travels in a single byte; 256 would be sent as 0.
        if (user.size() > 255 || password.size() > 255)
            return Fail(SOCKS_TARGET_INVALID,
                        QStringLiteral("user name or password longer than 255 bytes"), false);
        send.append(char(1));
        send.append(char(user.size()));
        send.append(user);
        send.append(char(password.size()));
        send.append(password);
        m_phase = phSocks5Auth;
        return NeedMore;
    }
    // Method 2 comes this far only when no user name is set, that is, when it was not offered;
    // 0xFF is the proxy's refusal of everything offered.
    if (method == 0xFF || method == 2)
        return Fail(SOCKS_NO_METHOD,
                    m_proxy.User.isEmpty()
                        ? QStringLiteral("SOCKS5 no acceptable authentication method (the proxy "
                                         "wants a user name and password)")
                        : QStringLiteral("SOCKS5 no acceptable authentication method"),
                    true);
    return Fail(
        SOCKS_NO_METHOD,
        QStringLiteral("SOCKS5 authentication method %1, which was not offered").arg(method),
        false);
}

TProxyHandshake::TStep TProxyHandshake::FeedSocks5Auth(QByteArray &send)
{
    if (m_buffer.size() < 2)
        return NeedMore;
    const int status = quint8(m_buffer.at(1));
    m_buffer.remove(0, 2);
    if (status != 0)
        return Fail(SOCKS_AUTH_FAILED,
                    QStringLiteral("SOCKS5 user name or password refused (status %1)").arg(status),
                    true);
    send = Socks5Request();
    return m_step;
}

// Built once the proxy needs no more authentication. A name is passed on unresolved, with its
// length in one byte, so the proxy does the lookup. On failure the result is empty and m_step is
// Failed, which both callers return.
QByteArray TProxyHandshake::Socks5Request()
{
    QByteArray bytes;
    bytes.append(char(5));
    bytes.append(char(1));
    bytes.append(char(0));
    const QHostAddress address = NumericAddress(m_targetHost);
    quint32 v4 = 0;
    if (!address.isNull() && IsV4(address, &v4)) {
        bytes.append(char(1));
        AppendV4(bytes, v4);
    } else if (!address.isNull()) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        bytes.append(char(4));
        bytes.append(reinterpret_cast<const char *>(v6.c), 16);
    } else {
        const QByteArray name = m_targetHost.toUtf8();
        if (name.isEmpty() || name.size() > 255) {
            Fail(SOCKS_TARGET_INVALID, QStringLiteral("host name longer than 255 bytes"), false);
            return {};
        }
        bytes.append(char(3));
        bytes.append(char(name.size()));
        bytes.append(name);
    }
    AppendPort(bytes, m_targetPort);
    m_phase = phSocks5Reply;
    return bytes;
}

TProxyHandshake::TStep TProxyHandshake::FeedSocks5Reply()
{
    if (m_buffer.size() < 2)
        return NeedMore;
    const int version = quint8(m_buffer.at(0));
    const int reply = quint8(m_buffer.at(1));
    if (version != 5)
        return Fail(SOCKS_VERSION_ERROR, QStringLiteral("SOCKS5 reply of version %1").arg(version),
                    false);
    // A refusal is reported from two bytes, without waiting for an address that may not follow.
    // Its code is the base plus the reply: 5 gives SOCKS_PROTOCOL_ERROR + 5, "connection refused".
    if (reply != 0) {
        const bool known = reply < int(std::size(Socks5Replies));
        return Fail(
            known ? SOCKS_PROTOCOL_ERROR + reply : SOCKS_UNKNOWN_REPLY,
            QStringLiteral("SOCKS5 reply %1 (%2)")
                .arg(reply)
                .arg(known ? QLatin1String(Socks5Replies[reply]) : QLatin1String("unassigned")),
            true);
    }
    // Five bytes, because the length of a name stands at index 4. Even the shortest reply, with an
    // empty name, has seven, so this never waits for bytes that will not come.
    if (m_buffer.size() < 5)
        return NeedMore;
    // Four bytes of header, the address and two of port: 10 for IPv4, 22 for IPv6, 18 for a name
    // of 11 bytes. The address itself is not used, but its length tells where the tunnel's data
    // begins.
    qsizetype length = 0;
    switch (quint8(m_buffer.at(3))) {
    case 1:
        length = 4 + 4 + 2;
        break;
    case 4:
        length = 4 + 16 + 2;
        break;
    case 3:
        length = 4 + 1 + quint8(m_buffer.at(4)) + 2;
        break;
    default:
        return Fail(
            SOCKS_PROTOCOL_ERROR,
            QStringLiteral("SOCKS5 reply with address type %1").arg(int(quint8(m_buffer.at(3)))),
            false);
    }
    if (m_buffer.size() < length)
        return NeedMore;
    return FinishWith(length);
}

TProxyHandshake::TStep TProxyHandshake::FeedHttp()
{
    // The header ends at an empty line; bare line feeds are accepted when no CRLF pair is found.
    // For "HTTP/1.1 200 OK" and an empty line in CRLF form, `end` is 15 and `skip` 4, so 19 bytes
    // are removed on success.
    qsizetype end = m_buffer.indexOf("\r\n\r\n");
    qsizetype skip = 4;
    if (end < 0) {
        end = m_buffer.indexOf("\n\n");
        skip = 2;
    }
    if (end < 0) {
        if (m_buffer.size() > MaxHttpHeader)
            return Fail(HTTP_TUNNEL_ERROR,
                        QStringLiteral("reply header longer than %1 bytes").arg(MaxHttpHeader),
                        false);
        return NeedMore;
    }
    // The check above covers only a header whose end has not come. One that arrives complete but
    // too long, in a single large read, is caught here.
    if (end > MaxHttpHeader)
        return Fail(HTTP_TUNNEL_ERROR,
                    QStringLiteral("reply header longer than %1 bytes").arg(MaxHttpHeader), false);
    // Always found, since both forms of the empty line contain a line feed.
    qsizetype lineEnd = m_buffer.indexOf('\n');
    QByteArray statusLine = m_buffer.left(lineEnd);
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
    const QString shown = PrintableText(statusLine);
    // "HTTP/1.1 200 Connection established"
    const QList<QByteArray> parts = statusLine.split(' ');
    bool numeric = false;
    const int status = parts.size() >= 2 ? parts.at(1).toInt(&numeric) : 0;
    if (!statusLine.startsWith("HTTP/") || !numeric || parts.at(1).size() != 3 || status < 100)
        return Fail(HTTP_TUNNEL_ERROR, QStringLiteral("reply is no HTTP status: ") + shown, false);
    if (status >= 200 && status < 300)
        return FinishWith(end + skip);
    // The status is added to the base code, so 407 gives HTTP_TUNNEL_ERROR + 407. Three digits
    // allow up to 999; from 600 on the bare code is used.
    return Fail(status <= 599 ? HTTP_TUNNEL_ERROR + status : HTTP_TUNNEL_ERROR, shown, true);
}
