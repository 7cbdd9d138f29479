#include "ftp/FtpCli.h"

#include <QSslCertificate>

// TLS of the session (RFC 4217): AUTH and the control connection's handshake,
// PROT, and the handshake of each data connection under PROT P.

TTlsSettings TCustomFtpCli::ServerTlsSettings(bool dataConnection) const
{
    TTlsSettings settings;
    settings.Enabled =
        dataConnection ? FDataProtected : FSslType == sslTypeAuthTls || FSslType == sslTypeAuthSsl;
    // The certificate must name the server the user asked for, whatever address it has.
    settings.PeerName = FConnectionType == ftpProxy ? FProxyServer : FHostName;
    settings.CaFile = FTlsCaFile;
    // Servers demand that a data connection resume the control connection's session:
    // that proves the data comes from the same client.
    if (dataConnection)
        settings.SessionTicket = FControlSocket->TlsSessionTicket();
    return settings;
}

void TCustomFtpCli::FailInsecureSession(TFtpFailure kind, int code, const QString &response)
{
    FailRequest(kind, code, response, static_cast<uint16_t>(code & 0xFFFF));
    DropPendingReplies();
    if (FControlSocket->State() != wsClosed)
        FControlSocket->Close();
    StateChange(ftpReady);
}

void TCustomFtpCli::AuthReplied()
{
    if (FRequestResult != 0) {
        // No login follows in clear once protection was asked for.
        TriggerDisplay(QStringLiteral("! The server refused TLS; the session is closed"));
        SetFailure(TFtpFailure::TlsRefused, QStringLiteral("%1 TLS refused by the server - %2")
                                                .arg(FStatusCode)
                                                .arg(FLastResponse));
        FailInsecureSession(TFtpFailure::TlsRefused, FStatusCode, FLastResponse);
        return;
    }
    // Bytes after the reply came before the handshake: nothing unprotected is taken as a
    // reply of the protected session.
    DropPendingReplies();
    try {
        FControlSocket->StartTls();
    } catch (const std::exception &e) {
        FailInsecureSession(TFtpFailure::TlsCannotStart, 500,
                            QStringLiteral("500 TLS cannot start - ") +
                                QString::fromUtf8(e.what()));
    }
}

void TCustomFtpCli::ControlSocketTlsDone(TAsyncSocket *, uint16_t errCode)
{
    if (FRequestDoneFlag || FFctPrv != ftpFctAuth)
        return;
    if (errCode != 0) {
        const bool certificate = FControlSocket->TlsCertificateRefused();
        FailInsecureSession(
            certificate ? TFtpFailure::CertificateRefused : TFtpFailure::TlsHandshakeFailed, 500,
            QStringLiteral("500 TLS handshake with %1 failed - %2%3")
                .arg(FHostName, certificate ? QStringLiteral("certificate refused: ") : QString(),
                     FControlSocket->TlsError()));
        return;
    }
    const QSslCertificate certificate = FControlSocket->TlsPeerCertificate();
    TriggerDisplay(QStringLiteral("! TLS: %1 (%2), server certificate %3, issued by %4")
                       .arg(FControlSocket->TlsProtocolName(), FControlSocket->TlsCipherName(),
                            CertificateName(certificate), CertificateName(certificate, true)));
    // A session opened by a high-level request protects its data connections too.
    if (FHighLevelFlag) {
        FFctSet.Include(ftpFctPbsz);
        FFctSet.Include(ftpFctProt);
    }
    FRequestResult = 0;
    TriggerRequestDone(0);
}

void TCustomFtpCli::ProtReplied()
{
    if (FRequestResult == 0)
        FDataProtected = FProtAsked == QLatin1Char('P');
    TriggerRequestDone(static_cast<uint16_t>(FRequestResult & 0xFFFF));
}

bool TCustomFtpCli::StartDataTls()
{
    if (!FDataProtected)
        return true;
    FDataSocket->OnTlsDone = [this](TAsyncSocket *s, uint16_t e) { DataSocketTlsDone(s, e); };
    try {
        FDataSocket->StartTls();
    } catch (const std::exception &e) {
        FailTransfer(TFtpFailure::TlsCannotStart,
                     QStringLiteral("550 TLS cannot start on the data connection - ") +
                         QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void TCustomFtpCli::DataSocketTlsDone(TAsyncSocket *, uint16_t errCode)
{
    if (!FTransferOpen)
        return;
    if (errCode != 0) {
        FailTransfer(TFtpFailure::DataTlsFailed,
                     QStringLiteral("550 TLS handshake on the data connection failed - ") +
                         FDataSocket->TlsError());
        return;
    }
    TriggerDisplay(
        QStringLiteral("! Data connection protected: %1").arg(FDataSocket->TlsProtocolName()));
}
