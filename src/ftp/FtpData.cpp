#include "ftp/FtpCli.h"

#include "files/LocalFileStream.h"
#include "ftp/CodePage.h"
#include "ftp/DataPort.h"
#include "ftp/FtpParse.h"
#include "ftp/TransferStats.h"
#include "net/TickCount.h"

#include <QFileDevice>
#include <QIODevice>

#include <array>
#include <stdexcept>

// The data connection (PASV, EPSV, PORT, EPRT) and the download-direction
// transfers that run over it: RETR and the listing commands.

namespace {

constexpr int DataBlockSize = 32768;
/// Longest text held back in line-by-line display before it is shown anyway.
constexpr int DisplayLineCap = 65536;

QString TransferCommand(TFtpRequest rqType)
{
    switch (rqType) {
    case ftpDirAsync:
        return QStringLiteral("LIST");
    case ftpLsAsync:
        return QStringLiteral("NLST");
    case ftpMlsdAsync:
        return QStringLiteral("MLSD");
    case ftpSiteDmlsdAsync:
        return QStringLiteral("SITE DMLSD");
    case ftpXDmlsdAsync:
        return QStringLiteral("XDMLSD");
    default:
        return QStringLiteral("RETR");
    }
}

} // namespace

//---------------------------------------------------------------------------
// Port step

void TCustomFtpCli::PortAsync()
{
    if (!FConnected) {
        RefuseNotConnected(QStringLiteral("FTP component not connected"));
        return;
    }

    FDataSocket->SetProto(QStringLiteral("tcp"));
    // An active-mode listener waits on the address the control connection uses, the one
    // PORT and EPRT name, and on no other interface.
    FDataSocket->SetAddr(ActiveListenAddress(FControlSocket->LocalAddress(),
                                             FControlSocket->CurrentSocketFamily() == sfIPv6));
    FDataSocket->SetPort(QStringLiteral("0"));
    FDataSocket->OnSessionAvailable = nullptr;
    FDataSocket->OnSessionClosed = nullptr;
    FDataSocket->OnDataAvailable = nullptr;
    FDataSocketSentFlag = false;
    FDataTlsPending = false;
    FTransferReplied = false;
    if (FOptions.Contains(ftpBandwidthControl)) {
        FDataSocket->SetBandwidthLimit(FBandwidthLimit);
        FDataSocket->SetBandwidthSampling(FBandwidthSampling);
    } else {
        FDataSocket->SetBandwidthLimit(0);
    }

    uint16_t dataPort = 0;
    if (!FPassive) {
        if (FFctSet.Contains(ftpFctGet) || FFctSet.Contains(ftpFctDir) ||
            FFctSet.Contains(ftpFctMlsd) || FFctSet.Contains(ftpFctSiteDmlsd))
            FDataSocket->OnSessionAvailable = [this](TAsyncSocket *s, uint16_t e) {
                DataSocketGetSessionAvailable(s, e);
            };
        FDataSocket->SetLingerOnOff(wsLingerOn);
        FDataSocket->SetLingerTimeout(10);
        if (!ListenForDataConnection(dataPort))
            return;
    }

    const QHostAddress local = FControlSocket->LocalAddress();
    const bool ipv6 = IsIPv6Address(local);
    const bool extended = ipv6 || (FPassive && FUseEpsv);
    QString cmd;
    if (FPassive)
        cmd = extended ? QStringLiteral("EPSV") : QStringLiteral("PASV");
    else
        cmd = ActivePortCommand(local, FControlSocket->PeerAddress(), FExternalIPv4, dataPort);

    FByteCount = 0;
    FFctPrv = ftpFctPort;
    if (extended)
        StartCommand(ftpPortAsync, cmd, {200, 229}, nullptr);
    else
        StartCommand(ftpPortAsync, cmd, {200, 227}, nullptr);
}

bool TCustomFtpCli::ListenForDataConnection(uint16_t &dataPort)
{
    if (FDataPortRangeStart == 0 && FDataPortRangeEnd == 0) {
        FDataSocket->Listen();
        dataPort = FDataSocket->LocalPort();
        return true;
    }
    if (FDataPortRangeEnd < FDataPortRangeStart) {
        HandleError(QStringLiteral("DataPortRangeEnd must be greater than DataPortRangeStart"));
        return false;
    }
    if (FLastDataPort < FDataPortRangeStart || FLastDataPort > FDataPortRangeEnd)
        FLastDataPort = FDataPortRangeStart;
    const auto nextPort = [this](uint32_t port) {
        return port + 1 > FDataPortRangeEnd ? FDataPortRangeStart : port + 1;
    };
    // Each port of the range is tried at most once.
    const uint32_t first = FLastDataPort;
    uint32_t port = first;
    for (;;) {
        FDataSocket->SetPort(QString::number(port));
        try {
            FDataSocket->Listen();
            dataPort = FDataSocket->LocalPort();
            FLastDataPort = nextPort(port);
            return true;
        } catch (const ESocketException &e) {
            const int error = FDataSocket->LastError() ? FDataSocket->LastError() : e.ErrorCode();
            if (error != WSAEADDRINUSE) {
                HandleError(QStringLiteral("Data connection winsock bind failed - ") +
                            SocketErrorText(error));
                return false;
            }
        }
        port = nextPort(port);
        if (port == first) {
            HandleError(QStringLiteral("All ports in DataPortRange are in use"));
            return false;
        }
    }
}

void TCustomFtpCli::PrepareGetDataSocket(const QString &port, const QString &host)
{
    FDataSocket->SetPort(port);
    FDataSocket->SetAddr(host);
    FDataSocket->SetLocalAddr(FLocalAddr);
    FDataSocket->SetLocalAddr6(FLocalAddr6);
    FDataSocket->OnSessionConnected = [this](TAsyncSocket *s, uint16_t e) {
        DataSocketGetSessionConnected(s, e);
    };
    FDataSocket->SetLingerOnOff(wsLingerOff);
    FDataSocket->SetLingerTimeout(0);
    FDataSocket->SetComponentOptions(wsoNoReceiveLoop);
    FDataSocket->SetTlsSettings(ServerTlsSettings(true));
    if (FOptions.Contains(ftpBandwidthControl)) {
        FDataSocket->SetBandwidthLimit(FBandwidthLimit);
        FDataSocket->SetBandwidthSampling(FBandwidthSampling);
    } else {
        FDataSocket->SetBandwidthLimit(0);
    }
    // Through a SOCKS or HTTP proxy the data connection takes the control connection's way.
    FDataSocket->SetProxy(SocketProxy());
}

bool TCustomFtpCli::ConnectPassiveDataSocket()
{
    const TSocketFamily family = FControlSocket->CurrentSocketFamily();
    FDataSocket->SetSocketFamily(family);

    // The data connection goes to the server the control connection reached,
    // whatever address a 227 reply names, unless the caller trusts the reply.
    QHostAddress server = FControlSocket->PeerAddress();
    bool isV4 = false;
    const quint32 v4 = server.toIPv4Address(&isV4);
    if (isV4)
        server = QHostAddress(v4);
    // Through a SOCKS or HTTP proxy the peer is the proxy: the server is what it was asked
    // for (the address found, or the name it resolves).
    const QString serverHost =
        SocketProxy().Kind != spNone ? FControlSocket->Addr() : server.toString();

    PassiveReply reply;
    QString host;
    if (family == sfIPv4 && !FPasvResponse.startsWith(QLatin1String("229"))) {
        reply = ParsePasvReply(FPasvResponse);
        host = FUsePasvAddress ? reply.host : serverHost;
    } else {
        reply = ParseEpsvReply(FPasvResponse);
        host = serverHost;
    }
    if (!reply.valid) {
        FailTransfer(TFtpFailure::DataConnection,
                     FPasvResponse.isEmpty()
                         ? QStringLiteral("550 No passive mode reply to take the data port from")
                         : QStringLiteral("550 Passive mode reply without a valid data port: ") +
                               FPasvResponse);
        return false;
    }

    PrepareGetDataSocket(reply.port, host);
    try {
        FDataSocket->Connect();
    } catch (const std::exception &e) {
        FailTransfer(TFtpFailure::DataConnection, QStringLiteral("550 ") + ExceptionClassName(e) +
                                                      QStringLiteral(": ") +
                                                      QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void TCustomFtpCli::ApplyDataSocketRcvBufSize()
{
    // Only ever grow the buffer: the system's own size is usually far larger
    // than the default setting, and shrinking it throttles the transfer.
    if (FDSocketRcvBufSize > FDataSocket->SocketRcvBufSize())
        FDataSocket->SetSocketRcvBufSize(FDSocketRcvBufSize);
}

void TCustomFtpCli::DataSocketGetSessionConnected(TAsyncSocket *, uint16_t error)
{
    FDataSocket->OnSessionClosed = [this](TAsyncSocket *s, uint16_t e) {
        DataSocketGetSessionClosed(s, e);
    };
    FDataSocket->OnDataAvailable = [this](TAsyncSocket *s, uint16_t e) {
        DataSocketGetDataAvailable(s, e);
    };
    FDataSocket->OnDataSent = nullptr;
    FStartTime = static_cast<int>(GetTickCount());
    FDurationMsecs = 0;
    if (error != 0) {
        const QString proxyError = FDataSocket->ProxyError();
        if (!proxyError.isEmpty())
            FailTransfer(TFtpFailure::Proxy,
                         QStringLiteral("Unable to establish data connection - ") + proxyError +
                             QStringLiteral(" (#%1)").arg(error));
        else
            FailTransfer(TFtpFailure::DataConnection,
                         QStringLiteral("Unable to establish data connection - ") +
                             SocketErrorOriginText(error));
        return;
    }
    ApplyDataSocketRcvBufSize();
    StartDataTls();
}

void TCustomFtpCli::DataSocketGetSessionAvailable(TAsyncSocket *, uint16_t)
{
    const TSocketHandle handle = FDataSocket->Accept();
    if (handle < 0)
        return;
    // Only the server may deliver the file: a connection from any other
    // address is closed and the wait for the server's goes on.
    const QHostAddress peer = TAsyncSocket::HandlePeerAddress(handle);
    if (!peer.isEqual(FControlSocket->PeerAddress(), QHostAddress::TolerantConversion)) {
        TAsyncSocket::CloseHandle(handle);
        TriggerDisplay(QStringLiteral("! Data connection from ") +
                       (peer.isNull() ? QStringLiteral("an unknown address") : peer.toString()) +
                       QStringLiteral(" refused: not the server's address"));
        return;
    }
    FDataSocket->Close();
    FDataSocket->OnSessionClosed = [this](TAsyncSocket *s, uint16_t e) {
        DataSocketGetSessionClosed(s, e);
    };
    FDataSocket->OnDataAvailable = [this](TAsyncSocket *s, uint16_t e) {
        DataSocketGetDataAvailable(s, e);
    };
    FDataSocket->OnDataSent = nullptr;
    FDataSocket->SetTlsSettings(ServerTlsSettings(true));
    FDataSocket->Dup(handle);
    ApplyDataSocketRcvBufSize();
    FDataSocket->SetComponentOptions(wsoNoReceiveLoop);
    FStartTime = static_cast<int>(GetTickCount());
    FDurationMsecs = 0;
    // The client is the TLS client on an accepted data connection too. A server may connect
    // as soon as PORT is answered, before the transfer command: its side of the handshake
    // starts only with the command, so ours waits for the command's first reply.
    if (FDataProtected && !FTransferReplied) {
        FDataTlsPending = true;
        return;
    }
    StartDataTls();
}

//---------------------------------------------------------------------------
// Download-direction transfers

void TCustomFtpCli::ExecGetAsync()
{
    StartGetTransfer(ftpGetAsync);
}

void TCustomFtpCli::ExecDirAsync()
{
    StartGetTransfer(ftpDirAsync);
}

void TCustomFtpCli::ExecLsAsync()
{
    StartGetTransfer(ftpLsAsync);
}

void TCustomFtpCli::ExecMlsdAsync()
{
    StartGetTransfer(ftpMlsdAsync);
}

void TCustomFtpCli::ExecSiteDmlsdAsync()
{
    StartGetTransfer(ftpSiteDmlsdAsync);
}

void TCustomFtpCli::ExecXDmlsdAsync()
{
    StartGetTransfer(ftpXDmlsdAsync);
}

void TCustomFtpCli::FailTransfer(TFtpFailure kind, const QString &response)
{
    // Ending the request closes the data connection and releases the file.
    FailRequest(kind, 550, response, 550);
}

void TCustomFtpCli::RefuseNotConnected(const QString &msg)
{
    if (!FHighLevelFlag) {
        HandleError(msg);
        return;
    }
    // A step of a running request: the request ends here as a failure, as a
    // command that finds no connection does, instead of staying open.
    TriggerError(msg);
    FConnected = false;
    FRequestDoneFlag = false;
    FailRequest(TFtpFailure::NotConnected, 550, QStringLiteral("550 not connected"), 550);
}

void TCustomFtpCli::StartGetTransfer(TFtpRequest rqType)
{
    const QString command = TransferCommand(rqType);
    if (!FConnected) {
        RefuseNotConnected(command + QStringLiteral(": not connected"));
        return;
    }
    if (FLocalFileName.isEmpty() && !FDisplayFileFlag && !FStreamFlag) {
        HandleError(QStringLiteral("LocalFileName empty"));
        return;
    }
    // A line end in the name would put a second command on the wire.
    if (FHostFileName.contains(QLatin1Char('\r')) || FHostFileName.contains(QLatin1Char('\n')) ||
        FHostFileName.contains(QChar(0))) {
        HandleError(QStringLiteral("Command not sent: it holds a line break or a zero character"));
        return;
    }
    if (!FHighLevelFlag)
        FRequestType = rqType;
    FGetCommand = command;
    if (rqType != ftpGetAsync) {
        FResumeAt = 0;
        // An announced size is a file's: a listing has none.
        FExpectedSize = -1;
    }
    FServerSaidDone = false;
    FFileReceived = false;
    FRequestDoneFlag = false;
    FTransferReplied = false;
    FHeldKind = TFtpFailure::None;
    FHeldCode = 0;
    FHeldResponse.clear();
    FTransferOpen = true;
    ++FTransferSerial;
    FStartTime = 0;
    FByteCount = 0;
    FDurationMsecs = 0;
    FError = 0;
    FLocalWriteError.clear();
    FTransferFailure.clear();
    FTransferFailureKind = TFtpFailure::None;
    FDisplayFileLine.clear();
    FDataSocket->OnSessionAvailable = [this](TAsyncSocket *s, uint16_t e) {
        DataSocketGetSessionAvailable(s, e);
    };

    if (!FDisplayFileFlag) {
        try {
            DestroyLocalStream();
            if (FResumeAt > 0 && !FLocalStream && !FStreamFlag) {
                FLocalStream = CreateLocalFileStream(FLocalFileName, lfmOpenWrite);
                const int64_t size = LocalFileSize(FLocalFileName);
                int64_t position = size;
                if (FResumeAt <= size) {
                    FLocalStream->seek(FResumeAt);
                    position = FLocalStream->pos();
                }
                if (position != FResumeAt) {
                    FailTransfer(TFtpFailure::LocalFile,
                                 QStringLiteral("Unable to set resume position in local file"));
                    return;
                }
            } else if (FResumeAt <= 0 && !FLocalStream && !FStreamFlag) {
                FLocalStream = CreateLocalFileStream(FLocalFileName, lfmCreate);
                if (FShareMode != 0) {
                    DestroyLocalStream();
                    FLocalStream = CreateLocalFileStream(FLocalFileName, lfmOpenWrite);
                }
            }
        } catch (const std::exception &e) {
            FailTransfer(TFtpFailure::LocalFile, QStringLiteral("Unable to open local file ") +
                                                     FLocalFileName + QStringLiteral(": ") +
                                                     QString::fromUtf8(e.what()));
            return;
        }
    }

    if (FPassive && !ConnectPassiveDataSocket())
        return;

    StateChange(ftpWaitingResponse);
    FNext = &TCustomFtpCli::Next1GetAsync;
    SendCommand(FHostFileName.isEmpty() ? FGetCommand
                                        : FGetCommand + QLatin1Char(' ') + FHostFileName);
}

void TCustomFtpCli::Next1GetAsync()
{
    DisplayLastResponse();
    GetInteger(FLastResponse, 0, FStatusCode);
    if (FStatusCode / 10 == 15 || FStatusCode == 125) {
        FNext = &TCustomFtpCli::Next2GetAsync;
        FTransferReplied = true;
        if (FDataTlsPending) {
            FDataTlsPending = false;
            StartDataTls();
        }
        return;
    }
    // The local file stays as created; ending the request releases it.
    FailRequest(TFtpFailure::Reply, FStatusCode, FLastResponse,
                static_cast<uint16_t>(FStatusCode & 0xFFFF));
}

void TCustomFtpCli::Next2GetAsync()
{
    DisplayLastResponse();
    // Once the server has said done, later lines are only shown: a stray
    // preliminary reply must not fail a complete transfer.
    if (FServerSaidDone)
        return;
    GetInteger(FLastResponse, 0, FStatusCode);
    if (FStatusCode == 125 || FStatusCode == 226 || FStatusCode == 250) {
        FServerSaidDone = true;
        Next3GetAsync();
        return;
    }
    // Any other preliminary reply (1xx) announces nothing final: wait on.
    if (FStatusCode >= 100 && FStatusCode < 200)
        return;
    TriggerDisplay(QStringLiteral("! RETR/LIST/NLST Failed"));
    // The server's complaint about a transfer this client gave up first is its echo.
    if (!FTransferFailure.isEmpty()) {
        FailRequest(FTransferFailureKind, 550, FTransferFailure, 550);
        return;
    }
    // A server may close the data connection and send its 426 at once: the bytes it sent
    // before are still on their way, and each is worth keeping for a resume.
    if (HoldUntilDataEnd(TFtpFailure::Reply, FStatusCode, FLastResponse))
        return;
    FailRequest(TFtpFailure::Reply, FStatusCode, FLastResponse,
                static_cast<uint16_t>(FStatusCode & 0xFFFF));
}

bool TCustomFtpCli::HoldUntilDataEnd(TFtpFailure kind, int code, const QString &response)
{
    if (!FTransferOpen || FFileReceived || FHeldCode != 0 || FDataSocket->State() != wsConnected)
        return false;
    FHeldKind = kind;
    FHeldCode = code;
    FHeldResponse = response;
    return true;
}

void TCustomFtpCli::Next3GetAsync()
{
    // Both the final reply and the close must have come, to a transfer that
    // is still open: after its end (an abort, a failure) nothing is counted.
    if (!FTransferOpen || !FServerSaidDone || !FFileReceived)
        return;
    TransferStatistics();
    FResumeAt = 0;
    if (!FTransferFailure.isEmpty()) {
        FailRequest(FTransferFailureKind, 550, FTransferFailure, 550);
        return;
    }
    if (!FLocalWriteError.isEmpty()) {
        // The server delivered everything but the file lacks part of it.
        FailRequest(TFtpFailure::LocalFile, 550, LocalWriteErrorText(), 550);
        return;
    }
    FRequestResult = FError;
    TriggerRequestDone(FError);
}

void TCustomFtpCli::DataSocketGetDataAvailable(TAsyncSocket *, uint16_t)
{
    if (!FTransferOpen)
        return;
    // Progress first: its count leaves out the block read below.
    if (!Progress())
        return;

    std::array<char, DataBlockSize> block;
    const int received = FDataSocket->Receive(block.data(), DataBlockSize);
    if (received == 0)
        return;
    if (received < 0) {
        const int error = FDataSocket->LastError();
        if (FDataSocket->State() == wsConnected && error != WSAEWOULDBLOCK) {
            TriggerDisplay(QStringLiteral("! Data: Receive Error - ") + SocketErrorText(error));
            FDataSocket->Shutdown(2);
        }
        return;
    }
    if (FState == ftpAbort || FState == ftpInternalAbort) {
        TriggerDisplay(QStringLiteral("! Data ignored while aborting"));
        return;
    }
    if (FExpectedSize >= 0 && FByteCount + FResumeAt + received > FExpectedSize) {
        // More than the server announced: the file is not the one it sized.
        const QString response = QStringLiteral("550 More data than the %1 bytes announced for %2")
                                     .arg(FExpectedSize)
                                     .arg(FHostFileName);
        TriggerDisplay(QStringLiteral("! ") + response.mid(4));
        AbandonTransfer(TFtpFailure::MoreThanAnnounced, response);
        return;
    }
    if (FLocalStream) {
        try {
            LocalStreamWrite(block.data(), received);
        } catch (const std::exception &e) {
            LocalWriteFailed(QString::fromUtf8(e.what()));
            return;
        } catch (...) {
            LocalWriteFailed(QStringLiteral("Stream write error"));
            return;
        }
    }
    FByteCount += received;
    if (FDisplayFileFlag)
        DisplayFileData(block.data(), received);
}

void TCustomFtpCli::LocalWriteFailed(const QString &reason)
{
    if (FLocalWriteError.isEmpty())
        FLocalWriteError = reason;
    TriggerDisplay(QStringLiteral("! Error writing local file"));
    AbandonTransfer(TFtpFailure::LocalFile, LocalWriteErrorText());
}

void TCustomFtpCli::AbandonTransfer(TFtpFailure kind, const QString &response)
{
    if (FTransferFailure.isEmpty()) {
        FTransferFailure = response;
        FTransferFailureKind = kind;
    }
    // A data connection that is no longer read would fill up and hold the server
    // (and the request) until the time-out; closing it makes the server end the
    // transfer at once. The request ends with `response` when the server's final
    // reply to the transfer has come, so that no later command takes that reply
    // for its own.
    if (FDataSocket->State() != wsClosed)
        FDataSocket->Close();
}

QString TCustomFtpCli::LocalWriteErrorText() const
{
    return (FStreamFlag ? QStringLiteral("550 Unable to write to the local stream")
                        : QStringLiteral("550 Unable to write local file ") + FLocalFileName) +
           QStringLiteral(": ") + FLocalWriteError;
}

void TCustomFtpCli::DisplayFileData(const char *data, int count)
{
    if (FDisplayFileMode == ftpBinary) {
        TriggerDisplayFile(DecodeCodePage(QByteArray(data, count), FCodePage));
        return;
    }
    FDisplayFileLine.append(data, count);
    qsizetype end = 0;
    while ((end = FDisplayFileLine.indexOf('\n')) >= 0) {
        TriggerDisplayFile(DecodeCodePage(StripLineEnd(FDisplayFileLine.left(end + 1)), FCodePage));
        FDisplayFileLine.remove(0, end + 1);
    }
    if (FDisplayFileLine.size() >= DisplayLineCap) {
        TriggerDisplayFile(DecodeCodePage(FDisplayFileLine, FCodePage));
        FDisplayFileLine.clear();
    }
}

void TCustomFtpCli::DataSocketGetSessionClosed(TAsyncSocket *, uint16_t error)
{
    // After the transfer's end (which released its file) the close is no news.
    if (!FTransferOpen)
        return;
    // The file's last buffered bytes are written here; a failure must not be
    // lost in the stream's destructor.
    if (FLocalStream && !FStreamFlag) {
        bool flushed = true;
        if (auto *file = dynamic_cast<LocalFileStream *>(FLocalStream))
            flushed = file->flush();
        else if (auto *file = qobject_cast<QFileDevice *>(FLocalStream))
            flushed = file->flush();
        if (!flushed) {
            if (FLocalWriteError.isEmpty())
                FLocalWriteError = FLocalStream->errorString();
            TriggerDisplay(QStringLiteral("! Error writing local file"));
        }
    }
    DestroyLocalStream();
    if (FDisplayFileFlag && !FDisplayFileLine.isEmpty()) {
        TriggerDisplayFile(DecodeCodePage(StripLineEnd(FDisplayFileLine), FCodePage));
        FDisplayFileLine.clear();
    }
    FFileReceived = true;
    FError = error;
    if (FHeldCode != 0) {
        FailRequest(FHeldKind, FHeldCode, FHeldResponse, static_cast<uint16_t>(FHeldCode & 0xFFFF));
        return;
    }
    Next3GetAsync();
}

void TCustomFtpCli::TransferStatistics()
{
    FStopTime = static_cast<int>(GetTickCount());
    const uint32_t duration =
        TickDiff(static_cast<uint32_t>(FStartTime), static_cast<uint32_t>(FStopTime));
    FDurationMsecs = static_cast<int>(duration);
    TriggerDisplay(QStringLiteral("! ") + TransferStatisticsText(FByteCount, duration));
}

//---------------------------------------------------------------------------
// Uploads

void TCustomFtpCli::ExecPutAsync()
{
    RefuseUpload(ftpPutAsync, QStringLiteral("STOR"));
}

void TCustomFtpCli::ExecAppendAsync()
{
    RefuseUpload(ftpAppendAsync, QStringLiteral("APPE"));
}

void TCustomFtpCli::RefuseUpload(TFtpRequest rqType, const QString &command)
{
    if (!FHighLevelFlag)
        FRequestType = rqType;
    FRequestDoneFlag = false;
    FDataSocket->Close();
    FailRequest(TFtpFailure::Other, 550,
                QStringLiteral("550 Uploads (") + command +
                    QStringLiteral(") are not supported by this client"),
                550);
}

//---------------------------------------------------------------------------
// Abort of a transfer

void TCustomFtpCli::AbortXferAsync()
{
    FFctPrv = ftpFctAbortXfer;
    StartCommand(ftpAbortXferAsync, QStringLiteral("ABOR"), {0}, nullptr);
}

//---------------------------------------------------------------------------
// Local file

QIODevice *TCustomFtpCli::CreateLocalFileStream(const QString &fileName, TLocalFileMode mode)
{
    LocalFileStream::Sharing sharing = LocalFileStream::ShareAny;
    switch (ShareMode()) {
    case ftpShareExclusive:
    case ftpShareDenyRead:
        sharing = LocalFileStream::DenyAll;
        break;
    case ftpShareDenyWrite:
        sharing = LocalFileStream::DenyWriters;
        break;
    default:
        break;
    }
    LocalFileStream::Access access = LocalFileStream::Create;
    if (mode == lfmOpenWrite)
        access = LocalFileStream::OpenWrite;
    else if (mode == lfmOpenRead)
        access = LocalFileStream::OpenRead;
    return new LocalFileStream(fileName, access, sharing);
}

void TCustomFtpCli::LocalStreamWrite(const char *buffer, int count)
{
    if (!FLocalStream)
        return;
    // A device may take a block in parts; anything short of all of it fails.
    while (count > 0) {
        const qint64 written = FLocalStream->write(buffer, count);
        if (written <= 0) {
            // The device's own words ("No space left on device") say it best.
            const QString reason = FLocalStream->errorString();
            throw std::runtime_error(
                (reason.isEmpty() ? QStringLiteral("Stream write error") : reason).toStdString());
        }
        buffer += written;
        count -= static_cast<int>(written);
    }
}
