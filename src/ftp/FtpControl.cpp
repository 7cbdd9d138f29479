#include "ftp/FtpCli.h"

#include "ftp/CodePage.h"
#include "ftp/FtpParse.h"

#include <QMetaObject>

#include <cstring>

// The control connection: the lookup, the connect and the greeting, the reading of the
// replies and their judging by the client's state, the sending of commands, and the close.

namespace {

bool StartsWithDigit(const QString &line)
{
    return !line.isEmpty() && line.at(0) >= QLatin1Char('0') && line.at(0) <= QLatin1Char('9');
}

} // namespace

QString TCustomFtpCli::DecodeReply(const QByteArray &bytes) const
{
    uint32_t codePage = FCodePage;
    if (FOptions.Contains(ftpAutoDetectCodePage) && codePage != 65001 && IsMultiByteUtf8(bytes))
        codePage = 65001;
    return DecodeCodePage(bytes, codePage);
}

QByteArray TCustomFtpCli::EncodeCommand(const QString &text) const
{
    return EncodeCodePage(text, FCodePage);
}

void TCustomFtpCli::OpenAsync()
{
    if (!CheckReady()) {
        TriggerDisplay(QStringLiteral("Not ready for Open"));
        return;
    }
    if (FConnected) {
        HandleError(QStringLiteral("FTP component already connected"));
        return;
    }
    if (FSslType == sslTypeImplicit) {
        HandleError(QStringLiteral("Implicit TLS is not offered; use sslTypeAuthTls"));
        return;
    }
    if (!FHighLevelFlag)
        FRequestType = ftpOpenAsync;
    ++FRequestSerial;
    FRequestDoneFlag = false;
    FReceiveLen = 0;
    ++FReceiveResets;
    FRequestResult = 0;
    FDnsResult.clear();
    FMLSTFacts.clear();
    FSupportedExtensions.Clear();
    FLangSupport.clear();
    FDataProtected = false;
    FControlSocket->SetTlsSettings(ServerTlsSettings(false));
    FControlSocket->SetSocketFamily(FSocketFamily);
    FLastResponse.clear();
    ClearFailure();
    FClosingReply.clear();
    FStatusCode = 0;
    // No proxy of an earlier connection stays in force.
    FControlSocket->SetProxy(SocketProxy());
    FDataSocket->SetProxy({});
    StateChange(ftpDnsLookup);
    const QString host = FConnectionType == ftpProxy ? FProxyServer : FHostName;
    FControlSocket->SetAddr(host);
    if (ProxyResolvesHost()) {
        // The name goes to the proxy as it is: this side may have no resolver for it.
        FDnsResult = host.trimmed();
        ConnectControlSocket(FDnsResult);
        return;
    }
    try {
        FControlSocket->DnsLookup(host);
    } catch (const std::exception &e) {
        // A lookup the socket layer refuses outright (an empty name) ends the
        // request here instead of leaving the client in ftpDnsLookup.
        FailRequest(TFtpFailure::LookupFailed, 500,
                    QStringLiteral("500 DNS lookup error - ") + QString::fromUtf8(e.what()), 500);
    }
}

void TCustomFtpCli::ControlSocketDnsLookupDone(TAsyncSocket *, uint16_t errCode)
{
    if (errCode != 0) {
        const bool noAddress = errCode >= WSAHOST_NOT_FOUND && errCode <= WSANO_DATA;
        FailRequest(noAddress ? TFtpFailure::HostNotFound : TFtpFailure::LookupFailed, 500,
                    QStringLiteral("500 DNS lookup error - ") + SocketErrorDesc(errCode) +
                        QStringLiteral(" (#%1)").arg(errCode),
                    errCode);
        return;
    }
    FDnsResult = FControlSocket->DnsResult();
    ConnectControlSocket(FDnsResult);
}

void TCustomFtpCli::ConnectControlSocket(const QString &address)
{
    FControlSocket->SetAddr(address);
    FControlSocket->SetLocalAddr(FLocalAddr);
    FControlSocket->SetLocalAddr6(FLocalAddr6);
    FControlSocket->SetProto(QStringLiteral("tcp"));
    FControlSocket->SetPort(FConnectionType == ftpProxy && !FProxyPort.isEmpty() ? FProxyPort
                                                                                 : FPort);
    StateChange(ftpWaitingBanner);
    try {
        FControlSocket->Connect();
    } catch (const std::exception &e) {
        FailRequest(TFtpFailure::Other, 500,
                    QStringLiteral("500 ") + ExceptionClassName(e) + QStringLiteral(": ") +
                        QString::fromUtf8(e.what()),
                    500);
    }
}

void TCustomFtpCli::ControlSocketSessionConnected(TAsyncSocket *, uint16_t errCode)
{
    if (errCode == 0) {
        FConnected = true;
        return;
    }
    TFtpFailure kind = TFtpFailure::ConnectFailed;
    if (errCode == WSAECONNREFUSED)
        kind = TFtpFailure::Refused;
    else if (errCode == WSAETIMEDOUT)
        kind = TFtpFailure::ConnectTimedOut;
    const QString proxyError = FControlSocket->ProxyError();
    if (!proxyError.isEmpty()) {
        // The proxy could not be reached, or it refused the tunnel: its line says which.
        FLastResponse = QStringLiteral("500 Connect error - ") + proxyError +
                        QStringLiteral(" (#%1)").arg(errCode);
        kind = TFtpFailure::Proxy;
    } else if (errCode >= 10000 && errCode <= 19999)
        FLastResponse = QStringLiteral("500 Connect error - ") + SocketErrorDesc(errCode) +
                        QStringLiteral(" (#%1)").arg(errCode);
    else if ((errCode >= 20000 && errCode <= 20017) || (errCode >= 21000 && errCode <= 21599))
        FLastResponse = QStringLiteral("500 Connect error - ") + SocketErrorDesc(errCode) +
                        QStringLiteral(" (#%1)").arg(errCode);
    else {
        FLastResponse = QStringLiteral("500 Connect Unknown Error (#%1)").arg(errCode);
        kind = TFtpFailure::Other;
    }
    FailRequest(kind, 500, FLastResponse, errCode);
    FControlSocket->Close();
    StateChange(ftpReady);
}

void TCustomFtpCli::DisplayLastResponse()
{
    if (FLastResponse.contains(QLatin1String("Will attempt to restart")))
        TriggerDisplay(QStringLiteral("< DEBUG !"));
    TriggerDisplay(QStringLiteral("< ") + FLastResponse);
}

void TCustomFtpCli::ControlSocketDataAvailable(TAsyncSocket *, uint16_t errCode)
{
    // One byte of the buffer is kept for the zero byte after the pending data.
    const int room = ReceiveBufferSize - 1 - FReceiveLen;
    if (room > 0) {
        const int read = FControlSocket->Receive(FReceiveBuffer.data() + FReceiveLen, room);
        if (read > 0) {
            FReceiveLen += read;
            FReceiveBuffer[FReceiveLen] = '\0';
        } else if (FReceiveLen == 0) {
            return;
        }
    }
    TakeReplyLines(errCode, true);
}

void TCustomFtpCli::DropPendingReplies()
{
    FReceiveLen = 0;
    FReceiveBuffer[0] = '\0';
    ++FReceiveResets;
}

void TCustomFtpCli::TakeReplyLines(uint16_t errCode, bool bounded)
{
    // Lines are taken from `start` on and the rest moved to the front once at
    // the end: moving the pending bytes for every line would make a flood of
    // short lines cost the square of its size.
    int start = 0;
    int taken = 0;
    while (start < FReceiveLen) {
        if (bounded && ++taken > MaxReplyLinesPerEvent) {
            // A flood of lines: the rest waits for the event loop's next turn,
            // so a blocking call's deadline is looked at in between.
            KeepReplyRest(start);
            TakeReplyLinesLater();
            return;
        }
        const int length = TakeReplyLine(start);
        if (length == 0) {
            if (!RefuseUnreadableReply(start))
                KeepReplyRest(start);
            return;
        }
        start += length;
        // What the line sets off may empty the buffer (a new connection, a
        // protocol error): the rest of this read is then gone.
        const quint64 resets = FReceiveResets;
        if (!ActOnReplyLine(errCode, start) || FReceiveResets != resets)
            return;
    }
    KeepReplyRest(start);
}

void TCustomFtpCli::KeepReplyRest(int &start)
{
    const int rest = FReceiveLen - start;
    if (start > 0 && rest >= 0) {
        std::memmove(FReceiveBuffer.data(), FReceiveBuffer.constData() + start,
                     static_cast<size_t>(rest) + 1);
        FReceiveLen = rest;
    }
    start = 0;
}

void TCustomFtpCli::TakeReplyLinesLater()
{
    const quint64 resets = FReceiveResets;
    QMetaObject::invokeMethod(
        this,
        [this, resets] {
            if (resets == FReceiveResets && FReceiveLen > 0)
                ControlSocketDataAvailable(FControlSocket, 0);
        },
        Qt::QueuedConnection);
}

int TCustomFtpCli::TakeReplyLine(int start)
{
    const QByteArray pending =
        QByteArray::fromRawData(FReceiveBuffer.constData() + start, FReceiveLen - start);
    const int length = ReplyLineLength(pending, FOptions.Contains(ftpAcceptLF));
    if (length == 0)
        return 0;
    FLastResponse = DecodeReply(StripLineEnd(pending.left(length)));
    // RFC 959: 421 announces that the server closes the connection, whatever
    // request (or none) the line meets.
    if (FLastResponse.startsWith(QLatin1String("421 ")))
        CloseAfterClosingReply();
    if (FLastMultiResponse.size() < LastMultiResponseCap)
        FLastMultiResponse += FLastResponse + QStringLiteral("\r\n");
    TriggerResponse();
    return length;
}

bool TCustomFtpCli::RefuseUnreadableReply(int start)
{
    const QByteArray pending =
        QByteArray::fromRawData(FReceiveBuffer.constData() + start, FReceiveLen - start);
    if (pending.contains('\0')) {
        ReplyProtocolError(QStringLiteral("500 Reply line holds a zero byte"));
        return true;
    }
    if (start == 0 && FReceiveLen >= ReceiveBufferSize - 1) {
        ReplyProtocolError(
            QStringLiteral("500 Reply line longer than %1 bytes").arg(ReceiveBufferSize - 1));
        return true;
    }
    return false;
}

void TCustomFtpCli::CloseAfterClosingReply()
{
    FClosingReply = FLastResponse;
    // The client ends the connection itself once the line has been handled: a
    // stack that never reports the server's close (Wine's, when the close comes
    // with the line) would otherwise leave the request to its time-out. HOST
    // takes 421 as one of its answers and keeps the session.
    const quint64 closing = FReceiveResets;
    if (!(FState == ftpWaitingResponse && FFctPrv == ftpFctHost))
        QMetaObject::invokeMethod(
            this,
            [this, closing] {
                if (closing == FReceiveResets && FControlSocket->State() == wsConnected)
                    FControlSocket->Close();
            },
            Qt::QueuedConnection);
}

bool TCustomFtpCli::ActOnReplyLine(uint16_t errCode, int &start)
{
    switch (FState) {
    case ftpWaitingBanner:
        GreetingLine(errCode);
        return true;
    case ftpWaitingResponse:
        return ResponseLine(start);
    default:
        DisplayLastResponse();
        return true;
    }
}

void TCustomFtpCli::GreetingLine(uint16_t errCode)
{
    DisplayLastResponse();
    if (!StartsWithDigit(FLastResponse))
        return;
    int code = 0;
    const bool isFinal = IsFinalReplyLine(FLastResponse, code);
    FStatusCode = code;
    if (!isFinal)
        return;
    if (FStatusCode != 220) {
        // The pending replies go, which ends the reading of this one.
        SetErrorMessage(TFtpFailure::Reply);
        FRequestResult = FStatusCode;
        DropPendingReplies();
        FControlSocket->Close();
        return;
    }
    StateChange(ftpConnected);
    if (OnSessionConnected)
        OnSessionConnected(this, errCode);
    TriggerRequestDone(0);
}

bool TCustomFtpCli::ResponseLine(int &start)
{
    if (!StartsWithDigit(FLastResponse)) {
        DisplayLastResponse();
        return true;
    }
    int code = 0;
    const bool isFinal = IsFinalReplyLine(FLastResponse, code);
    FStatusCode = code;
    if (!isFinal) {
        DisplayLastResponse();
        return true;
    }
    if (!FNext) {
        KeepReplyRest(start);
        HandleError(QStringLiteral("Program error: FNext is nil"));
        return false;
    }
    (this->*FNext)();
    return true;
}

void TCustomFtpCli::ReplyProtocolError(const QString &response)
{
    // The reply cannot be read any further: end the request with our own text
    // and drop the connection, whose close would otherwise take its place.
    DropPendingReplies();
    FLastResponse = response;
    FStatusCode = 500;
    FRequestResult = 500;
    SetErrorMessage(TFtpFailure::ReplyUnreadable);
    TriggerDisplay(QStringLiteral("! ") + response);
    // The close usually ends the request (with its own text, replaced below).
    FControlSocket->Close();
    if (!FRequestDoneFlag)
        FailRequest(TFtpFailure::ReplyUnreadable, 500, response, 500);
    FLastResponse = response;
    FStatusCode = 500;
}

void TCustomFtpCli::SendCommand(const QString &command)
{
    QString cmd = command;
    if (OnCommand)
        OnCommand(this, cmd);
    TriggerDisplay(QStringLiteral("> ") + MaskedCommand(cmd));
    const QByteArray bytes = EncodeCommand(cmd);
    if (FControlSocket->State() == wsConnected) {
        FControlSocket->SendStr(bytes + "\r\n");
        return;
    }
    FStatusCode = cmd == QLatin1String("QUIT") ? 200 : 550;
    FNextRequest = nullptr;
    FDoneAsync = nullptr;
    FConnected = false;
    FRequestResult = FStatusCode;
    FLastResponse = QString::number(FStatusCode) + QStringLiteral(" not connected");
    if (FStatusCode == 550)
        FailRequest(TFtpFailure::NotConnected, 550, FLastResponse, 550);
    else
        TriggerRequestDone(0);
}

void TCustomFtpCli::ControlSocketSessionClosed(TAsyncSocket *, uint16_t errCode)
{
    // Lines the server sent before it closed come first. (The client empties
    // the buffer itself before it closes the connection.)
    if (FReceiveLen > 0)
        TakeReplyLines(0, false);
    if (errCode != 0 && FState == ftpInternalReady &&
        (FRequestType == ftpQuitAsync || FFctPrv == ftpFctQuit))
        errCode = 0;
    const TFtpState lastState = FState;
    FDataProtected = false;
    if (FConnected) {
        FConnected = false;
        if (FState != ftpAbort)
            StateChange(ftpNotConnected);
        if (OnSessionClosed)
            OnSessionClosed(this, errCode);
    }
    if (FState != ftpAbort)
        StateChange(ftpInternalReady);
    if (errCode == 0 && lastState == ftpWaitingResponse && FTransferOpen && FServerSaidDone) {
        // The server said the transfer is done and went: the data connection's own
        // end decides, as it would have with the session still open.
        return;
    }
    // A failure held for the data connection's end stays held.
    if (lastState == ftpWaitingResponse && FTransferOpen && FHeldCode != 0)
        return;
    // The control connection went while the data connection is open: what it still
    // brings is read to its end and kept, and the transfer then fails for the control
    // connection, not for its data.
    if (lastState == ftpWaitingResponse && FTransferOpen && !FServerSaidDone &&
        HoldUntilDataEnd(TFtpFailure::ControlLostInTransfer, 500,
                         QStringLiteral("500 Control connection lost during the transfer - ") +
                             (errCode == 0 ? QStringLiteral("closed by the server")
                                           : SocketErrorOriginDesc(errCode)) +
                             QStringLiteral(" (#%1)").arg(errCode))) {
        TriggerDisplay(QStringLiteral("! Control connection lost during the transfer; the data "
                                      "connection is read to its end"));
        return;
    }
    if (errCode != 0 || (FRequestType != ftpQuitAsync &&
                         (lastState == ftpWaitingBanner || lastState == ftpWaitingResponse))) {
        FailRequest(errCode == 0 ? TFtpFailure::ConnectionClosed : TFtpFailure::ConnectionLost, 500,
                    QStringLiteral("500 Control connection closed - ") +
                        SocketErrorOriginDesc(errCode) + QStringLiteral(" (#%1)").arg(errCode),
                    500);
        return;
    }
    TriggerRequestDone(static_cast<uint16_t>(FRequestResult & 0xFFFF));
}
