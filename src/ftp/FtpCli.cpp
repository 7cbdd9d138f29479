#include "ftp/FtpCli.h"

#include "ftp/CodePage.h"
#include "ftp/FtpParse.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaObject>

#include <cstring>

FtpException::FtpException(const QString &message) : std::runtime_error(message.toStdString()) {}

QString ExceptionClassName(const std::exception &e)
{
    if (dynamic_cast<const ESocketException *>(&e))
        return QStringLiteral("ESocketException");
    if (dynamic_cast<const FtpException *>(&e))
        return QStringLiteral("FtpException");
    return QStringLiteral("Exception");
}

namespace {

bool StartsWithDigit(const QString &line)
{
    return !line.isEmpty() && line.at(0) >= QLatin1Char('0') && line.at(0) <= QLatin1Char('9');
}

} // namespace

//---------------------------------------------------------------------------
// Construction and settings

TCustomFtpCli::TCustomFtpCli(QObject *parent) : QObject(parent)
{
    FSystemCodepage = SystemCodePage();
    FZlibWorkDir = QDir::tempPath() + QLatin1Char('/');
    FReceiveBuffer.fill('\0', ReceiveBufferSize);
    FSendBuffer.fill('\0', SendBufferSize);
    // No request is open until the first one starts.
    FRequestDoneFlag = true;

    FControlSocket = CreateSocket();
    FDataSocket = CreateSocket();
    FControlSocket->OnDnsLookupDone = [this](TAsyncSocket *s, uint16_t e) {
        ControlSocketDnsLookupDone(s, e);
    };
    FControlSocket->OnSessionConnected = [this](TAsyncSocket *s, uint16_t e) {
        ControlSocketSessionConnected(s, e);
    };
    FControlSocket->OnDataAvailable = [this](TAsyncSocket *s, uint16_t e) {
        ControlSocketDataAvailable(s, e);
    };
    FControlSocket->OnSessionClosed = [this](TAsyncSocket *s, uint16_t e) {
        ControlSocketSessionClosed(s, e);
    };
    FControlSocket->OnTlsDone = [this](TAsyncSocket *s, uint16_t e) { ControlSocketTlsDone(s, e); };
    for (TAsyncSocket *socket : {FControlSocket, FDataSocket})
        socket->ExceptAbortProc = [this] { AbortComponent(); };
    // One read of reply bytes per event: a flood of lines goes back to the
    // event loop (and a blocking call's deadline check) after each read.
    FControlSocket->SetComponentOptions(wsoNoReceiveLoop);
}

TCustomFtpCli::~TCustomFtpCli()
{
    DestroyLocalStream();
    // The sockets' closed events must not reach a half-destroyed client.
    for (TAsyncSocket *socket : {FDataSocket, FControlSocket}) {
        socket->OnSessionClosed = nullptr;
        socket->OnDataAvailable = nullptr;
        socket->OnSessionConnected = nullptr;
        socket->OnDnsLookupDone = nullptr;
        socket->OnSessionAvailable = nullptr;
        socket->OnDataSent = nullptr;
        socket->OnTlsDone = nullptr;
        socket->ExceptAbortProc = nullptr;
    }
    delete FDataSocket;
    FDataSocket = nullptr;
    delete FControlSocket;
    FControlSocket = nullptr;
}

TAsyncSocket *TCustomFtpCli::CreateSocket()
{
    return new TAsyncSocket(this);
}

void TCustomFtpCli::SetCodePage(uint32_t value)
{
    FCodePage = value == FSystemCodepage ? 0 : value;
}

void TCustomFtpCli::SetLocalFileName(const QString &value)
{
    FLocalFileName = value;
    if (!value.isEmpty()) {
        // Forget a caller's stream rather than free it as our own later.
        if (FStreamFlag)
            FLocalStream = nullptr;
        FStreamFlag = false;
    }
}

void TCustomFtpCli::SetLocalStream(QIODevice *stream)
{
    FLocalStream = stream;
    FStreamFlag = stream != nullptr;
    if (stream)
        FLocalFileName.clear();
}

void TCustomFtpCli::SetPassive(bool value)
{
    // Proxies and tunnels can only carry connections made from this side.
    FPassive = (FConnectionType == ftpDirect || FConnectionType == ftpProxy) ? value : true;
}

TFtpShareMode TCustomFtpCli::ShareMode() const
{
    switch (FShareMode) {
    case 0:
        return ftpShareCompat;
    case 32:
        return ftpShareDenyWrite;
    case 48:
        return ftpShareDenyRead;
    case 64:
        return ftpShareDenyNone;
    default:
        return ftpShareExclusive;
    }
}

void TCustomFtpCli::SetShareMode(TFtpShareMode value)
{
    switch (value) {
    case ftpShareCompat:
        FShareMode = 0;
        break;
    case ftpShareDenyWrite:
        FShareMode = 32;
        break;
    case ftpShareDenyRead:
        FShareMode = 48;
        break;
    case ftpShareDenyNone:
        FShareMode = 64;
        break;
    default:
        FShareMode = 16;
        break;
    }
}

void TCustomFtpCli::SetDisplayFileMode(int value)
{
    FDisplayFileMode = value == ftpBinary ? ftpBinary : ftpLineByLine;
}

void TCustomFtpCli::SetDataPortRangeStart(uint32_t value)
{
    if (value > 65535) {
        HandleError(QStringLiteral("DataPortRangeStart must be in the range 0..65535"));
        return;
    }
    FDataPortRangeStart = value;
}

void TCustomFtpCli::SetDataPortRangeEnd(uint32_t value)
{
    if (value > 65535) {
        HandleError(QStringLiteral("DataPortRangeEnd must be in the range 0..65535"));
        return;
    }
    FDataPortRangeEnd = value;
}

void TCustomFtpCli::SetDataSocketSndBufSize(int value)
{
    FDSocketSndBufSize = value < 1024 ? 1024 : value;
}

void TCustomFtpCli::SetDataSocketRcvBufSize(int value)
{
    FDSocketRcvBufSize = value < 1024 ? 1024 : value;
}

void TCustomFtpCli::SetMultiThreaded(bool value)
{
    for (TAsyncSocket *socket : {FDataSocket, FControlSocket})
        if (socket)
            socket->SetMultiThreaded(value);
    FMultiThreaded = value;
}

void TCustomFtpCli::SetTerminated(bool value)
{
    for (TAsyncSocket *socket : {FDataSocket, FControlSocket})
        if (socket)
            socket->SetTerminated(value);
    FTerminated = value;
}

void TCustomFtpCli::SetKeepAliveSecs(int value)
{
    // Kept for callers; the socket layer uses the system's keep-alive.
    FKeepAliveSecs = value;
}

bool TCustomFtpCli::Connected() const
{
    return FControlSocket && FControlSocket->State() != wsClosed;
}

//---------------------------------------------------------------------------
// Events and error routines

void TCustomFtpCli::TriggerDisplay(const QString &msg)
{
    if (OnDisplay) {
        QString copy = msg;
        OnDisplay(this, copy);
    }
}

void TCustomFtpCli::TriggerDisplayFile(const QString &msg)
{
    if (OnDisplayFile) {
        QString copy = msg;
        OnDisplayFile(this, copy);
    }
}

void TCustomFtpCli::TriggerError(const QString &msg)
{
    if (OnError) {
        QString copy = msg;
        OnError(this, copy);
    }
}

void TCustomFtpCli::TriggerResponse()
{
    if (OnResponse)
        OnResponse(this);
}

void TCustomFtpCli::TriggerReadyToTransmit(bool &cancel)
{
    if (OnReadyToTransmit)
        OnReadyToTransmit(this, cancel);
}

void TCustomFtpCli::TriggerStateChange()
{
    if (OnStateChange)
        OnStateChange(this);
}

void TCustomFtpCli::StateChange(TFtpState newState)
{
    if (FState == newState)
        return;
    FState = newState;
    TriggerStateChange();
}

void TCustomFtpCli::SetErrorMessage(TFtpFailure kind)
{
    if (FErrorMessage.isEmpty())
        FErrorMessage = FLastResponse;
    if (FFailureKind == TFtpFailure::None)
        FFailureKind = kind;
}

void TCustomFtpCli::SetFailure(TFtpFailure kind, const QString &text)
{
    FErrorMessage = text;
    FFailureKind = kind;
}

void TCustomFtpCli::ClearFailure()
{
    FErrorMessage.clear();
    FFailureKind = TFtpFailure::None;
}

bool TCustomFtpCli::CheckReady()
{
    if (FState == ftpReady || FState == ftpInternalReady || FState == ftpPasvReady)
        return true;
    HandleError(QStringLiteral("FTP component not ready, state ") + FtpStateName(FState));
    return false;
}

void TCustomFtpCli::HandleError(const QString &msg)
{
    FFctSet.Clear();
    FFctPrv = ftpFctNone;
    FLastResponse.clear();
    ClearFailure();
    FNextRequest = nullptr;
    if (OnError) {
        TriggerError(msg);
        return;
    }
    throw FtpException(msg);
}

void TCustomFtpCli::AbortComponent()
{
    try {
        AbortAsync();
    } catch (...) {
    }
}

bool TCustomFtpCli::Progress()
{
    bool abort = false;
    const quint64 transfer = FTransferSerial;
    if (OnProgress64)
        OnProgress64(this, FByteCount + FResumeAt, abort);
    // The handler may run a nested event loop, in which the transfer can end
    // (an abort, a close) or another one start: nothing more is read then.
    if (transfer != FTransferSerial || !FTransferOpen)
        return false;
    if (abort) {
        AbortAsync();
        return false;
    }
    return true;
}

//---------------------------------------------------------------------------
// Local file

void TCustomFtpCli::DestroyLocalStream()
{
    if (FLocalStream && !FStreamFlag) {
        delete FLocalStream;
        FLocalStream = nullptr;
    }
}

int64_t TCustomFtpCli::LocalFileSize(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!info.exists() || !info.isFile())
        return -1;
    return info.size();
}

//---------------------------------------------------------------------------
// Control connection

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

void TCustomFtpCli::FailRequest(TFtpFailure kind, int code, const QString &response,
                                uint16_t errCode)
{
    // An empty response keeps the last reply's texts (an abort).
    if (!response.isEmpty()) {
        FLastResponse = response;
        FStatusCode = code;
    }
    FRequestResult = code;
    SetErrorMessage(kind);
    // A failed step ends the whole request: nothing chains to a next step,
    // and later replies are only shown.
    if (!FRequestDoneFlag) {
        FNext = nullptr;
        FNextRequest = nullptr;
    }
    TriggerRequestDone(errCode);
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
    StateChange(ftpDnsLookup);
    const QString host = FConnectionType == ftpProxy ? FProxyServer : FHostName;
    FControlSocket->SetAddr(host);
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
    FControlSocket->SetAddr(FDnsResult);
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
    if (errCode >= 10000 && errCode <= 19999)
        FLastResponse = QStringLiteral("500 Connect error - ") + SocketErrorDesc(errCode) +
                        QStringLiteral(" (#%1)").arg(errCode);
    else if ((errCode >= 20000 && errCode <= 20017) || (errCode >= 21000 && errCode <= 21599))
        FLastResponse = QStringLiteral("500 Connect error - ") + FLastResponse +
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
    const auto keepRest = [this, &start] {
        const int rest = FReceiveLen - start;
        if (start > 0 && rest >= 0) {
            std::memmove(FReceiveBuffer.data(), FReceiveBuffer.constData() + start,
                         static_cast<size_t>(rest) + 1);
            FReceiveLen = rest;
        }
        start = 0;
    };
    int taken = 0;
    while (start < FReceiveLen) {
        if (bounded && ++taken > MaxReplyLinesPerEvent) {
            // A flood of lines: the rest waits for the event loop's next turn,
            // so a blocking call's deadline is looked at in between.
            keepRest();
            const quint64 resets = FReceiveResets;
            QMetaObject::invokeMethod(
                this,
                [this, resets] {
                    if (resets == FReceiveResets && FReceiveLen > 0)
                        ControlSocketDataAvailable(FControlSocket, 0);
                },
                Qt::QueuedConnection);
            return;
        }
        const QByteArray pending =
            QByteArray::fromRawData(FReceiveBuffer.constData() + start, FReceiveLen - start);
        const int length = ReplyLineLength(pending, FOptions.Contains(ftpAcceptLF));
        if (length == 0) {
            if (pending.contains('\0'))
                ReplyProtocolError(QStringLiteral("500 Reply line holds a zero byte"));
            else if (start == 0 && FReceiveLen >= ReceiveBufferSize - 1)
                ReplyProtocolError(QStringLiteral("500 Reply line longer than %1 bytes")
                                       .arg(ReceiveBufferSize - 1));
            else
                keepRest();
            return;
        }
        FLastResponse = DecodeReply(StripLineEnd(pending.left(length)));
        // RFC 959: 421 announces that the server closes the connection, whatever
        // request (or none) the line meets.
        if (FLastResponse.startsWith(QLatin1String("421 "))) {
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
        if (FLastMultiResponse.size() < LastMultiResponseCap)
            FLastMultiResponse += FLastResponse + QStringLiteral("\r\n");
        TriggerResponse();
        start += length;
        // What the line sets off may empty the buffer (a new connection, a
        // protocol error): the rest of this read is then gone.
        const quint64 resets = FReceiveResets;

        int code = 0;
        bool isFinal = false;
        switch (FState) {
        case ftpWaitingBanner:
            DisplayLastResponse();
            if (!StartsWithDigit(FLastResponse))
                break;
            isFinal = IsFinalReplyLine(FLastResponse, code);
            FStatusCode = code;
            if (!isFinal)
                break;
            if (FStatusCode != 220) {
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
            break;
        case ftpWaitingResponse:
            if (!StartsWithDigit(FLastResponse)) {
                DisplayLastResponse();
                break;
            }
            isFinal = IsFinalReplyLine(FLastResponse, code);
            FStatusCode = code;
            if (!isFinal) {
                DisplayLastResponse();
                break;
            }
            if (!FNext) {
                keepRest();
                HandleError(QStringLiteral("Program error: FNext is nil"));
                return;
            }
            (this->*FNext)();
            break;
        default:
            DisplayLastResponse();
            break;
        }
        if (FReceiveResets != resets)
            return;
    }
    keepRest();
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

void TCustomFtpCli::TriggerRequestDone(uint16_t errCode)
{
    if (FRequestDoneFlag)
        return;
    FRequestDoneFlag = true;
    if (FTransferOpen) {
        // The transfer step ends here, whatever ended it: its data connection
        // and local file go with it, and their late events find it closed.
        FTransferOpen = false;
        FResumeAt = 0;
        FExpectedSize = -1;
        if (FDataSocket->State() != wsClosed)
            FDataSocket->Close();
        DestroyLocalStream();
    }
    if (errCode == 0 && FNextRequest) {
        if (FState != ftpAbort && FState != ftpPasvReady)
            StateChange(ftpInternalReady);
        (this->*FNextRequest)();
        return;
    }
    StateChange(ftpReady);
    ++FRequestsEnded;
    if (FDataSocket->State() != wsClosed)
        FDataSocket->Close();
    if (FHighLevelFlag && FStatusCodeSave >= 0) {
        FLastResponse = FLastResponseSave;
        FStatusCode = FStatusCodeSave;
    }
    FHighLevelFlag = false;
    FNextRequest = nullptr;
    QMetaObject::invokeMethod(
        this, [this, errCode] { WMFtpRequestDone(errCode); }, Qt::QueuedConnection);
}

void TCustomFtpCli::WMFtpRequestDone(uint16_t errCode)
{
    if (!OnRequestDone)
        return;
    try {
        OnRequestDone(this, FRequestType, errCode);
    } catch (const std::exception &e) {
        bool canClose = false;
        if (OnBgException)
            OnBgException(this, e, canClose);
        else
            qWarning("FTP request-done handler raised: %s", e.what());
    }
}

//---------------------------------------------------------------------------
// Abort

void TCustomFtpCli::AbortAsync()
{
    StateChange(ftpAbort);
    // A sequence that HandleError cut short between two steps is still open,
    // with no step left to end it.
    const bool cutShort = FHighLevelFlag && FRequestDoneFlag && !FNextRequest;
    // Only a high-level step turns the abort into 426 by itself; any other
    // open request would end with the last reply's result, as a success.
    if ((!FRequestDoneFlag && !FNextRequest) || cutShort) {
        FRequestResult = 426;
        SetFailure(TFtpFailure::Aborted, QStringLiteral("426 Operation aborted."));
    }
    DestroyLocalStream();
    FResumeAt = 0;
    // Abort also drops a lookup in progress, silently: CancelDnsLookup would
    // report it as a failed lookup and end the request with that error.
    DropPendingReplies();
    FControlSocket->Abort();
    FDataSocket->Abort();
    FConnected = false;
    StateChange(ftpReady);
    // Without an established control connection (a lookup or a connect in
    // progress) no close event ended the request; end it here so that no
    // request is left open.
    if (!FRequestDoneFlag || cutShort) {
        FFctSet.Clear();
        FHighLevelResult = 426;
        SetFailure(TFtpFailure::Aborted, QStringLiteral("426 Operation aborted."));
        FRequestDoneFlag = false;
        FailRequest(TFtpFailure::Aborted, 426, QString(), 426);
    }
}
