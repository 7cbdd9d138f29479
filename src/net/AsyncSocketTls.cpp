#include "net/AsyncSocket.h"

#include "net/AsyncSocketPrivate.h"
#include "net/TlsBackend.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

// The TLS side of TAsyncSocket: the handshake that StartTls() starts on an open
// connection, its outcome, the close notice, and what the encrypted connection tells.

namespace {

// Bytes Qt may hold for an encrypted connection before it stops reading from the system.
// Qt takes each read of the system's bytes into a buffer of its own: smaller reads reuse
// the same memory instead of taking fresh pages for every one.
constexpr qint64 kTlsReadBufferCap = 64 * 1024;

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

QSslSocket *TAsyncSocket::Private::Ssl() const
{
    return qobject_cast<QSslSocket *>(sock);
}

QSslSocket *TAsyncSocket::Private::NewTlsSocket()
{
    // The backend is chosen before the first TLS object: a socket of another one would
    // bind the process to that one.
    tlsUnavailable = TlsBackend::Select();
    if (!tlsUnavailable.isEmpty())
        return nullptr;
    auto *ssl = new QSslSocket;
    ssl->setReadBufferSize(kTlsReadBufferCap);
    QObject::connect(ssl, &QSslSocket::encrypted, q, [this] { OnEncrypted(); });
    QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, q, [this] { OnBytesWritten(); });
    // Certificate errors are never ignored: the handshake fails with the first.
    QObject::connect(ssl, &QSslSocket::sslErrors, q,
                     [this](const QList<QSslError> &) { tlsCertificateRefused = true; });
    return ssl;
}

void TAsyncSocket::Private::ResetTls()
{
    tlsPhase = TlsPhase::Off;
    tlsError.clear();
}

void TAsyncSocket::Private::OnTlsError()
{
    if (!sock)
        return;
    if (tlsPhase == TlsPhase::Handshaking) {
        FailTls(sock->errorString());
    } else if (tlsPhase == TlsPhase::Active && sessionOpen && !peerClosed &&
               sock->error() == QAbstractSocket::RemoteHostClosedError) {
        // The peer's close notice ends the connection, though its TCP side may stay
        // open until this side closes too: this is the peer's close.
        PeerClosed();
    }
}

bool TAsyncSocket::Private::EndHandshakeAtClose()
{
    if (tlsPhase != TlsPhase::Handshaking)
        return true;
    // The handshake's end is told before the connection's.
    QPointer<TAsyncSocket> alive(q);
    const quint64 gen = generation;
    const QString why = sock->error() == QAbstractSocket::RemoteHostClosedError
                            ? QStringLiteral("the server closed the connection during "
                                             "the TLS handshake")
                            : sock->errorString();
    FailTls(why);
    return alive && gen == generation && sock;
}

void TAsyncSocket::Private::SendCloseNotice(QTcpSocket *socket)
{
    auto *ssl = qobject_cast<QSslSocket *>(socket);
    if (ssl && ssl->isEncrypted() && ssl->state() == QAbstractSocket::ConnectedState)
        ssl->disconnectFromHost();
}

void TAsyncSocket::Private::OnEncrypted()
{
    CallbackScope scope(this);
    if (tlsPhase != TlsPhase::Handshaking || !sessionOpen)
        return;
    tlsPhase = TlsPhase::Active;
    ReportTls(0);
}

void TAsyncSocket::Private::ReportTls(int code)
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

void TAsyncSocket::Private::FailTls(const QString &why)
{
    if (tlsPhase != TlsPhase::Handshaking)
        return;
    tlsPhase = TlsPhase::Off;
    tlsError = why.isEmpty() ? QStringLiteral("TLS handshake failed") : why;
    lastError = WSAECONNABORTED;
    ReportTls(WSAECONNABORTED);
}

QSslConfiguration TAsyncSocket::Private::TlsConfiguration(QSslSocket *ssl) const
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
                QStringLiteral("StartTls: the CA file %1 holds no PEM certificate").arg(tls.CaFile),
                WSAEINVAL);
        config.setCaCertificates(authorities);
    }
    if (!tls.SessionTicket.isEmpty())
        config.setSessionTicket(tls.SessionTicket);
    return config;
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
    if (!ssl && !d->tlsUnavailable.isEmpty())
        d->Fail(QStringLiteral("StartTls: ") + d->tlsUnavailable, WSAEOPNOTSUPP);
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
