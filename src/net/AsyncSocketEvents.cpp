#include "net/AsyncSocket.h"

#include "net/AsyncSocketPrivate.h"
#include "net/ListenServer.h"
#include "net/SocketDescriptor.h"
#include "net/SocketErrors.h"
#include "net/TickCount.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <vector>

// The socket's private machinery: the raising of events and the Qt objects let go of, the
// connection's set-up, the pump that hands received data to OnDataAvailable, and the
// closing of either side.

namespace {

// Rounds of OnDataAvailable in one go without wsoNoReceiveLoop, before the
// rest is left to a queued call so that other events get their turn.
constexpr int kMaxReceiveRounds = 64;
// Raises in one go with wsoNoReceiveLoop while Qt holds unread bytes.
constexpr int kNoLoopRounds = 8;
// How long a socket closed with unsent data may go on sending on its own.
constexpr int kOrphanFlushMs = 60000;
// Bytes Qt may hold for a connection before it stops reading from the
// system: memory stays the same whatever the peer sends, however fast. At a
// quarter of this a fast download stopped and restarted the reading so often
// that the window, whose handler pumps messages, lost a tenth of its speed.
constexpr qint64 kReadBufferCap = 1024 * 1024;
// After the peer's close, how soon a handler that left bytes unread is asked
// again (the closed event waits for those bytes).
constexpr int kUnreadRetryMs = 20;
// Under a receive cap, the system buffers of a connection hold about this many times the
// cap's budget: enough to keep a long link busy, small enough that the sender feels the cap.
constexpr int kThrottledBufferBudgets = 2;
constexpr int kThrottledBufferMin = 64 * 1024;
constexpr int kThrottledBufferMax = 4 * 1024 * 1024;

} // namespace

// Events, and the Qt objects let go of

void TAsyncSocket::Private::Raise(const TSocketEvent &event, int errCode)
{
    if (!event)
        return;
    // The handler may assign the event it runs in; call a copy.
    const TSocketEvent handler = event;
    QPointer<TAsyncSocket> alive(q);
    try {
        handler(q, static_cast<uint16_t>(errCode));
    } catch (...) {
        if (alive && q->ExceptAbortProc) {
            const std::function<void()> proc = q->ExceptAbortProc;
            try {
                proc();
            } catch (...) {
                // Nothing may unwind through the event loop.
            }
        }
    }
}

void TAsyncSocket::Private::Retire(QObject *object)
{
    if (!object)
        return;
    if (callbackDepth > 0)
        retired.push_back(object);
    else
        delete object;
}

void TAsyncSocket::Private::ReleaseRetired()
{
    std::vector<QObject *> objects;
    objects.swap(retired);
    for (QObject *object : objects)
        object->deleteLater();
}

qint64 TAsyncSocket::Private::Unread() const
{
    return (tail.size() - tailPos) + (sock ? sock->bytesAvailable() : 0);
}

qint64 TAsyncSocket::Private::UnsentBytes(QTcpSocket *socket)
{
    qint64 bytes = socket->bytesToWrite();
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        bytes += ssl->encryptedBytesToWrite();
    return bytes;
}

int TAsyncSocket::Private::QtSocketError() const
{
    return SocketErrorFromQt(sock->error(), sock->errorString());
}

QTcpSocket *TAsyncSocket::Private::NewSocket()
{
    // A connection that never speaks TLS keeps the plain socket and its
    // single copy of each received byte.
    QTcpSocket *s = tls.Enabled ? NewTlsSocket() : nullptr;
    if (!s) {
        s = new QTcpSocket;
        s->setReadBufferSize(kReadBufferCap);
    }
    // Proxies are this socket's own (SetProxy): Qt's application proxy never applies.
    s->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(s, &QAbstractSocket::connected, q, [this] { OnConnected(); });
    QObject::connect(s, &QIODevice::readyRead, q, [this] { OnReadyRead(); });
    QObject::connect(s, &QIODevice::bytesWritten, q, [this] { OnBytesWritten(); });
    QObject::connect(s, &QAbstractSocket::stateChanged, q,
                     [this](QAbstractSocket::SocketState st) { OnStateChanged(st); });
    QObject::connect(s, &QAbstractSocket::errorOccurred, q,
                     [this](QAbstractSocket::SocketError) { OnError(); });
    return s;
}

// Connection set-up

void TAsyncSocket::Private::OpenSession()
{
    state = wsConnected;
    sessionOpen = true;
    peerClosed = false;
    peerCloseError = 0;
    shutDownSend = false;
    finalDataRaised = false;
    tail.clear();
    tailPos = 0;
    lastError = 0;
    ResetTls();
    fd = SocketDescriptor::Duplicate(sock->socketDescriptor());
    localAddress = sock->localAddress();
    localPort = sock->localPort();
    peerAddress = sock->peerAddress();
    peerPort = sock->peerPort();
    const qintptr h = OptionDescriptor();
    if (h >= 0) {
        if (linger != wsLingerNoSet)
            SocketDescriptor::SetLinger(h, linger == wsLingerOn, lingerTimeout);
        if (rcvBufSize > 0)
            SocketDescriptor::SetBufferSize(h, true, rcvBufSize);
        if (sndBufSize > 0)
            SocketDescriptor::SetBufferSize(h, false, sndBufSize);
        ApplyKeepAlive(h);
    }
    readBufferCap = sock->readBufferSize();
    StartThrottle();
}

void TAsyncSocket::Private::ApplyKeepAlive(qintptr h) const
{
    if (h >= 0 && keepAlive)
        SocketDescriptor::SetKeepAlive(h, keepAliveIdleMs, keepAliveIntervalMs, keepAliveProbes);
}

void TAsyncSocket::Private::StartThrottle()
{
    throttle.Start(bandwidthLimit, bandwidthSampling, GetTickCount());
    if (!sock)
        return;
    if (!throttle.Active()) {
        if (readBufferCap > 0)
            sock->setReadBufferSize(readBufferCap);
        return;
    }
    // Qt stops reading the system's buffer once it holds this much, and the system's
    // buffer, once full, closes the TCP window.
    const qint64 held = std::max<qint64>(throttle.Burst(), TBandwidthThrottle::BlockSize);
    sock->setReadBufferSize(readBufferCap > 0 ? std::min(readBufferCap, held) : held);
    const qintptr h = OptionDescriptor();
    if (h >= 0 && rcvBufSize <= 0) {
        const qint64 bytes = std::clamp<qint64>(throttle.Burst() * kThrottledBufferBudgets,
                                                kThrottledBufferMin, kThrottledBufferMax);
        SocketDescriptor::SetBufferSize(h, true, int(bytes));
    }
}

void TAsyncSocket::Private::ScheduleThrottled(int ms)
{
    if (throttleQueued)
        return;
    throttleQueued = true;
    const quint64 gen = generation;
    QTimer::singleShot(ms, Qt::PreciseTimer, q, [this, gen] {
        throttleQueued = false;
        if (gen == generation && sessionOpen && !inDataHandler)
            Deliver();
    });
}

qintptr TAsyncSocket::Private::OptionDescriptor() const
{
    if (fd >= 0)
        return fd;
    return sock ? sock->socketDescriptor() : -1;
}

void TAsyncSocket::Private::OnConnected()
{
    CallbackScope scope(this);
    if (state != wsConnecting || !sock)
        return;
    if (handshake) {
        StartProxyHandshake();
        return;
    }
    OpenSession();
    ReportConnect(0);
}

void TAsyncSocket::Private::StartProxyHandshake()
{
    proxyReached = true;
    const QByteArray first = handshake->Start();
    if (handshake->Step() == TProxyHandshake::Failed) {
        FailConnect(handshake->ErrorCode());
        return;
    }
    if (handshake->Step() == TProxyHandshake::Done) {
        OpenTunnel();
        return;
    }
    sock->write(first);
    if (sock->bytesAvailable() > 0)
        ProxyRead();
}

void TAsyncSocket::Private::ProxyRead()
{
    QByteArray send;
    const TProxyHandshake::TStep step = handshake->Feed(sock->readAll(), send);
    if (step == TProxyHandshake::Failed) {
        FailConnect(handshake->ErrorCode());
        return;
    }
    if (!send.isEmpty())
        sock->write(send);
    if (step == TProxyHandshake::Done)
        OpenTunnel();
}

void TAsyncSocket::Private::OpenTunnel()
{
    // What the proxy passed on after its reply is the first of the tunnelled stream.
    const QByteArray rest = handshake->Rest();
    handshake.reset();
    proxyReached = false;
    OpenSession();
    tail = rest;
    const quint64 gen = generation;
    QPointer<TAsyncSocket> alive(q);
    ReportConnect(0);
    if (alive && gen == generation && sessionOpen && Unread() > 0)
        SchedulePump();
}

void TAsyncSocket::Private::FailConnect(int code)
{
    if (state != wsConnecting)
        return;
    if (handshake) {
        // A failure of the connection to the proxy, or of the proxy's handshake.
        if (handshake->Step() != TProxyHandshake::Failed && proxyReached)
            handshake->Closed();
        const QString proxyName = proxy.Shown();
        if (handshake->Step() == TProxyHandshake::Failed) {
            code = handshake->ErrorCode();
            proxyError = QStringLiteral("Proxy %1 %2 %3: %4")
                             .arg(proxyName,
                                  handshake->Refused() ? QStringLiteral("refused the connection to")
                                                       : QStringLiteral("could not connect to"),
                                  proxyTarget, handshake->Error());
        } else {
            proxyError = QStringLiteral("Proxy %1 could not be reached: %2")
                             .arg(proxyName, SocketErrorDesc(code ? code : WSAECONNREFUSED));
        }
        handshake.reset();
        proxyReached = false;
    }
    lastError = code ? code : WSAECONNREFUSED;
    DropSocket(false);
    state = wsClosed;
    ReportConnect(lastError);
}

void TAsyncSocket::Private::ReportConnect(int code)
{
    if (!inConnect) {
        Raise(q->OnSessionConnected, code);
        return;
    }
    // A connect that completes inside Connect() is reported afterwards.
    const quint64 gen = generation;
    QMetaObject::invokeMethod(
        q,
        [this, gen, code] {
            if (gen == generation)
                Raise(q->OnSessionConnected, code);
        },
        Qt::QueuedConnection);
}

void TAsyncSocket::Private::OnError()
{
    CallbackScope scope(this);
    if (state == wsConnecting && sock)
        FailConnect(QtSocketError());
    else
        OnTlsError();
}

void TAsyncSocket::Private::OnStateChanged(QAbstractSocket::SocketState st)
{
    CallbackScope scope(this);
    if (st != QAbstractSocket::UnconnectedState || !sock)
        return;
    if (state == wsConnecting) {
        FailConnect(QtSocketError());
        return;
    }
    if (!EndHandshakeAtClose())
        return;
    if (sessionOpen && !peerClosed)
        PeerClosed();
}

// Data

void TAsyncSocket::Private::OnReadyRead()
{
    CallbackScope scope(this);
    if (handshake && state == wsConnecting) {
        if (proxyReached)
            ProxyRead();
        return;
    }
    // A nested event loop inside a data handler: the running raise looks
    // at what is left once the handler returns.
    if (!sessionOpen || inDataHandler)
        return;
    Deliver();
}

void TAsyncSocket::Private::SchedulePump()
{
    if (pumpQueued)
        return;
    pumpQueued = true;
    QMetaObject::invokeMethod(
        q,
        [this] {
            pumpQueued = false;
            if (sessionOpen && !inDataHandler)
                Deliver();
        },
        Qt::QueuedConnection);
}

void TAsyncSocket::Private::ScheduleRetry()
{
    if (retryQueued)
        return;
    retryQueued = true;
    const quint64 gen = generation;
    QTimer::singleShot(kUnreadRetryMs, q, [this, gen] {
        retryQueued = false;
        if (gen == generation && sessionOpen && !inDataHandler)
            Deliver();
    });
}

void TAsyncSocket::Private::Deliver()
{
    QPointer<TAsyncSocket> alive(q);
    const quint64 gen = generation;
    const bool loop = (options & wsoNoReceiveLoop) == 0;
    for (int round = 0;; ++round) {
        const qint64 before = Unread();
        if (!q->OnDataAvailable)
            break;
        if (before == 0 && (!peerClosed || finalDataRaised))
            break;
        // Under a receive cap the bytes wait until its budget has grown; the closed
        // event waits with them.
        if (before > 0 && throttle.Active()) {
            if (const int wait = throttle.WaitMs(GetTickCount()); wait > 0) {
                ScheduleThrottled(wait);
                return;
            }
        }
        // Without the receive loop, bytes Qt already holds still go out in a
        // few more raises of one block each before the event loop gets its
        // turn: a queued call per block would cost more than the block.
        if (round > 0 && (round >= (loop ? kMaxReceiveRounds : kNoLoopRounds))) {
            SchedulePump();
            return;
        }
        if (peerClosed)
            finalDataRaised = true;
        const quint64 receivedBefore = received;
        inDataHandler = true;
        Raise(q->OnDataAvailable, 0);
        if (!alive || gen != generation)
            return;
        inDataHandler = false;
        // Judged by what Receive handed out: bytes that arrived while the
        // handler ran (it may run a nested event loop) say nothing.
        if (before > 0 && received == receivedBefore) {
            // The handler took nothing: wait for new bytes. At the peer's
            // close no new bytes come; the closed event still waits until
            // the handler has taken the rest.
            if (peerClosed)
                ScheduleRetry();
            return;
        }
    }
    if (peerClosed)
        FinishPeerClose();
}

void TAsyncSocket::Private::OnBytesWritten()
{
    CallbackScope scope(this);
    if (sessionOpen && sock && UnsentBytes(sock) == 0)
        Raise(q->OnDataSent, 0);
}

// Closing

void TAsyncSocket::Private::PeerClosed()
{
    peerClosed = true;
    const QAbstractSocket::SocketError err = sock->error();
    if (err != QAbstractSocket::RemoteHostClosedError && err != QAbstractSocket::UnknownSocketError)
        peerCloseError = QtSocketError();
    else
        peerCloseError = SocketDescriptor::PeerCloseError(fd, shutDownSend);
    // Keep what Qt had received; its socket goes away now.
    if (tailPos > 0) {
        tail.remove(0, tailPos);
        tailPos = 0;
    }
    const qint64 left = sock->bytesAvailable();
    if (left > 0)
        tail.append(sock->read(left));
    QObject::disconnect(sock, nullptr, q, nullptr);
    Retire(sock);
    sock = nullptr;
    SchedulePump();
}

void TAsyncSocket::Private::FinishPeerClose()
{
    const int code = peerCloseError;
    EndSession(false);
    state = wsClosed;
    Raise(q->OnSessionClosed, code);
}

void TAsyncSocket::Private::DropSocket(bool hard)
{
    if (!sock)
        return;
    QTcpSocket *s = sock;
    sock = nullptr;
    QObject::disconnect(s, nullptr, q, nullptr);
    if (hard) {
        if (fd < 0 && s->socketDescriptor() >= 0)
            SocketDescriptor::SetLinger(s->socketDescriptor(), true, 0);
        s->abort();
        Retire(s);
        return;
    }
    SendCloseNotice(s);
    if (s->state() != QAbstractSocket::UnconnectedState && UnsentBytes(s) > 0)
        s->flush();
    if (s->state() != QAbstractSocket::UnconnectedState && UnsentBytes(s) > 0) {
        // Unsent bytes: the Qt socket finishes sending by itself and then goes.
        QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        QTimer::singleShot(kOrphanFlushMs, s, &QAbstractSocket::abort);
        s->disconnectFromHost();
        return;
    }
    s->abort();
    Retire(s);
}

void TAsyncSocket::Private::EndSession(bool hard)
{
    ++generation;
    handshake.reset();
    proxyReached = false;
    sessionOpen = false;
    peerClosed = false;
    finalDataRaised = false;
    inDataHandler = false;
    retryQueued = false;
    throttleQueued = false;
    tlsPhase = TlsPhase::Off;
    tail.clear();
    tailPos = 0;
    if (hard && fd >= 0)
        SocketDescriptor::SetLinger(fd, true, 0);
    DropSocket(hard);
    SocketDescriptor::Close(fd);
    fd = -1;
    localAddress.clear();
    localPort = 0;
    peerAddress.clear();
    peerPort = 0;
}

void TAsyncSocket::Private::StopListening()
{
    if (!server)
        return;
    QObject::disconnect(server, nullptr, q, nullptr);
    server->close();
    Retire(server);
    server = nullptr;
}

void TAsyncSocket::Private::CancelLookup()
{
    if (lookupId < 0)
        return;
    // The lookup runs on in Qt's pool and its result is dropped by its id.
    lookupId = -1;
    if (state == wsDnsLookup)
        state = wsClosed;
}

void TAsyncSocket::Private::CloseSocket(bool hard)
{
    CancelLookup();
    const bool wasOpen = sessionOpen;
    StopListening();
    EndSession(hard);
    state = wsClosed;
    if (wasOpen)
        Raise(q->OnSessionClosed, 0);
}
