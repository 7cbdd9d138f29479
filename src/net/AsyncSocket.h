#pragma once

#include "net/ProxyHandshake.h"
#include "net/WinsockCodes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

class QHostInfo;
class QSslCertificate;
class QTcpSocket;

/// Plain description of a socket error code ("No Error" for 0, "Connection refused" for 10061).
QString SocketErrorDesc(int code);
/// Description followed by " (#code)".
QString SocketErrorText(int code);
/// "Winsock - " + SocketErrorDesc(code), without the number.
QString SocketErrorOriginDesc(int code);
/// "Winsock - " + SocketErrorText(code).
QString SocketErrorOriginText(int code);

/// Raised by calls that cannot even start (a lookup of an empty name, a bad port, a failed listen).
class ESocketException : public std::runtime_error
{
public:
    ESocketException(const QString &message, int errorCode);
    int ErrorCode() const { return m_errorCode; }

private:
    int m_errorCode;
};

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsSocksConnected,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
    wsDnsLookup,
};

enum TSocketFamily { sfAny, sfAnyIPv4, sfAnyIPv6, sfIPv4, sfIPv6 };

enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };

/// Component options (a bit set).
enum TWSocketOption : unsigned {
    /// One OnDataAvailable per readiness notification instead of looping while data is left.
    wsoNoReceiveLoop = 1u << 0,
};

/// Handle of an accepted connection, taken over by Dup().
using TSocketHandle = qintptr;

/// How a socket speaks TLS: set before Connect() or Dup(), used by StartTls().
struct TTlsSettings
{
    /// The next connection can start TLS (without it, StartTls() is refused).
    bool Enabled = false;
    /// The name the server's certificate must carry: the host name the user gave,
    /// not the address connected to. Also sent as the server name (SNI).
    QString PeerName;
    /// PEM file of the certificate authorities to trust instead of the system's.
    QString CaFile;
    /// A TLS session to resume (SessionTicket() of another connection to the same server).
    QByteArray SessionTicket;
};

/// TCP keep-alive of a connection as the system reports it; -1 for what it does not report.
struct TKeepAliveState
{
    bool On = false;
    int IdleMs = -1;
    int IntervalMs = -1;
    int Probes = -1;
};

/// An asynchronous TCP socket whose events arrive on the thread that owns it.
///
/// Ordering promises:
/// - Close() and Abort() raise OnSessionClosed synchronously, inside the call,
///   when the socket was open and its closed event was not raised yet.
/// - OnDataAvailable is raised again while unread bytes remain.
/// - At the peer's close, the remaining data is delivered through
///   OnDataAvailable before OnSessionClosed.
/// - Every event handler runs inside a guard: an exception that escapes it is
///   handed to ExceptAbortProc (when set) and goes no further.
class TAsyncSocket : public QObject
{
    Q_OBJECT
public:
    using TSocketEvent = std::function<void(TAsyncSocket *sender, uint16_t errCode)>;

    explicit TAsyncSocket(QObject *parent = nullptr);
    ~TAsyncSocket() override;

    // Settings for the next lookup, connect or listen
    QString Addr() const;
    void SetAddr(const QString &addr);
    /// A port number or a service name ("ftp").
    QString Port() const;
    void SetPort(const QString &port);
    QString Proto() const;
    void SetProto(const QString &proto);
    QString LocalAddr() const;
    void SetLocalAddr(const QString &addr);
    QString LocalAddr6() const;
    void SetLocalAddr6(const QString &addr);
    TSocketFamily SocketFamily() const;
    void SetSocketFamily(TSocketFamily family);
    TSocketLingerOnOff LingerOnOff() const;
    void SetLingerOnOff(TSocketLingerOnOff value);
    int LingerTimeout() const;
    void SetLingerTimeout(int seconds);
    unsigned ComponentOptions() const;
    void SetComponentOptions(unsigned options);
    bool MultiThreaded() const;
    void SetMultiThreaded(bool value);
    bool Terminated() const;
    void SetTerminated(bool value);
    /// A cap on the receive rate in bytes per second (0 = none): once the cap's budget is
    /// spent, OnDataAvailable waits (on a timer; the event loop runs on) and the connection
    /// is not read, so that the sender is held back by TCP's own flow control. Receive hands
    /// out no more than the budget. The budget holds a tenth of BandwidthSampling's worth.
    /// A change applies to an open connection at once.
    int BandwidthLimit() const;
    void SetBandwidthLimit(int bytesPerSecond);
    int BandwidthSampling() const;
    void SetBandwidthSampling(int milliseconds);

    /// The proxy the next Connect() goes through (Kind spNone: none). The connection is made
    /// to the proxy, which is asked for a tunnel to Addr():Port() (a name there goes to the
    /// proxy as it is, for the proxy to resolve); OnSessionConnected comes once the tunnel
    /// is open, or with the proxy's error code (SOCKS 20000-20017, HTTP 21000-21599).
    const TSocketProxy &Proxy() const;
    void SetProxy(const TSocketProxy &proxy);
    /// Why the last connect through a proxy failed, in one line that names the proxy (never
    /// its credentials) and its answer: "Proxy 127.0.0.1:1080 refused the connection to
    /// 192.0.2.7:21: SOCKS5 reply 5 (connection refused)". Empty when it did not fail.
    QString ProxyError() const;
    /// TCP keep-alive of the next connections (and of the open one): probes after `idleMs`
    /// without traffic, then every `intervalMs`, `probes` of them unanswered end the
    /// connection (where the system lets the count be set). `idleMs` 0: keep-alive with the
    /// system's own times. Without a call, connections have the system's default (no
    /// keep-alive).
    void SetKeepAlive(int idleMs, int intervalMs, int probes);
    /// Keep-alive of the open connection as the system reports it.
    TKeepAliveState KeepAliveState() const;

    // Host-name lookup
    /// Starts resolving `host`; exactly one OnDnsLookupDone follows (for a numeric
    /// address possibly before DnsLookup returns). Throws ESocketException for an empty name.
    void DnsLookup(const QString &host);
    /// Stops a running lookup; its OnDnsLookupDone comes at once, with WSAEINTR.
    void CancelDnsLookup();
    /// First address of the last successful lookup, in text form.
    QString DnsResult() const;

    // Connection
    /// Starts connecting to Addr():Port(); one OnSessionConnected follows.
    /// Throws ESocketException when the connect cannot even start.
    void Connect();
    /// Binds Addr() (LocalAddr() when Addr is empty) and Port() ("0": any) and listens at once;
    /// throws ESocketException on failure (LastError() then holds the code, WSAEADDRINUSE when the
    /// address is in use).
    void Listen();
    /// Takes the connection waiting on a listening socket; -1 when none waits.
    TSocketHandle Accept();
    /// Address of the peer of an accepted connection not yet taken over; null when unknown.
    static QHostAddress HandlePeerAddress(TSocketHandle handle);
    /// Closes an accepted connection that nobody takes over.
    static void CloseHandle(TSocketHandle handle);
    /// Makes this socket carry the accepted connection `handle`.
    /// Raises no OnSessionConnected: the connection is open when Dup returns.
    void Dup(TSocketHandle handle);
    /// Also stops listening, and drops a running lookup without its event.
    void Close();
    /// Like Close, but resets the connection (no linger, unsent data dropped).
    void Abort();
    /// 0 = receive, 1 = send, 2 = both; the close is reported later through OnSessionClosed.
    void Shutdown(int how);

    // TLS
    const TTlsSettings &TlsSettings() const;
    void SetTlsSettings(const TTlsSettings &settings);
    /// Starts the client side of a TLS handshake on the open connection; one OnTlsDone
    /// follows, never inside this call. Data sent before the handshake ends waits and goes
    /// out encrypted. Throws ESocketException when the handshake cannot start (no
    /// connection, TLS not enabled for it, an unreadable CA file, no TLS library).
    void StartTls();
    /// The handshake has completed and the connection is encrypted.
    bool TlsActive() const;
    /// Why the last handshake failed ("The host name did not match ..."); empty when it did not.
    QString TlsError() const;
    /// The last handshake failed because the server's certificate was refused
    /// (untrusted, expired, for another name).
    bool TlsCertificateRefused() const;
    /// "TLSv1.3", "TLSv1.2", ... of the encrypted connection; empty without one.
    QString TlsProtocolName() const;
    QString TlsCipherName() const;
    /// The certificate the server presented; null without one.
    QSslCertificate TlsPeerCertificate() const;
    /// The session of the encrypted connection, for another connection to resume.
    QByteArray TlsSessionTicket() const;
    TSocketState State() const;
    int LastError() const;

    // Data
    /// Copies up to `size` received bytes into `buffer`; returns the count, 0 when
    /// nothing is waiting, -1 on error with LastError() set (WSAEWOULDBLOCK when closed).
    int Receive(void *buffer, int size);
    /// Queues bytes for sending; never blocks. Returns the number of bytes queued or -1.
    int SendStr(const QByteArray &bytes);
    int Send(const void *data, int size);
    /// Bytes queued and not yet handed to the system.
    qint64 BufferedByteCount() const;

    // Addresses
    QHostAddress LocalAddress() const;
    quint16 LocalPort() const;
    QHostAddress PeerAddress() const;
    quint16 PeerPort() const;
    /// Family of the established connection (sfIPv4 or sfIPv6).
    TSocketFamily CurrentSocketFamily() const;

    // Socket options of the open connection
    int SocketRcvBufSize() const;
    void SetSocketRcvBufSize(int bytes);
    int SocketSndBufSize() const;
    void SetSocketSndBufSize(int bytes);

    // Events
    TSocketEvent OnDnsLookupDone;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnSessionClosed;
    TSocketEvent OnDataAvailable;
    TSocketEvent OnDataSent;
    /// A connection waits on a listening socket (call Accept()).
    TSocketEvent OnSessionAvailable;
    /// The TLS handshake started by StartTls() has ended: 0 when the connection is
    /// encrypted, WSAECONNABORTED when it failed (TlsError() says why; the connection
    /// is then of no further use).
    TSocketEvent OnTlsDone;
    /// Called when an exception escapes one of the handlers above.
    std::function<void()> ExceptAbortProc;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// "CN=name, O=organisation, C=country" of a certificate's subject or issuer, the
/// attributes it has in that order.
QString CertificateName(const QSslCertificate &certificate, bool issuer = false);

/// Resolves a port given as a number or a service name; returns -1 when unknown.
int ResolvePort(const QString &port, const QString &proto = QStringLiteral("tcp"));
