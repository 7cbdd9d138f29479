#include "net/AsyncSocket.h"

#include "net/ListenServer.h"
#include "net/SocketDescriptor.h"
#include "net/SocketErrors.h"

#include <QFile>
#include <QHostInfo>
#include <QPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Rounds of OnDataAvailable in one go without wsoNoReceiveLoop, before the
// rest is left to a queued call so that other events get their turn.
constexpr int kMaxReceiveRounds = 64;
// Raises in one go with wsoNoReceiveLoop while Qt holds unread bytes.
constexpr int kNoLoopRounds = 8;
// How long a socket closed with unsent data may go on sending on its own.
constexpr int kOrphanFlushMs = 60000;
// Bytes Qt may hold for a connection before it stops reading from the
// system: memory stays the same whatever the peer sends, however fast.
constexpr qint64 kReadBufferCap = 256 * 1024;
// The same for an encrypted connection, where Qt takes each read of the system's
// bytes into a buffer of its own: smaller reads reuse the same memory instead of
// taking fresh pages for every one.
constexpr qint64 kTlsReadBufferCap = 64 * 1024;
// After the peer's close, how soon a handler that left bytes unread is asked
// again (the closed event waits for those bytes).
constexpr int kUnreadRetryMs = 20;

bool IsAnyAddress(const QString &addr)
{
    const QString a = addr.trimmed();
    return a.isEmpty() || a == QLatin1String("0.0.0.0") || a == QLatin1String("::");
}

// A host name that a connect may resolve by itself: letters, digits, '-', '_' and '.'.
bool IsHostName(const QString &name)
{
    if (name.isEmpty() || name.size() > 253)
        return false;
    bool letter = false;
    for (QChar c : name) {
        if (c.unicode() > 127)
            return false;
        if (c.isLetter())
            letter = true;
        else if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('.') &&
                 c != QLatin1Char('_'))
            return false;
    }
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

bool IsIPv4(const QHostAddress &address)
{
    bool ok = false;
    address.toIPv4Address(&ok);
    return ok;
}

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

QString ProtocolName(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_3:
        return QStringLiteral("TLSv1.3");
    case QSsl::TlsV1_2:
        return QStringLiteral("TLSv1.2");
    default:
        return QStringLiteral("TLS (older than 1.2)");
    }
}

qint64 UnsentBytes(QTcpSocket *socket)
{
    qint64 bytes = socket->bytesToWrite();
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        bytes += ssl->encryptedBytesToWrite();
    return bytes;
}

} // namespace

QString CertificateName(const QSslCertificate &certificate, bool issuer)
{
    static const std::pair<QSslCertificate::SubjectInfo, const char *> parts[] = {
        {QSslCertificate::CommonName, "CN"},
        {QSslCertificate::OrganizationalUnitName, "OU"},
        {QSslCertificate::Organization, "O"},
        {QSslCertificate::LocalityName, "L"},
        {QSslCertificate::StateOrProvinceName, "ST"},
        {QSslCertificate::CountryName, "C"},
    };
    QStringList names;
    for (const auto &[info, label] : parts) {
        const QStringList values =
            issuer ? certificate.issuerInfo(info) : certificate.subjectInfo(info);
        for (const QString &value : values)
            names << QLatin1String(label) + QLatin1Char('=') + value;
    }
    return names.join(QStringLiteral(", "));
}

struct TAsyncSocket::Private
{
    explicit Private(TAsyncSocket *owner) : q(owner) {}

    TAsyncSocket *q;

    // Settings
    QString addr;
    QString port = QStringLiteral("0");
    QString proto = QStringLiteral("tcp");
    QString localAddr = QStringLiteral("0.0.0.0");
    QString localAddr6 = QStringLiteral("::");
    TSocketFamily family = sfIPv4;
    TSocketLingerOnOff linger = wsLingerNoSet;
    int lingerTimeout = 0;
    unsigned options = 0;
    bool multiThreaded = false;
    bool terminated = false;
    int bandwidthLimit = 0;
    int bandwidthSampling = 1000;
    int rcvBufSize = 0; // 0: the system's default
    int sndBufSize = 0;

    // State
    TSocketState state = wsClosed;
    int lastError = 0;
    QTcpSocket *sock = nullptr;
    ListenServer *server = nullptr;
    // Our own descriptor of the connection: options, shutdown, and the close
    // code after Qt has dropped its descriptor.
    qintptr fd = -1;
    // Connected (or taken over by Dup) and the closed event not raised yet.
    bool sessionOpen = false;
    bool peerClosed = false;
    int peerCloseError = 0;
    bool shutDownSend = false;
    bool finalDataRaised = false;
    bool inDataHandler = false;
    bool pumpQueued = false;
    bool retryQueued = false;
    // Bytes taken from Qt's socket when it went away; read from tailPos on.
    QByteArray tail;
    qsizetype tailPos = 0;
    // Changes whenever a connection ends, so that work queued for an old
    // connection does not touch a new one.
    quint64 generation = 0;
    // Inside Connect(): its outcome is reported from the event loop.
    bool inConnect = false;
    // Slots of this object on the stack. While there are any, a Qt object let
    // go of may still be emitting the signal that called us: it waits in
    // `retired` and is handed to deleteLater only once the last of our slots
    // has returned, so that no nested event loop can free it under a caller.
    int callbackDepth = 0;
    std::vector<QObject *> retired;
    // Bytes handed out by Receive, so a data handler's share is known even
    // when more bytes arrive while it runs.
    quint64 received = 0;
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress peerAddress;
    quint16 peerPort = 0;

    // Host-name lookup
    int lookupId = -1;
    QString dnsResult;

    // TLS
    enum class TlsPhase { Off, Handshaking, Active };
    TTlsSettings tls;
    TlsPhase tlsPhase = TlsPhase::Off;
    QString tlsError;
    bool tlsCertificateRefused = false;
    // Inside StartTls(): its outcome is reported from the event loop.
    bool inStartTls = false;

    /// Counts a slot of a Qt object of ours on the stack.
    class CallbackScope
    {
    public:
        explicit CallbackScope(Private *p) : m_p(p), m_alive(p->q) { ++m_p->callbackDepth; }
        ~CallbackScope()
        {
            if (m_alive && --m_p->callbackDepth == 0)
                m_p->ReleaseRetired();
        }
        CallbackScope(const CallbackScope &) = delete;
        CallbackScope &operator=(const CallbackScope &) = delete;

    private:
        Private *m_p;
        QPointer<TAsyncSocket> m_alive;
    };

    void Raise(const TSocketEvent &event, int errCode)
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

    void Retire(QObject *object)
    {
        if (!object)
            return;
        if (callbackDepth > 0)
            retired.push_back(object);
        else
            delete object;
    }

    /// No slot of ours is on the stack any more; the emitting object's own
    /// code may still be, so the objects go through the event loop.
    void ReleaseRetired()
    {
        std::vector<QObject *> objects;
        objects.swap(retired);
        for (QObject *object : objects)
            object->deleteLater();
    }

    qint64 Unread() const { return (tail.size() - tailPos) + (sock ? sock->bytesAvailable() : 0); }

    QSslSocket *Ssl() const { return qobject_cast<QSslSocket *>(sock); }

    QTcpSocket *NewSocket()
    {
        // A connection that never speaks TLS keeps the plain socket and its
        // single copy of each received byte.
        QTcpSocket *s = nullptr;
        if (tls.Enabled) {
            auto *ssl = new QSslSocket;
            QObject::connect(ssl, &QSslSocket::encrypted, q, [this] { OnEncrypted(); });
            QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, q,
                             [this] { OnBytesWritten(); });
            // Certificate errors are never ignored: the handshake fails with the first.
            QObject::connect(ssl, &QSslSocket::sslErrors, q,
                             [this](const QList<QSslError> &) { tlsCertificateRefused = true; });
            s = ssl;
        } else {
            s = new QTcpSocket;
        }
        s->setReadBufferSize(tls.Enabled ? kTlsReadBufferCap : kReadBufferCap);
        QObject::connect(s, &QAbstractSocket::connected, q, [this] { OnConnected(); });
        QObject::connect(s, &QIODevice::readyRead, q, [this] { OnReadyRead(); });
        QObject::connect(s, &QIODevice::bytesWritten, q, [this] { OnBytesWritten(); });
        QObject::connect(s, &QAbstractSocket::stateChanged, q,
                         [this](QAbstractSocket::SocketState st) { OnStateChanged(st); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, q,
                         [this](QAbstractSocket::SocketError) { OnError(); });
        return s;
    }

    int QtSocketError() const { return SocketErrorFromQt(sock->error(), sock->errorString()); }

    // Connection set-up

    void OpenSession()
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
        tlsPhase = TlsPhase::Off;
        tlsError.clear();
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
        }
    }

    qintptr OptionDescriptor() const
    {
        if (fd >= 0)
            return fd;
        return sock ? sock->socketDescriptor() : -1;
    }

    void OnConnected()
    {
        CallbackScope scope(this);
        if (state != wsConnecting || !sock)
            return;
        OpenSession();
        ReportConnect(0);
    }

    void FailConnect(int code)
    {
        if (state != wsConnecting)
            return;
        lastError = code ? code : WSAECONNREFUSED;
        DropSocket(false);
        state = wsClosed;
        ReportConnect(lastError);
    }

    void ReportConnect(int code)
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

    void OnError()
    {
        CallbackScope scope(this);
        if (state == wsConnecting && sock) {
            FailConnect(QtSocketError());
        } else if (tlsPhase == TlsPhase::Handshaking && sock) {
            FailTls(sock->errorString());
        } else if (tlsPhase == TlsPhase::Active && sock && sessionOpen && !peerClosed &&
                   sock->error() == QAbstractSocket::RemoteHostClosedError) {
            // The peer's close notice ends the connection, though its TCP side may stay
            // open until this side closes too: this is the peer's close.
            PeerClosed();
        }
    }

    void OnStateChanged(QAbstractSocket::SocketState st)
    {
        CallbackScope scope(this);
        if (st != QAbstractSocket::UnconnectedState || !sock)
            return;
        if (state == wsConnecting) {
            FailConnect(QtSocketError());
            return;
        }
        if (tlsPhase == TlsPhase::Handshaking) {
            // The handshake's end is told before the connection's.
            QPointer<TAsyncSocket> alive(q);
            const quint64 gen = generation;
            const QString why = sock->error() == QAbstractSocket::RemoteHostClosedError
                                    ? QStringLiteral("the server closed the connection during "
                                                     "the TLS handshake")
                                    : sock->errorString();
            FailTls(why);
            if (!alive || gen != generation || !sock)
                return;
        }
        if (sessionOpen && !peerClosed)
            PeerClosed();
    }

    // TLS

    void OnEncrypted()
    {
        CallbackScope scope(this);
        if (tlsPhase != TlsPhase::Handshaking || !sessionOpen)
            return;
        tlsPhase = TlsPhase::Active;
        ReportTls(0);
    }

    void ReportTls(int code)
    {
        const quint64 gen = generation;
        const auto raise = [this, gen, code] {
            if (gen != generation)
                return;
            QPointer<TAsyncSocket> alive(q);
            Raise(q->OnTlsDone, code);
            // Bytes that came with the handshake's last flight are not announced again.
            if (code == 0 && alive && gen == generation && sessionOpen && Unread() > 0)
                SchedulePump();
        };
        if (!inStartTls) {
            raise();
            return;
        }
        QMetaObject::invokeMethod(q, raise, Qt::QueuedConnection);
    }

    void FailTls(const QString &why)
    {
        if (tlsPhase != TlsPhase::Handshaking)
            return;
        tlsPhase = TlsPhase::Off;
        tlsError = why.isEmpty() ? QStringLiteral("TLS handshake failed") : why;
        lastError = WSAECONNABORTED;
        ReportTls(WSAECONNABORTED);
    }

    /// The configuration of a handshake: the peer is verified against the system's
    /// authorities or those of the CA file, and nothing older than TLS 1.2 is spoken.
    QSslConfiguration TlsConfiguration(QSslSocket *ssl) const
    {
        QSslConfiguration config = ssl->sslConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        if (!tls.CaFile.isEmpty()) {
            QFile file(tls.CaFile);
            if (!file.open(QIODevice::ReadOnly))
                throw ESocketException(QStringLiteral("StartTls: cannot read the CA file %1: %2")
                                           .arg(tls.CaFile, file.errorString()),
                                       WSAEACCES);
            const QList<QSslCertificate> authorities =
                QSslCertificate::fromData(file.readAll(), QSsl::Pem);
            if (authorities.isEmpty())
                throw ESocketException(
                    QStringLiteral("StartTls: the CA file %1 holds no PEM certificate")
                        .arg(tls.CaFile),
                    WSAEINVAL);
            config.setCaCertificates(authorities);
        }
        if (!tls.SessionTicket.isEmpty())
            config.setSessionTicket(tls.SessionTicket);
        return config;
    }

    // Data

    void OnReadyRead()
    {
        CallbackScope scope(this);
        // A nested event loop inside a data handler: the running raise looks
        // at what is left once the handler returns.
        if (!sessionOpen || inDataHandler)
            return;
        Deliver();
    }

    void SchedulePump()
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

    /// Asks a handler that left bytes unread after the peer's close again,
    /// a little later rather than in a busy loop.
    void ScheduleRetry()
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

    // Raises OnDataAvailable while unread bytes remain and the handler takes
    // some; after the peer's close, raises it at least once more and then
    // the closed event.
    void Deliver()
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

    void OnBytesWritten()
    {
        CallbackScope scope(this);
        if (sessionOpen && sock && UnsentBytes(sock) == 0)
            Raise(q->OnDataSent, 0);
    }

    // Closing

    void PeerClosed()
    {
        peerClosed = true;
        const QAbstractSocket::SocketError err = sock->error();
        if (err != QAbstractSocket::RemoteHostClosedError &&
            err != QAbstractSocket::UnknownSocketError)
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

    void FinishPeerClose()
    {
        const int code = peerCloseError;
        EndSession(false);
        state = wsClosed;
        Raise(q->OnSessionClosed, code);
    }

    /// Lets go of Qt's socket. `hard` drops unsent data and resets the connection.
    void DropSocket(bool hard)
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
        auto *ssl = qobject_cast<QSslSocket *>(s);
        if (ssl && ssl->isEncrypted() && s->state() == QAbstractSocket::ConnectedState) {
            // An encrypted connection ends with its close notice: a peer may take a
            // bare close for a cut. It goes out with what is still unsent.
            ssl->disconnectFromHost();
        }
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

    /// Ends the connection without raising anything.
    void EndSession(bool hard)
    {
        ++generation;
        sessionOpen = false;
        peerClosed = false;
        finalDataRaised = false;
        inDataHandler = false;
        retryQueued = false;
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

    void StopListening()
    {
        if (!server)
            return;
        QObject::disconnect(server, nullptr, q, nullptr);
        server->close();
        Retire(server);
        server = nullptr;
    }

    void CancelLookup()
    {
        if (lookupId < 0)
            return;
        // The lookup runs on in Qt's pool and its result is dropped by its id.
        lookupId = -1;
        if (state == wsDnsLookup)
            state = wsClosed;
    }

    void CloseSocket(bool hard)
    {
        CancelLookup();
        const bool wasOpen = sessionOpen;
        StopListening();
        EndSession(hard);
        state = wsClosed;
        if (wasOpen)
            Raise(q->OnSessionClosed, 0);
    }

    // Host-name lookup

    void LookupDone(const QHostInfo &info)
    {
        if (info.lookupId() != lookupId)
            return;
        lookupId = -1;
        if (state == wsDnsLookup)
            state = wsClosed;
        int code = SocketErrorFromHostInfo(info.error());
        if (code == 0) {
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

    [[noreturn]] void Fail(const QString &message, int code)
    {
        lastError = code;
        throw ESocketException(message, code);
    }
};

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
    d->bandwidthLimit = bytesPerSecond;
}

int TAsyncSocket::BandwidthSampling() const
{
    return d->bandwidthSampling;
}

void TAsyncSocket::SetBandwidthSampling(int milliseconds)
{
    d->bandwidthSampling = milliseconds;
}

void TAsyncSocket::DnsLookup(const QString &host)
{
    const QString name = host.trimmed();
    if (name.isEmpty())
        d->Fail(QStringLiteral("DNS lookup: host name is empty"), WSAEINVAL);

    // A new lookup replaces one still running, whose result is then dropped.
    d->CancelLookup();
    d->dnsResult.clear();

    QHostAddress numeric;
    if (ParseAddress(name, &numeric)) {
        const int code = FamilyAccepts(d->family, numeric) ? 0 : WSANO_DATA;
        if (code == 0)
            d->dnsResult = numeric.toString();
        d->lastError = code;
        d->Raise(OnDnsLookupDone, code);
        return;
    }

    if (d->state == wsClosed)
        d->state = wsDnsLookup;
    // The result goes through a relay that lives until it comes: Qt 6.4 leaks
    // the callback of a lookup whose receiver is gone or that is aborted.
    auto *relay = new QObject;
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
    if (d->lookupId < 0)
        return;
    d->CancelLookup();
    d->lastError = WSAEINTR;
    d->Raise(OnDnsLookupDone, WSAEINTR);
}

QString TAsyncSocket::DnsResult() const
{
    return d->dnsResult;
}

void TAsyncSocket::Connect()
{
    if (d->sessionOpen || d->state == wsConnecting || d->state == wsListening)
        d->Fail(QStringLiteral("Connect: socket is already in use"), WSAEISCONN);
    if (!d->proto.isEmpty() && d->proto.compare(QLatin1String("tcp"), Qt::CaseInsensitive) != 0)
        d->Fail(QStringLiteral("Connect: unsupported protocol '%1'").arg(d->proto),
                WSAEPROTONOSUPPORT);
    const int port = ResolvePort(d->port, d->proto);
    if (port <= 0)
        d->Fail(QStringLiteral("Connect: invalid port '%1'").arg(d->port), WSAEINVAL);

    const QString target = d->addr.trimmed();
    QHostAddress address;
    const bool numeric = ParseAddress(target, &address);
    if (!numeric && !IsHostName(target))
        d->Fail(QStringLiteral("Connect: invalid address '%1'").arg(d->addr), WSAEINVAL);

    QHostAddress local;
    const QString localText = numeric && address.protocol() == QAbstractSocket::IPv6Protocol
                                  ? d->localAddr6
                                  : d->localAddr;
    if (!IsAnyAddress(localText) && !ParseAddress(localText, &local))
        d->Fail(QStringLiteral("Connect: invalid local address '%1'").arg(localText), WSAEINVAL);

    d->sock = d->NewSocket();
    if (!local.isNull() && !d->sock->bind(local, 0)) {
        const int code = d->QtSocketError();
        d->DropSocket(true);
        d->Fail(
            QStringLiteral("Connect: cannot bind %1 - %2").arg(localText, SocketErrorText(code)),
            code);
    }

    d->lastError = 0;
    d->state = wsConnecting;
    d->inConnect = true;
    if (numeric)
        d->sock->connectToHost(address, quint16(port));
    else
        d->sock->connectToHost(target, quint16(port));
    d->inConnect = false;
}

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
    if (port < 0)
        d->Fail(QStringLiteral("Listen: invalid port '%1'").arg(d->port), WSAEINVAL);

    auto *server = new ListenServer;
    if (!server->listen(address, quint16(port))) {
        const int code = SocketErrorFromQt(server->serverError(), server->errorString());
        delete server;
        d->Fail(QStringLiteral("Listen on %1 port %2 failed - %3")
                    .arg(text, QString::number(port), SocketErrorText(code)),
                code);
    }
    d->server = server;
    d->lastError = 0;
    d->state = wsListening;
    connect(server, &QTcpServer::newConnection, this, [this] {
        Private::CallbackScope scope(d.get());
        d->Raise(OnSessionAvailable, 0);
    });
}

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

void TAsyncSocket::Dup(TSocketHandle handle)
{
    if (handle < 0)
        d->Fail(QStringLiteral("Dup: invalid socket handle"), WSAENOTSOCK);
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
    auto *out = static_cast<char *>(buffer);
    qint64 count = 0;
    const qint64 inTail = d->tail.size() - d->tailPos;
    if (inTail > 0 && size > 0) {
        count = std::min<qint64>(size, inTail);
        std::memcpy(out, d->tail.constData() + d->tailPos, size_t(count));
        d->tailPos += count;
        if (d->tailPos == d->tail.size()) {
            d->tail.clear();
            d->tailPos = 0;
        }
    }
    if (count < size && d->sock && d->sock->bytesAvailable() > 0) {
        const qint64 n = d->sock->read(out + count, size - count);
        if (n > 0)
            count += n;
    }
    d->received += quint64(count);
    return int(count);
}

int TAsyncSocket::SendStr(const QByteArray &bytes)
{
    return Send(bytes.constData(), int(bytes.size()));
}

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
    return d->sock ? UnsentBytes(d->sock) : 0;
}

const TTlsSettings &TAsyncSocket::TlsSettings() const
{
    return d->tls;
}

void TAsyncSocket::SetTlsSettings(const TTlsSettings &settings)
{
    d->tls = settings;
}

void TAsyncSocket::StartTls()
{
    QSslSocket *ssl = d->Ssl();
    if (!d->sessionOpen || d->peerClosed || !d->sock)
        d->Fail(QStringLiteral("StartTls: not connected"), WSAENOTCONN);
    if (!ssl)
        d->Fail(QStringLiteral("StartTls: TLS was not enabled for this connection"), WSAEINVAL);
    if (d->tlsPhase != Private::TlsPhase::Off || ssl->isEncrypted())
        d->Fail(QStringLiteral("StartTls: TLS is already started"), WSAEISCONN);
    if (!QSslSocket::supportsSsl())
        d->Fail(QStringLiteral("StartTls: no TLS library is available"), WSAEOPNOTSUPP);
    try {
        ssl->setSslConfiguration(d->TlsConfiguration(ssl));
    } catch (const ESocketException &e) {
        d->lastError = e.ErrorCode();
        throw;
    }
    ssl->setPeerVerifyName(d->tls.PeerName);
    // Bytes that came before the handshake were not protected: none of them is
    // handed out as if it had been.
    d->tail.clear();
    d->tailPos = 0;
    if (ssl->bytesAvailable() > 0)
        ssl->skip(ssl->bytesAvailable());
    d->tlsError.clear();
    d->tlsCertificateRefused = false;
    d->tlsPhase = Private::TlsPhase::Handshaking;
    // A failure that Qt reports inside the call comes out of the event loop, as any other.
    Private::CallbackScope scope(d.get());
    d->inStartTls = true;
    ssl->startClientEncryption();
    d->inStartTls = false;
}

bool TAsyncSocket::TlsActive() const
{
    return d->tlsPhase == Private::TlsPhase::Active && d->sock;
}

QString TAsyncSocket::TlsError() const
{
    return d->tlsError;
}

bool TAsyncSocket::TlsCertificateRefused() const
{
    return d->tlsCertificateRefused;
}

QString TAsyncSocket::TlsProtocolName() const
{
    QSslSocket *ssl = d->Ssl();
    return ssl && ssl->isEncrypted() ? ProtocolName(ssl->sessionProtocol()) : QString();
}

QString TAsyncSocket::TlsCipherName() const
{
    QSslSocket *ssl = d->Ssl();
    return ssl && ssl->isEncrypted() ? ssl->sessionCipher().name() : QString();
}

QSslCertificate TAsyncSocket::TlsPeerCertificate() const
{
    QSslSocket *ssl = d->Ssl();
    return ssl ? ssl->peerCertificate() : QSslCertificate();
}

QByteArray TAsyncSocket::TlsSessionTicket() const
{
    QSslSocket *ssl = d->Ssl();
    return ssl && ssl->isEncrypted() ? ssl->sslConfiguration().sessionTicket() : QByteArray();
}

QHostAddress TAsyncSocket::LocalAddress() const
{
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
    if (local.protocol() == QAbstractSocket::IPv6Protocol && !IsIPv4(local))
        return sfIPv6;
    return sfIPv4;
}

int TAsyncSocket::SocketRcvBufSize() const
{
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
    d->sndBufSize = bytes;
    const qintptr h = d->OptionDescriptor();
    if (bytes > 0 && h >= 0) {
        const int code = SocketDescriptor::SetBufferSize(h, false, bytes);
        if (code != 0)
            d->lastError = code;
    }
}
