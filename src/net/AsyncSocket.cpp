/*
 * Implements an event-driven TCP socket on top of Qt: it looks up names, connects directly or
 * through a proxy, listens, and moves bytes. The public methods check arguments and state, then
 * work on the Private object d, which holds the Qt socket, the settings and the session flags.
 * DnsLookup, Connect, Listen and Dup throw ESocketException for wrong use, whereas Send, Receive
 * and Accept return -1 and leave the code in LastError. Lookup results and waiting connections are
 * reported through handlers. A listening object gives out a descriptor with Accept(), and another
 * object can take it over with Dup().
 */
#include "net/AsyncSocket.h"

#include "net/AsyncSocketPrivate.h"
#include "net/ListenServer.h"
#include "net/SocketDescriptor.h"
#include "net/SocketErrors.h"
#include "net/TickCount.h"

#include <QHostInfo>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// An empty text and the two wildcard addresses all mean that no particular local address is
// wanted; Connect then skips the bind and leaves the choice to the system.
bool IsAnyAddress(const QString &addr)
{
    const QString a = addr.trimmed();
    return a.isEmpty() || a == QLatin1String("0.0.0.0") || a == QLatin1String("::");
}

// A host name that a connect may resolve by itself: letters, digits, '-', '_' and '.'.
bool IsHostName(const QString &name)
{
    // 253 characters is the longest host name DNS allows in text form.
    if (name.isEmpty() || name.size() > 253)
        return false;
    bool letter = false;
    for (QChar c : name) {
        // Tested before isLetter, which would accept letters of every script.
        if (c.unicode() > 127)
            return false;
        if (c.isLetter())
            letter = true;
        else if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('.') &&
                 c != QLatin1Char('_'))
            return false;
    }
    // At least one letter is required, so a mistyped numeric address such as "1.2.3.4.5" is
    // refused at once instead of being looked up as a name.
    return letter;
}

// A numeric address. Qt also takes blanks inside the text ("192. 0.2.17"),
// which a socket address never holds.
bool ParseAddress(const QString &text, QHostAddress *address)
{
    const QString t = text.trimmed();
    for (QChar c : t) {
        if (c.isSpace())
            return false;
    }
    return address->setAddress(t);
}

// toIPv4Address also converts an IPv4 address mapped into IPv6 (the ::ffff: form), so such an
// address counts as IPv4 here, although its protocol() is IPv6.
bool IsIPv4(const QHostAddress &address)
{
    bool ok = false;
    address.toIPv4Address(&ok);
    return ok;
}

// Goes by protocol() alone, so the mapped form counts as IPv6 here. sfAny takes every address.
bool FamilyAccepts(TSocketFamily family, const QHostAddress &address)
{
    switch (family) {
    case sfIPv4:
    case sfAnyIPv4:
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    case sfIPv6:
    case sfAnyIPv6:
        return address.protocol() == QAbstractSocket::IPv6Protocol;
    case sfAny:
        break;
    }
    return true;
}

} // namespace

// Host-name lookup

void TAsyncSocket::Private::LookupDone(const QHostInfo &info)
{
    // An id that differs from the current one belongs to a lookup that has been replaced or
    // cancelled, and its result must not reach the handler.
    if (info.lookupId() != lookupId)
        return;
    lookupId = -1;
    // Only a state set by the lookup is undone. If Connect was called in the meantime, the state
    // is already wsConnecting and stays. This happens before the handler is raised, so the handler
    // finds the socket closed and can connect.
    if (state == wsDnsLookup)
        state = wsClosed;
    int code = SocketErrorFromHostInfo(info.error());
    if (code == 0) {
        // Tells two failures apart: no address at all gives WSAHOST_NOT_FOUND, while addresses of
        // the wrong family only give WSANO_DATA. With sfIPv6 and a host that has just an IPv4
        // address, the loop finds no match and the code stays WSANO_DATA. Otherwise the first
        // address that fits wins.
        code = info.addresses().isEmpty() ? WSAHOST_NOT_FOUND : WSANO_DATA;
        for (const QHostAddress &a : info.addresses()) {
            if (FamilyAccepts(family, a)) {
                dnsResult = a.toString();
                code = 0;
                break;
            }
        }
    }
    lastError = code;
    Raise(q->OnDnsLookupDone, code);
}

// Records the code before throwing, so LastError and the exception agree. Callers rely on it not
// returning: the code after a failed check assumes valid values.
void TAsyncSocket::Private::Fail(const QString &message, int code)
{
    lastError = code;
    throw ESocketException(message, code);
}

TAsyncSocket::TAsyncSocket(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this)) {}

TAsyncSocket::~TAsyncSocket()
{
    d->CancelLookup();
    d->StopListening();
    d->EndSession(false);
    d->ReleaseRetired();
}

QString TAsyncSocket::Addr() const
{
    return d->addr;
}

void TAsyncSocket::SetAddr(const QString &addr)
{
    d->addr = addr;
}

QString TAsyncSocket::Port() const
{
    return d->port;
}

void TAsyncSocket::SetPort(const QString &port)
{
    d->port = port;
}

QString TAsyncSocket::Proto() const
{
    return d->proto;
}

void TAsyncSocket::SetProto(const QString &proto)
{
    d->proto = proto;
}

QString TAsyncSocket::LocalAddr() const
{
    return d->localAddr;
}

void TAsyncSocket::SetLocalAddr(const QString &addr)
{
    d->localAddr = addr;
}

QString TAsyncSocket::LocalAddr6() const
{
    return d->localAddr6;
}

void TAsyncSocket::SetLocalAddr6(const QString &addr)
{
    d->localAddr6 = addr;
}

TSocketFamily TAsyncSocket::SocketFamily() const
{
    return d->family;
}

void TAsyncSocket::SetSocketFamily(TSocketFamily family)
{
    d->family = family;
}

TSocketLingerOnOff TAsyncSocket::LingerOnOff() const
{
    return d->linger;
}

void TAsyncSocket::SetLingerOnOff(TSocketLingerOnOff value)
{
    d->linger = value;
}

int TAsyncSocket::LingerTimeout() const
{
    return d->lingerTimeout;
}

void TAsyncSocket::SetLingerTimeout(int seconds)
{
    d->lingerTimeout = seconds;
}

unsigned TAsyncSocket::ComponentOptions() const
{
    return d->options;
}

void TAsyncSocket::SetComponentOptions(unsigned options)
{
    d->options = options;
}

bool TAsyncSocket::MultiThreaded() const
{
    return d->multiThreaded;
}

void TAsyncSocket::SetMultiThreaded(bool value)
{
    d->multiThreaded = value;
}

bool TAsyncSocket::Terminated() const
{
    return d->terminated;
}

void TAsyncSocket::SetTerminated(bool value)
{
    d->terminated = value;
}

int TAsyncSocket::BandwidthLimit() const
{
    return d->bandwidthLimit;
}

void TAsyncSocket::SetBandwidthLimit(int bytesPerSecond)
{
    const bool changed = d->bandwidthLimit != bytesPerSecond;
    d->bandwidthLimit = bytesPerSecond;
    // A changed limit restarts the throttle of an open session; setting the same value again
    // leaves the running one undisturbed.
    if (changed && d->sessionOpen)
        d->StartThrottle();
}

int TAsyncSocket::BandwidthSampling() const
{
    return d->bandwidthSampling;
}

void TAsyncSocket::SetBandwidthSampling(int milliseconds)
{
    const bool changed = d->bandwidthSampling != milliseconds;
    d->bandwidthSampling = milliseconds;
    if (changed && d->sessionOpen)
        d->StartThrottle();
}

// The values are stored even without a session; if one is open, they are also applied to its
// descriptor at once.
void TAsyncSocket::SetKeepAlive(int idleMs, int intervalMs, int probes)
{
    d->keepAlive = true;
    d->keepAliveIdleMs = idleMs;
    d->keepAliveIntervalMs = intervalMs;
    d->keepAliveProbes = probes;
    if (d->sessionOpen)
        d->ApplyKeepAlive(d->OptionDescriptor());
}

TKeepAliveState TAsyncSocket::KeepAliveState() const
{
    TKeepAliveState state;
    SocketDescriptor::KeepAliveValues values;
    const qintptr h = d->OptionDescriptor();
    // Without a session, or when the system cannot be asked, the answer is a default-constructed
    // state rather than an error.
    if (!d->sessionOpen || h < 0 || SocketDescriptor::KeepAlive(h, &values) != 0)
        return state;
    state.On = values.On;
    state.IdleMs = values.IdleMs;
    state.IntervalMs = values.IntervalMs;
    state.Probes = values.Probes;
    return state;
}

// Throws only for an empty name; other failures are reported through OnDnsLookupDone.
void TAsyncSocket::DnsLookup(const QString &host)
{
    const QString name = host.trimmed();
    if (name.isEmpty())
        d->Fail(QStringLiteral("DNS lookup: host name is empty"), WSAEINVAL);

    // A new lookup replaces one still running, whose result is then dropped.
    d->CancelLookup();
    d->dnsResult.clear();

    QHostAddress numeric;
    // A numeric address needs no resolver, so it is answered within this call and the state never
    // becomes wsDnsLookup. The family still applies: an IPv4 address under sfIPv6 gives
    // WSANO_DATA, as a looked-up name would.
    if (ParseAddress(name, &numeric)) {
        const int code = FamilyAccepts(d->family, numeric) ? 0 : WSANO_DATA;
        if (code == 0)
            d->dnsResult = numeric.toString();
        d->lastError = code;
        d->Raise(OnDnsLookupDone, code);
        return;
    }

    // A lookup may also run beside a connection or a listener, whose state must then stay visible.
    if (d->state == wsClosed)
        d->state = wsDnsLookup;
    // The result goes through a relay that lives until it comes: Qt 6.4 leaks
    // the callback of a lookup whose receiver is gone or that is aborted.
    auto *relay = new QObject;
    // Becomes null when the socket is destroyed before the answer comes; the callback then only
    // disposes of the relay.
    const QPointer<TAsyncSocket> target(this);
    d->lookupId = QHostInfo::lookupHost(name, relay, [relay, target](const QHostInfo &info) {
        relay->deleteLater();
        if (!target)
            return;
        Private::CallbackScope scope(target->d.get());
        target->d->LookupDone(info);
    });
}

void TAsyncSocket::CancelDnsLookup()
{
    // With no lookup running there is nothing to report, so the handler is not raised.
    if (d->lookupId < 0)
        return;
    d->CancelLookup();
    // The handler still hears of the cancelled lookup, here with WSAEINTR, since the late result
    // itself would be dropped.
    d->lastError = WSAEINTR;
    d->Raise(OnDnsLookupDone, WSAEINTR);
}

QString TAsyncSocket::DnsResult() const
{
    return d->dnsResult;
}

const TSocketProxy &TAsyncSocket::Proxy() const
{
    return d->proxy;
}

void TAsyncSocket::SetProxy(const TSocketProxy &proxy)
{
    d->proxy = proxy;
}

QString TAsyncSocket::ProxyError() const
{
    return d->proxyError;
}

// Starts a connection and returns without waiting for its outcome. Every setting is checked before
// NewSocket, so a bad one throws without leaving a new socket behind.
void TAsyncSocket::Connect()
{
    if (d->sessionOpen || d->state == wsConnecting || d->state == wsListening)
        d->Fail(QStringLiteral("Connect: socket is already in use"), WSAEISCONN);
    // An empty protocol counts as tcp.
    if (!d->proto.isEmpty() && d->proto.compare(QLatin1String("tcp"), Qt::CaseInsensitive) != 0)
        d->Fail(QStringLiteral("Connect: unsupported protocol '%1'").arg(d->proto),
                WSAEPROTONOSUPPORT);
    // Port 0 is refused here, unlike in Listen, because it names no port to connect to.
    int port = ResolvePort(d->port, d->proto);
    if (port <= 0)
        d->Fail(QStringLiteral("Connect: invalid port '%1'").arg(d->port), WSAEINVAL);

    QString target = d->addr.trimmed();
    QHostAddress address;
    bool numeric = ParseAddress(target, &address);
    if (!numeric && !IsHostName(target))
        d->Fail(QStringLiteral("Connect: invalid address '%1'").arg(d->addr), WSAEINVAL);

    // Clears what an earlier attempt left, so that a direct connection does not run an old proxy
    // handshake.
    d->proxyError.clear();
    d->handshake.reset();
    d->proxyReached = false;
    if (d->proxy.Kind != spNone) {
        // The connection goes to the proxy; the target is what its handshake asks for.
        const int proxyPort = ResolvePort(d->proxy.Port, d->proto);
        if (proxyPort <= 0)
            d->Fail(QStringLiteral("Connect: invalid proxy port '%1'").arg(d->proxy.Port),
                    WSAEINVAL);
        const QString proxyHost = d->proxy.Host.trimmed();
        QHostAddress proxyAddress;
        const bool proxyNumeric = ParseAddress(proxyHost, &proxyAddress);
        if (!proxyNumeric && !IsHostName(proxyHost))
            d->Fail(QStringLiteral("Connect: invalid proxy address '%1'").arg(d->proxy.Host),
                    WSAEINVAL);
        // The real target has to be handed over before the lines below replace it with the
        // proxy's. For a host name with port 21 and a proxy on port 1080, the handshake gets the
        // name and 21, while the socket connects to the proxy on 1080. The name is passed on as
        // text, without a lookup here.
        d->proxyTarget = HostPortText(numeric ? address.toString() : target, quint16(port));
        d->handshake = std::make_unique<TProxyHandshake>(
            d->proxy, numeric ? address.toString() : target, quint16(port));
        target = proxyHost;
        address = proxyAddress;
        numeric = proxyNumeric;
        port = proxyPort;
    }

    QHostAddress local;
    // The IPv6 local address is used only when the address connected to, which may be the proxy's,
    // is numeric IPv6. For a name the family is not known yet, so LocalAddr applies.
    const QString localText = numeric && address.protocol() == QAbstractSocket::IPv6Protocol
                                  ? d->localAddr6
                                  : d->localAddr;
    if (!IsAnyAddress(localText) && !ParseAddress(localText, &local))
        d->Fail(QStringLiteral("Connect: invalid local address '%1'").arg(localText), WSAEINVAL);

    d->sock = d->NewSocket();
    // Port 0 lets the system pick the local port. A null address means that none was requested.
    if (!local.isNull() && !d->sock->bind(local, 0)) {
        // Read before DropSocket, because the error belongs to the socket being dropped.
        const int code = d->QtSocketError();
        d->DropSocket(true);
        d->Fail(
            QStringLiteral("Connect: cannot bind %1 - %2").arg(localText, SocketErrorText(code)),
            code);
    }

    d->lastError = 0;
    d->state = wsConnecting;
    // Set only around connectToHost, so code that runs inside that call can tell it from later
    // events.
    d->inConnect = true;
    if (numeric)
        d->sock->connectToHost(address, quint16(port));
    else
        d->sock->connectToHost(target, quint16(port));
    d->inConnect = false;
}

// Listens on Addr, or LocalAddr if that is empty, or all IPv4 interfaces if both are. Throws when
// an address or port is invalid or the port cannot be taken.
void TAsyncSocket::Listen()
{
    if (d->sessionOpen || d->state == wsConnecting || d->state == wsListening)
        d->Fail(QStringLiteral("Listen: socket is already in use"), WSAEISCONN);
    QString text = d->addr.trimmed();
    if (text.isEmpty())
        text = d->localAddr.trimmed();
    if (text.isEmpty())
        text = QStringLiteral("0.0.0.0");
    QHostAddress address;
    if (!ParseAddress(text, &address))
        d->Fail(QStringLiteral("Listen: invalid address '%1'").arg(text), WSAEINVAL);
    const int port = ResolvePort(d->port, d->proto);
    // Port 0 is allowed: the system picks a free port, which LocalPort() then tells.
    if (port < 0)
        d->Fail(QStringLiteral("Listen: invalid port '%1'").arg(d->port), WSAEINVAL);

    auto *server = new ListenServer;
    if (!server->listen(address, quint16(port))) {
        // The error is taken from the server before it is deleted.
        const int code = SocketErrorFromQt(server->serverError(), server->errorString());
        delete server;
        d->Fail(QStringLiteral("Listen on %1 port %2 failed - %3")
                    .arg(text, QString::number(port), SocketErrorText(code)),
                code);
    }
    d->server = server;
    d->lastError = 0;
    d->state = wsListening;
    // Only announces that a connection waits; the handler is expected to fetch it with Accept().
    // With this as the context object, the lambda is not called after the socket is gone.
    connect(server, &QTcpServer::newConnection, this, [this] {
        Private::CallbackScope scope(d.get());
        d->Raise(OnSessionAvailable, 0);
    });
}

// Hands one waiting connection to the caller, who then owns the descriptor and must give it to
// Dup() or CloseHandle(). LastError tells the two -1 cases apart: WSAEINVAL when not listening,
// WSAEWOULDBLOCK when nothing waits.
TSocketHandle TAsyncSocket::Accept()
{
    if (!d->server) {
        d->lastError = WSAEINVAL;
        return -1;
    }
    const qintptr handle = d->server->TakeDescriptor();
    if (handle < 0)
        d->lastError = WSAEWOULDBLOCK;
    return handle;
}

QHostAddress TAsyncSocket::HandlePeerAddress(TSocketHandle handle)
{
    return SocketDescriptor::PeerAddress(handle);
}

void TAsyncSocket::CloseHandle(TSocketHandle handle)
{
    SocketDescriptor::Close(handle);
}

// Takes over a connected descriptor, together with its ownership, even on failure: if Qt cannot
// use the handle, it is closed here before the exception, so the caller must not close it again.
void TAsyncSocket::Dup(TSocketHandle handle)
{
    if (handle < 0)
        d->Fail(QStringLiteral("Dup: invalid socket handle"), WSAENOTSOCK);
    // An existing connection or listener is closed first; a running lookup is left alone, as it
    // holds no socket.
    if (d->state != wsClosed && d->state != wsDnsLookup)
        Close();
    d->sock = d->NewSocket();
    if (!d->sock->setSocketDescriptor(handle)) {
        const int code = d->QtSocketError();
        d->DropSocket(true);
        SocketDescriptor::Close(handle);
        d->Fail(QStringLiteral("Dup: cannot use the socket handle - %1").arg(SocketErrorText(code)),
                code);
    }
    // The descriptor is already connected, so the session opens without passing through
    // wsConnecting.
    d->OpenSession();
}

void TAsyncSocket::Close()
{
    d->CloseSocket(false);
}

void TAsyncSocket::Abort()
{
    d->CloseSocket(true);
}

void TAsyncSocket::Shutdown(int how)
{
    const qintptr h = d->OptionDescriptor();
    if (!d->sessionOpen || h < 0) {
        d->lastError = WSAENOTCONN;
        return;
    }
    // By the socket convention 0 ends receiving, 1 sending and 2 both. From 1 on, Send must refuse
    // further data with WSAESHUTDOWN; the flag stays set even if the system call fails.
    if (how >= 1)
        d->shutDownSend = true;
    const int code = SocketDescriptor::Shutdown(h, how);
    if (code != 0)
        d->lastError = code;
}

TSocketState TAsyncSocket::State() const
{
    return d->state;
}

int TAsyncSocket::LastError() const
{
    return d->lastError;
}

// Returns the number of bytes copied, or -1 with LastError set. During a session 0 means that
// nothing can be had now, so 0 alone does not tell that the peer has closed.
int TAsyncSocket::Receive(void *buffer, int size)
{
    if (size < 0 || (size > 0 && !buffer)) {
        d->lastError = WSAEINVAL;
        return -1;
    }
    if (!d->sessionOpen) {
        d->lastError = WSAEWOULDBLOCK;
        return -1;
    }
    // The cap's budget is all a caller may have now.
    if (d->throttle.Active())
        size = int(std::min<int64_t>(size, d->throttle.Allowed(GetTickCount())));
    auto *out = static_cast<char *>(buffer);
    qint64 count = 0;
    // Bytes held in tail are handed out before those still in the Qt socket. With 10 bytes in
    // tail, tailPos 4 and room for 20, 6 come from here and up to 14 from the socket below.
    const qint64 inTail = d->tail.size() - d->tailPos;
    if (inTail > 0 && size > 0) {
        count = std::min<qint64>(size, inTail);
        std::memcpy(out, d->tail.constData() + d->tailPos, size_t(count));
        d->tailPos += count;
        // Once used up, tail and its position are reset together; a position left over would skip
        // the start of later contents.
        if (d->tailPos == d->tail.size()) {
            d->tail.clear();
            d->tailPos = 0;
        }
    }
    // While tail still holds bytes, count has reached size, so the socket is not read and the
    // order is kept.
    if (count < size && d->sock && d->sock->bytesAvailable() > 0) {
        const qint64 n = d->sock->read(out + count, size - count);
        if (n > 0)
            count += n;
    }
    d->received += quint64(count);
    // Charges what was really delivered to the bandwidth account, not what was asked for.
    d->throttle.Taken(count, GetTickCount());
    return int(count);
}

int TAsyncSocket::SendStr(const QByteArray &bytes)
{
    return Send(bytes.constData(), int(bytes.size()));
}

// Hands bytes to the Qt socket, which may keep them in its own buffer; the returned count means
// accepted, not sent. BufferedByteCount() tells what is still waiting.
int TAsyncSocket::Send(const void *data, int size)
{
    if (size < 0 || (size > 0 && !data)) {
        d->lastError = WSAEINVAL;
        return -1;
    }
    if (!d->sessionOpen || d->peerClosed || !d->sock) {
        d->lastError = WSAENOTCONN;
        return -1;
    }
    if (d->shutDownSend) {
        d->lastError = WSAESHUTDOWN;
        return -1;
    }
    // Comes after the state checks, so an empty send without a session still returns -1.
    if (size == 0)
        return 0;
    const qint64 n = d->sock->write(static_cast<const char *>(data), size);
    if (n < 0) {
        d->lastError = d->QtSocketError();
        return -1;
    }
    return int(n);
}

qint64 TAsyncSocket::BufferedByteCount() const
{
    return d->sock ? Private::UnsentBytes(d->sock) : 0;
}

QHostAddress TAsyncSocket::LocalAddress() const
{
    // While listening, the address is the server's; otherwise it is the one stored for the
    // session.
    if (d->server)
        return d->server->serverAddress();
    return d->localAddress;
}

quint16 TAsyncSocket::LocalPort() const
{
    if (d->server)
        return d->server->serverPort();
    return d->localPort;
}

QHostAddress TAsyncSocket::PeerAddress() const
{
    return d->peerAddress;
}

quint16 TAsyncSocket::PeerPort() const
{
    return d->peerPort;
}

TSocketFamily TAsyncSocket::CurrentSocketFamily() const
{
    const QHostAddress local = LocalAddress();
    // An IPv4 address mapped into IPv6 is reported as sfIPv4, and so is an address that is not
    // known yet.
    if (local.protocol() == QAbstractSocket::IPv6Protocol && !IsIPv4(local))
        return sfIPv6;
    return sfIPv4;
}

int TAsyncSocket::SocketRcvBufSize() const
{
    // A size set by the caller is returned as it was set, even if the system uses another. Without
    // one the system is asked, and 0 means that there is no socket to ask.
    if (d->rcvBufSize > 0)
        return d->rcvBufSize;
    int bytes = 0;
    const qintptr h = d->OptionDescriptor();
    if (h >= 0 && SocketDescriptor::BufferSize(h, true, &bytes) == 0)
        return bytes;
    return 0;
}

void TAsyncSocket::SetSocketRcvBufSize(int bytes)
{
    // Kept even without a socket. Zero or less changes nothing on an open socket, but makes the
    // getter ask the system again.
    d->rcvBufSize = bytes;
    const qintptr h = d->OptionDescriptor();
    if (bytes > 0 && h >= 0) {
        const int code = SocketDescriptor::SetBufferSize(h, true, bytes);
        if (code != 0)
            d->lastError = code;
    }
}

int TAsyncSocket::SocketSndBufSize() const
{
    if (d->sndBufSize > 0)
        return d->sndBufSize;
    int bytes = 0;
    const qintptr h = d->OptionDescriptor();
    if (h >= 0 && SocketDescriptor::BufferSize(h, false, &bytes) == 0)
        return bytes;
    return 0;
}

void TAsyncSocket::SetSocketSndBufSize(int bytes)
{
    // Follows the same rule as the receive size: stored first, and passed to the system only when
    // positive and a descriptor exists.
    d->sndBufSize = bytes;
    const qintptr h = d->OptionDescriptor();
    if (bytes > 0 && h >= 0) {
        const int code = SocketDescriptor::SetBufferSize(h, false, bytes);
        if (code != 0)
            d->lastError = code;
    }
}
