#include "ftp/FtpCli.h"

#include "ftp/CodePage.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaObject>

FtpException::FtpException(const QString &message) : std::runtime_error(message.toStdString()) {}

QString ExceptionClassName(const std::exception &e)
{
    if (dynamic_cast<const ESocketException *>(&e))
        return QStringLiteral("ESocketException");
    if (dynamic_cast<const FtpException *>(&e))
        return QStringLiteral("FtpException");
    return QStringLiteral("Exception");
}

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
    // A control connection that waits through a long transfer is kept alive; whether a
    // firewall's limit is met depends on KeepAliveSecs.
    ApplyKeepAlive();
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

void TCustomFtpCli::SetConnectionType(TFtpConnectionType value)
{
    FConnectionType = value;
    if (FConnectionType != ftpDirect && FConnectionType != ftpProxy)
        FPassive = true;
}

TSocketProxy TCustomFtpCli::SocketProxy() const
{
    TSocketProxy proxy = FTunnelProxy;
    switch (FConnectionType) {
    case ftpSocks4:
        proxy.Kind = spSocks4;
        break;
    case ftpSocks4A:
        proxy.Kind = spSocks4A;
        break;
    case ftpSocks5:
        proxy.Kind = spSocks5;
        break;
    case ftpHttpProxy:
        proxy.Kind = spHttp;
        break;
    default:
        return {};
    }
    return proxy;
}

bool TCustomFtpCli::ProxyResolvesHost() const
{
    return FConnectionType == ftpSocks4A || FConnectionType == ftpHttpProxy ||
           (FConnectionType == ftpSocks5 && FSocksRemoteLookup);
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
    FKeepAliveSecs = value;
    ApplyKeepAlive();
}

void TCustomFtpCli::ApplyKeepAlive()
{
    if (!FControlSocket)
        return;
    if (FKeepAliveSecs <= 0) {
        FControlSocket->SetKeepAlive(0, 0, 0);
        return;
    }
    // Probes every quarter of the idle time (a second at least): a peer that answers none
    // of KeepAliveProbes is taken for gone.
    const int interval = FKeepAliveSecs < 8 ? 1000 : (FKeepAliveSecs / 4) * 1000;
    FControlSocket->SetKeepAlive(FKeepAliveSecs * 1000, interval, KeepAliveProbes);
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
    // The kind goes with the text: both are the first failure's.
    if (FErrorMessage.isEmpty()) {
        FErrorMessage = FLastResponse;
        FFailureKind = kind;
    }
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
// Request results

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
