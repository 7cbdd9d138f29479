#pragma once

// The state behind TAsyncSocket and the routines that work on it: the plain
// connection's in AsyncSocket.cpp, TLS's in AsyncSocketTls.cpp. Not part of the
// library's interface.

#include "net/AsyncSocket.h"
#include "net/BandwidthThrottle.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class ListenServer;
class QSslConfiguration;
class QSslSocket;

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
    TBandwidthThrottle throttle;
    bool throttleQueued = false;
    // What Qt may hold for the connection without a cap.
    qint64 readBufferCap = 0;
    // Keep-alive of the connections: custom times, or the system's.
    bool keepAlive = false;
    int keepAliveIdleMs = 0;
    int keepAliveIntervalMs = 0;
    int keepAliveProbes = 0;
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

    // Proxy
    TSocketProxy proxy;
    /// The handshake of a connect through the proxy, until the tunnel is open.
    std::unique_ptr<TProxyHandshake> handshake;
    /// The connection to the proxy is up and its handshake runs.
    bool proxyReached = false;
    /// "host:port" the proxy was asked for.
    QString proxyTarget;
    QString proxyError;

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
    // Why the connection could not be made ready for TLS (no TLS backend); StartTls()
    // fails with it.
    QString tlsUnavailable;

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

    // Events, and the Qt objects let go of
    void Raise(const TSocketEvent &event, int errCode);
    void Retire(QObject *object);
    /// No slot of ours is on the stack any more; the emitting object's own
    /// code may still be, so the objects go through the event loop.
    void ReleaseRetired();

    qint64 Unread() const;
    /// Bytes a socket still has to send, encrypted ones included.
    static qint64 UnsentBytes(QTcpSocket *socket);
    QTcpSocket *NewSocket();
    int QtSocketError() const;

    // Connection set-up
    void OpenSession();
    qintptr OptionDescriptor() const;
    void OnConnected();
    void FailConnect(int code);
    /// The connection to the proxy is up: the handshake's first bytes go out.
    void StartProxyHandshake();
    /// Takes the proxy's bytes; the tunnel opens, or the connect fails.
    void ProxyRead();
    void OpenTunnel();
    void ReportConnect(int code);
    void OnError();
    void OnStateChanged(QAbstractSocket::SocketState st);

    // Data
    void OnReadyRead();
    void SchedulePump();
    /// Asks a handler that left bytes unread after the peer's close again,
    /// a little later rather than in a busy loop.
    void ScheduleRetry();
    /// Raises OnDataAvailable while unread bytes remain and the handler takes
    /// some; after the peer's close, raises it at least once more and then
    /// the closed event.
    void Deliver();
    void OnBytesWritten();
    /// Starts the receive cap for the open connection, and holds the reading back to it.
    void StartThrottle();
    /// Asks again after `ms`, when the cap's budget has grown.
    void ScheduleThrottled(int ms);
    void ApplyKeepAlive(qintptr h) const;

    // Closing
    void PeerClosed();
    void FinishPeerClose();
    /// Lets go of Qt's socket. `hard` drops unsent data and resets the connection.
    void DropSocket(bool hard);
    /// Ends the connection without raising anything.
    void EndSession(bool hard);
    void StopListening();
    void CancelLookup();
    void CloseSocket(bool hard);

    // Host-name lookup
    void LookupDone(const QHostInfo &info);

    [[noreturn]] void Fail(const QString &message, int code);

    // TLS (AsyncSocketTls.cpp)
    QSslSocket *Ssl() const;
    /// A socket that can turn to TLS, with its TLS events bound; nullptr when no TLS
    /// backend can be had (tlsUnavailable says why).
    QSslSocket *NewTlsSocket();
    /// Forgets the TLS state of the last connection.
    void ResetTls();
    void OnEncrypted();
    void ReportTls(int code);
    void FailTls(const QString &why);
    /// A socket error while TLS is set up or in use: a failed handshake, or the peer's
    /// close notice; other errors are left alone.
    void OnTlsError();
    /// The connection went away: a running handshake fails first. False when the
    /// handshake's event ended the connection (or the socket) meanwhile.
    bool EndHandshakeAtClose();
    /// An encrypted connection that is let go of ends with its close notice: a peer may
    /// take a bare close for a cut. It goes out with what is still unsent.
    static void SendCloseNotice(QTcpSocket *socket);
    /// The configuration of a handshake: the peer is verified against the system's
    /// authorities or those of the CA file, and nothing older than TLS 1.2 is spoken.
    QSslConfiguration TlsConfiguration(QSslSocket *ssl) const;
};
