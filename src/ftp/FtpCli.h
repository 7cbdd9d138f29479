#pragma once

#include "ftp/FtpTypes.h"
#include "net/AsyncSocket.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <stdexcept>

class QIODevice;
class TCustomFtpCli;

/// Usage errors of the client (a request while busy, a missing value) when no
/// OnError handler is set. what() is the message in UTF-8.
class FtpException : public std::runtime_error
{
public:
    explicit FtpException(const QString &message);
};

/// Class name shown in a "500 <class>: <message>" line.
QString ExceptionClassName(const std::exception &e);

using TFtpDisplay = std::function<void(TCustomFtpCli *sender, QString &msg)>;
using TFtpCommand = std::function<void(TCustomFtpCli *sender, QString &cmd)>;
using TFtpProgress64 = std::function<void(TCustomFtpCli *sender, qint64 count, bool &abort)>;
using TSessionConnected = std::function<void(TCustomFtpCli *sender, uint16_t errCode)>;
using TSessionClosed = std::function<void(TCustomFtpCli *sender, uint16_t errCode)>;
using TFtpRequestDone =
    std::function<void(TCustomFtpCli *sender, TFtpRequest rqType, uint16_t errCode)>;
using TNotifyEvent = std::function<void(TCustomFtpCli *sender)>;
using TFtpReadyToTransmit = std::function<void(TCustomFtpCli *sender, bool &cancel)>;
using TBgExceptionEvent =
    std::function<void(TCustomFtpCli *sender, const std::exception &e, bool &canClose)>;

/// Event-driven FTP client. Every operation is a request that returns at once;
/// the socket events advance it on the owning thread, and each request ends
/// exactly once through TriggerRequestDone, which sets ftpReady at once and
/// raises OnRequestDone later from the event queue.
class TCustomFtpCli : public QObject
{
    Q_OBJECT
public:
    /// A continuation: a routine of the client without arguments, or nullptr.
    using TFtpNextProc = void (TCustomFtpCli::*)();

    explicit TCustomFtpCli(QObject *parent = nullptr);
    ~TCustomFtpCli() override;

    // Settings
    QString HostName() const { return FHostName; }
    void SetHostName(const QString &value) { FHostName = value; }
    QString Port() const { return FPort; }
    void SetPort(const QString &value) { FPort = value; }
    TSocketFamily SocketFamily() const { return FSocketFamily; }
    void SetSocketFamily(TSocketFamily value) { FSocketFamily = value; }
    QString LocalAddr() const { return FLocalAddr; }
    void SetLocalAddr(const QString &value) { FLocalAddr = value; }
    QString LocalAddr6() const { return FLocalAddr6; }
    void SetLocalAddr6(const QString &value) { FLocalAddr6 = value; }
    /// Code page of commands and replies; 0 = the system's (UTF-8 on POSIX).
    uint32_t CodePage() const { return FCodePage; }
    void SetCodePage(uint32_t value);
    QString UserName() const { return FUserName; }
    void SetUserName(const QString &value) { FUserName = value; }
    QString PassWord() const { return FPassWord; }
    void SetPassWord(const QString &value) { FPassWord = value; }
    QString Account() const { return FAccount; }
    void SetAccount(const QString &value) { FAccount = value; }
    QString HostDirName() const { return FHostDirName; }
    void SetHostDirName(const QString &value) { FHostDirName = value; }
    QString HostFileName() const { return FHostFileName; }
    void SetHostFileName(const QString &value) { FHostFileName = value; }
    QString LocalFileName() const { return FLocalFileName; }
    /// A non-empty name makes the client open its own local file again.
    void SetLocalFileName(const QString &value);
    QIODevice *LocalStream() const { return FLocalStream; }
    /// A caller-supplied stream; the client never opens, seeks or frees it.
    void SetLocalStream(QIODevice *stream);
    bool Binary() const { return FType == QLatin1Char('I'); }
    void SetBinary(bool value) { FType = value ? QLatin1Char('I') : QLatin1Char('A'); }
    bool Passive() const { return FPassive; }
    void SetPassive(bool value);
    TFtpShareMode ShareMode() const;
    void SetShareMode(TFtpShareMode value);
    TFtpOptions Options() const { return FOptions; }
    void SetOptions(const TFtpOptions &value) { FOptions = value; }
    TFtpConnectionType ConnectionType() const { return FConnectionType; }
    /// A SOCKS or HTTP connection type also makes the data connections passive.
    void SetConnectionType(TFtpConnectionType value);
    /// The SOCKS (ftpSocks4, ftpSocks4A, ftpSocks5) or HTTP (ftpHttpProxy) proxy both
    /// connections go through: host, port and credentials; its kind follows ConnectionType.
    TSocketProxy TunnelProxy() const { return FTunnelProxy; }
    void SetTunnelProxy(const TSocketProxy &value) { FTunnelProxy = value; }
    /// With ftpSocks5: the proxy resolves HostName (a name goes to it unresolved). SOCKS 4A
    /// and HTTP always let the proxy resolve it, SOCKS 4 never.
    bool SocksRemoteLookup() const { return FSocksRemoteLookup; }
    void SetSocksRemoteLookup(bool value) { FSocksRemoteLookup = value; }
    bool DisplayFileFlag() const { return FDisplayFileFlag; }
    void SetDisplayFileFlag(bool value) { FDisplayFileFlag = value; }
    TFtpDisplayFileMode DisplayFileMode() const { return FDisplayFileMode; }
    void SetDisplayFileMode(int value);
    uint32_t DataPortRangeStart() const { return FDataPortRangeStart; }
    void SetDataPortRangeStart(uint32_t value);
    uint32_t DataPortRangeEnd() const { return FDataPortRangeEnd; }
    void SetDataPortRangeEnd(uint32_t value);
    QString ExternalIPv4() const { return FExternalIPv4; }
    void SetExternalIPv4(const QString &value) { FExternalIPv4 = value; }
    int DataSocketSndBufSize() const { return FDSocketSndBufSize; }
    void SetDataSocketSndBufSize(int value);
    int DataSocketRcvBufSize() const { return FDSocketRcvBufSize; }
    void SetDataSocketRcvBufSize(int value);
    bool MultiThreaded() const { return FMultiThreaded; }
    void SetMultiThreaded(bool value);
    bool Terminated() const { return FTerminated; }
    void SetTerminated(bool value);
    int KeepAliveSecs() const { return FKeepAliveSecs; }
    /// TCP keep-alive of the control connection: probes after `value` seconds without
    /// traffic, then every quarter of that (at least a second), KeepAliveProbes unanswered
    /// ones ending the connection. 0: keep-alive with the system's times.
    void SetKeepAliveSecs(int value);
    static constexpr int KeepAliveProbes = 4;
    QString ProxyServer() const { return FProxyServer; }
    void SetProxyServer(const QString &value) { FProxyServer = value; }
    QString ProxyPort() const { return FProxyPort; }
    void SetProxyPort(const QString &value) { FProxyPort = value; }
    QString Language() const { return FLanguage; }
    void SetLanguage(const QString &value) { FLanguage = value; }
    int BandwidthLimit() const { return FBandwidthLimit; }
    void SetBandwidthLimit(int value) { FBandwidthLimit = value; }
    int BandwidthSampling() const { return FBandwidthSampling; }
    void SetBandwidthSampling(int value) { FBandwidthSampling = value; }
    uint32_t CloseEndSecs() const { return FCloseEndSecs; }
    void SetCloseEndSecs(uint32_t value) { FCloseEndSecs = value; }
    TFtpTransMode TransferMode() const { return FTransferMode; }
    void SetTransferMode(TFtpTransMode value) { FTransferMode = value; }
    QString NewOpts() const { return FNewOpts; }
    void SetNewOpts(const QString &value) { FNewOpts = value; }
    QString ZlibWorkDir() const { return FZlibWorkDir; }
    void SetZlibWorkDir(const QString &value) { FZlibWorkDir = value; }
    QString ClientIdStr() const { return FClientIdStr; }
    void SetClientIdStr(const QString &value) { FClientIdStr = value; }
    /// Take the data connection's address from the passive reply instead of
    /// the control connection's server address (off by default).
    bool UsePasvAddress() const { return FUsePasvAddress; }
    void SetUsePasvAddress(bool value) { FUsePasvAddress = value; }
    /// Passive mode asks with EPSV (RFC 2428) on an IPv4 control connection too, as it
    /// always does on IPv6: the data connection goes to the server's address and the port
    /// of the 229 reply.
    bool UseEpsv() const { return FUseEpsv; }
    void SetUseEpsv(bool value) { FUseEpsv = value; }
    /// TLS of the session: sslTypeAuthTls (or sslTypeAuthSsl) makes every high-level request
    /// that opens a session protect it before the login: AUTH and the handshake, then
    /// PBSZ 0 and PROT with ProtLevel. A refused AUTH or a failed handshake ends the request
    /// and closes the connection; nothing is ever sent in clear after TLS was asked for.
    TFtpSslType SslType() const { return FSslType; }
    void SetSslType(TFtpSslType value) { FSslType = value; }
    /// PEM file of the certificate authorities that may vouch for the server instead of
    /// the system's; empty for the system's.
    QString TlsCaFile() const { return FTlsCaFile; }
    void SetTlsCaFile(const QString &value) { FTlsCaFile = value; }
    /// The protection PROT asks for the data connections: 'P' (private, the default) or 'C'.
    QChar ProtLevel() const { return FProtLevel; }
    void SetProtLevel(QChar value);
    /// PROT P is in force: data connections are encrypted, resuming the control
    /// connection's TLS session.
    bool DataProtected() const { return FDataProtected; }
    int64_t ResumeAt() const { return FResumeAt; }
    void SetResumeAt(int64_t value) { FResumeAt = value; }
    /// Size the server announced for the next retrieval (SIZE's answer), -1 when
    /// unknown. A retrieval that receives more ends as a failure at once.
    /// Cleared at the end of every retrieval.
    int64_t ExpectedSize() const { return FExpectedSize; }
    void SetExpectedSize(int64_t bytes) { FExpectedSize = bytes < 0 ? -1 : bytes; }

    // Results
    int StatusCode() const { return FStatusCode; }
    QString LastResponse() const { return FLastResponse; }
    QString LastMultiResponse() const { return FLastMultiResponse; }
    QString ErrorMessage() const { return FErrorMessage; }
    /// What made the last request fail, beside ErrorMessage; None when it has not failed.
    /// Cleared with ErrorMessage when a request starts.
    TFtpFailure FailureKind() const { return FFailureKind; }
    int RequestResult() const { return FRequestResult; }
    TFtpState State() const { return FState; }
    TFtpRequest RequestType() const { return FRequestType; }
    /// True while the control socket is in any state but closed.
    bool Connected() const;
    QString DnsResult() const { return FDnsResult; }
    QString DirResult() const { return FDirResult; }
    int64_t SizeResult() const { return FSizeResult; }
    int64_t ByteCount() const { return FByteCount; }
    TFtpExtensions SupportedExtensions() const { return FSupportedExtensions; }
    int StartTick() const { return FStartTime; }
    int DurationMsecs() const { return FDurationMsecs; }
    QString PasvResponse() const { return FPasvResponse; }
    /// The "421" line with which the server announced the end of the session on the
    /// current (or last) connection; empty when it sent none.
    QString ClosingReply() const { return FClosingReply; }
    TAsyncSocket *ControlSocket() const { return FControlSocket; }
    TAsyncSocket *DataSocket() const { return FDataSocket; }

    // Events
    TFtpDisplay OnDisplay;
    TFtpDisplay OnDisplayFile;
    TFtpDisplay OnError;
    TFtpCommand OnCommand;
    TNotifyEvent OnResponse;
    TSessionConnected OnSessionConnected;
    TSessionClosed OnSessionClosed;
    TNotifyEvent OnStateChange;
    TFtpRequestDone OnRequestDone;
    TFtpReadyToTransmit OnReadyToTransmit;
    TFtpProgress64 OnProgress64;
    TBgExceptionEvent OnBgException;
    /// Replaces the blocking calls' event pumping when assigned.
    TNotifyEvent OnMessagePump;

    // High-level requests
    virtual void ConnectAsync();
    virtual void ConnectHostAsync();
    virtual void ConnectFeatAsync();
    virtual void ConnectFeatHostAsync();
    virtual void ReceiveAsync();
    virtual void GetAsync();
    virtual void RestGetAsync();
    virtual void RestartGetAsync();
    virtual void FileSizeAsync();
    virtual void PutAsync();
    virtual void RestPutAsync();
    virtual void RestartPutAsync();
    virtual void TransmitAsync();
    virtual void AppendAsync();
    virtual void AppendFileAsync();
    virtual void DirAsync();
    virtual void DirectoryAsync();
    virtual void LsAsync();
    virtual void ListAsync();
    virtual void SystemAsync();
    virtual void AuthenticateSslAsync();
    virtual void MkdirAsync();
    virtual void RmdirAsync();
    virtual void DeleteAsync();
    virtual void DoQuoteAsync();
    virtual void RenameAsync();
    virtual void RenAsync();
    virtual void MlsdAsync();
    virtual void SiteDmlsdAsync();
    virtual void XDmlsdAsync();

    // Control connection
    virtual void OpenAsync();

    // Single commands
    virtual void UserAsync();
    virtual void PassAsync();
    virtual void AcctAsync();
    virtual void CwdAsync();
    virtual void SizeAsync();
    virtual void TypeSetAsync();
    virtual void TypeBinaryAsync();
    virtual void TypeAsciiAsync();
    virtual void QuitAsync();
    virtual void SystAsync();
    virtual void PwdAsync();
    virtual void CDupAsync();
    virtual void MkdAsync();
    virtual void RmdAsync();
    virtual void DeleAsync();
    virtual void RenFromAsync();
    virtual void RenToAsync();
    virtual void QuoteAsync();
    virtual void RestAsync();
    virtual void FeatAsync();
    virtual void MlstAsync();
    virtual void MdtmAsync();
    virtual void MdtmyyAsync();
    virtual void MfmtAsync();
    virtual void Md5Async();
    virtual void XMd5Async();
    virtual void XCrcAsync();
    virtual void ModeZAsync();
    virtual void OptsAsync();
    virtual void ClntAsync();
    virtual void AlloAsync();
    virtual void CombAsync();
    virtual void SitePaswdAsync();
    virtual void SiteExecAsync();
    virtual void SiteIndexAsync();
    virtual void SiteZoneAsync();
    virtual void SiteMsgAsync();
    virtual void SiteCmlsdAsync();
    virtual void XCmlsdAsync();
    virtual void ReinAsync();
    virtual void HostAsync();
    virtual void LangAsync();
    virtual void AuthAsync();
    virtual void PbszAsync();
    virtual void ProtAsync();
    virtual void CccAsync();

    // Data connection and transfers
    virtual void PortAsync();
    virtual void AbortAsync();
    virtual void AbortXferAsync();

protected:
    // Socket factory and error routines
    virtual TAsyncSocket *CreateSocket();
    /// Called when an exception escapes a socket event handler: aborts, ignoring errors.
    void AbortComponent();
    /// Reports a usage error through OnError, or raises FtpException without one.
    void HandleError(const QString &msg);
    bool CheckReady();
    void StateChange(TFtpState newState);
    /// ErrorMessage becomes the last reply, and the failure `kind`, unless the request has
    /// failed already: the first failure's text and kind stand.
    void SetErrorMessage(TFtpFailure kind);
    /// ErrorMessage becomes `text` and the failure `kind`, whatever was there.
    void SetFailure(TFtpFailure kind, const QString &text);
    /// No failure: ErrorMessage empty, FailureKind None.
    void ClearFailure();

    virtual void TriggerDisplay(const QString &msg);
    virtual void TriggerDisplayFile(const QString &msg);
    virtual void TriggerError(const QString &msg);
    virtual void TriggerResponse();
    virtual void TriggerReadyToTransmit(bool &cancel);
    virtual void TriggerStateChange();
    virtual void TriggerRequestDone(uint16_t errCode);
    /// Raises OnProgress64; returns false (after AbortAsync) when the handler asked to abort.
    virtual bool Progress();

    // Control connection
    virtual void SendCommand(const QString &cmd);
    void DisplayLastResponse();
    void ControlSocketDnsLookupDone(TAsyncSocket *sender, uint16_t errCode);
    /// Connects the control socket to `address` (the lookup's result, or the name itself
    /// for a proxy that resolves it).
    void ConnectControlSocket(const QString &address);
    /// The proxy of ConnectionType for a socket (Kind spNone for ftpDirect and ftpProxy).
    TSocketProxy SocketProxy() const;
    /// The proxy, not this client, resolves HostName.
    bool ProxyResolvesHost() const;
    virtual void ControlSocketSessionConnected(TAsyncSocket *sender, uint16_t errCode);
    void ControlSocketDataAvailable(TAsyncSocket *sender, uint16_t errCode);
    /// The reply reader's line loop over the pending bytes; `bounded` takes at
    /// most MaxReplyLinesPerEvent and leaves the rest to a queued call.
    void TakeReplyLines(uint16_t errCode, bool bounded);
    /// Moves the bytes from `start` on to the front of the buffer; `start` becomes 0.
    void KeepReplyRest(int &start);
    /// Takes the pending lines on the event loop's next turn.
    void TakeReplyLinesLater();
    /// Takes the whole line at `start` as the last reply and raises OnResponse; its length,
    /// 0 when no whole line is there.
    int TakeReplyLine(int start);
    /// Ends the request when the bytes at `start` can never become a line (a zero byte, a
    /// line longer than the buffer); false when they may still.
    bool RefuseUnreadableReply(int start);
    /// The last reply is the server's 421: the connection is closed once it is handled.
    void CloseAfterClosingReply();
    /// Acts on the last reply as the state asks; false when the reading stops here.
    bool ActOnReplyLine(uint16_t errCode, int &start);
    void GreetingLine(uint16_t errCode);
    bool ResponseLine(int &start);
    /// Forgets pending reply bytes: the client closes the connection itself.
    void DropPendingReplies();
    void ControlSocketSessionClosed(TAsyncSocket *sender, uint16_t errCode);
    void WMFtpRequestDone(uint16_t errCode);

    // TLS
    /// The TLS settings of a connection to the server: its name to verify, the CA file,
    /// and, for a data connection, the control connection's session to resume.
    TTlsSettings ServerTlsSettings(bool dataConnection) const;
    void AuthReplied();
    void ControlSocketTlsDone(TAsyncSocket *sender, uint16_t errCode);
    void ProtReplied();
    /// Starts the handshake of a data connection under PROT P; false when the
    /// transfer has been ended instead.
    bool StartDataTls();
    void DataSocketTlsDone(TAsyncSocket *sender, uint16_t errCode);
    /// Ends the running request with `response` and closes the control connection: a
    /// session whose protection failed is not used in clear.
    void FailInsecureSession(TFtpFailure kind, int code, const QString &response);

    // Request engine
    void StartCommand(TFtpRequest rqType, const QString &cmd,
                      std::initializer_list<uint16_t> okResponses, TFtpNextProc doneAsync);
    void CheckCommandReply();
    void ParseReplyResults();
    void StartHighLevelRequest(TFtpRequest rqType, const TFtpFctSet &fcts);
    void HighLevelAsync();
    /// Whether the high-level step `fct`, next in the set, runs now (its condition, its
    /// extra action); a step that does not leaves the set, except AUTH without TLS.
    bool HighLevelStepRuns(TFtpFct fct);
    /// `runs`, taking `fct` out of the set when false.
    bool RunsOrDrops(TFtpFct fct, bool runs);
    void QuitDone();
    /// Takes the resume offset of a REST from the local file's size.
    void AutoResumeAt();
    /// Opens LocalFileName for a listing that arrives on the control connection;
    /// false (after HandleError) when the file cannot be created.
    bool OpenListingStream();

    // Local file
    enum TLocalFileMode { lfmCreate, lfmOpenWrite, lfmOpenRead };
    virtual QIODevice *CreateLocalFileStream(const QString &fileName, TLocalFileMode mode);
    virtual void LocalStreamWrite(const char *buffer, int count);
    void DestroyLocalStream();
    static int64_t LocalFileSize(const QString &fileName);

    // Data connection and transfers
    virtual void PrepareGetDataSocket(const QString &port, const QString &host);
    void DataSocketGetSessionConnected(TAsyncSocket *sender, uint16_t error);
    void DataSocketGetSessionAvailable(TAsyncSocket *sender, uint16_t error);
    void DataSocketGetDataAvailable(TAsyncSocket *sender, uint16_t error);
    void DataSocketGetSessionClosed(TAsyncSocket *sender, uint16_t error);
    void StartGetTransfer(TFtpRequest rqType);
    /// A step that finds no control connection: inside a running high-level
    /// request the request ends with 550; otherwise a usage error (HandleError).
    void RefuseNotConnected(const QString &msg);
    void ExecGetAsync();
    void ExecDirAsync();
    void ExecLsAsync();
    void ExecMlsdAsync();
    void ExecSiteDmlsdAsync();
    void ExecXDmlsdAsync();
    void ExecPutAsync();
    void ExecAppendAsync();
    void Next1GetAsync();
    void Next2GetAsync();
    void Next3GetAsync();
    virtual void TransferStatistics();
    /// Listens for an active-mode data connection within the port range;
    /// false after HandleError when no port can be had.
    bool ListenForDataConnection(uint16_t &dataPort);
    /// Connects the data socket to the port of the passive reply; false when
    /// the transfer has been ended instead.
    bool ConnectPassiveDataSocket();
    /// Grows the data socket's receive buffer to DataSocketRcvBufSize, never shrinks it.
    void ApplyDataSocketRcvBufSize();
    /// Ends a transfer with 550 and `response`: data socket closed, local file released.
    void FailTransfer(TFtpFailure kind, const QString &response);
    void LocalWriteFailed(const QString &reason);
    /// Gives up the running transfer: the data connection is closed and the
    /// request fails with `response` once the server's final reply has come.
    void AbandonTransfer(TFtpFailure kind, const QString &response);
    /// "550 Unable to write local file F: reason" (or the local stream), for a failed write.
    QString LocalWriteErrorText() const;
    /// Shows received data through OnDisplayFile as DisplayFileMode says.
    void DisplayFileData(const char *data, int count);
    /// Ends an upload step: this client does not send files.
    void RefuseUpload(TFtpRequest rqType, const QString &command);

    // Fields, in declaration order of the component
    QString FHostName;
    QString FPort = QStringLiteral("ftp");
    TSocketFamily FSocketFamily = sfIPv4;
    uint32_t FCodePage = 0;
    uint32_t FSystemCodepage = 65001;
    uint32_t FDataPortRangeStart = 0;
    uint32_t FDataPortRangeEnd = 0;
    uint32_t FLastDataPort = 0;
    QString FExternalIPv4;
    int FDSocketSndBufSize = 8192;
    int FDSocketRcvBufSize = 8192;
    QString FLocalAddr = QStringLiteral("0.0.0.0");
    QString FLocalAddr6 = QStringLiteral("::");
    QString FUserName;
    QString FPassWord;
    QString FAccount;
    QString FLocalFileName;
    QString FHostFileName;
    QString FHostDirName;
    QString FDnsResult;
    QChar FType = QLatin1Char('I');
    uint16_t FShareMode = 16;
    TFtpDisplayFileMode FDisplayFileMode = ftpLineByLine;
    TFtpConnectionType FConnectionType = ftpDirect;
    QString FProxyServer;
    QString FProxyPort = QStringLiteral("ftp");
    TSocketProxy FTunnelProxy;
    bool FSocksRemoteLookup = false;
    bool FAppendFlag = false;
    bool FDisplayFileFlag = false;
    TAsyncSocket *FControlSocket = nullptr;
    TAsyncSocket *FDataSocket = nullptr;
    int FStartTime = 0;
    int FStopTime = 0;
    TFtpState FState = ftpReady;
    int FStatusCode = 0;
    int FRequestResult = 0;
    TFtpFctSet FFctSet;
    TFtpFct FFctPrv = ftpFctNone;
    int FHighLevelResult = 0;
    bool FHighLevelFlag = false;
    bool FRestartFlag = false;
    TFtpOptions FOptions{ftpAcceptLF};
    QIODevice *FLocalStream = nullptr;
    TFtpRequest FRequestType = ftpNone;
    bool FRequestDoneFlag = false;
    /// Control-connection bytes not yet taken as reply lines (at most ReceiveBufferSize - 1).
    QByteArray FReceiveBuffer;
    int FReceiveLen = 0;
    /// Counts the times the pending reply bytes were thrown away.
    quint64 FReceiveResets = 0;
    QString FLastResponse;
    QString FLastResponseSave;
    QString FPasvResponse;
    int FStatusCodeSave = -1;
    QString FErrorMessage;
    TFtpFailure FFailureKind = TFtpFailure::None;
    /// The server's "421" line on this connection, kept past the request it ended.
    QString FClosingReply;
    uint16_t FError = 0;
    QString FGetCommand;
    bool FConnected = false;
    QByteArray FSendBuffer;
    int64_t FByteCount = 0;
    int64_t FSizeResult = 0;
    int64_t FResumeAt = 0;
    QString FDirResult;
    TFtpNextProc FNext = nullptr;
    TFtpNextProc FDoneAsync = nullptr;
    std::array<int, 16> FOkResponses{};
    TFtpNextProc FNextRequest = nullptr;
    bool FServerSaidDone = false;
    bool FFileReceived = false;
    bool FFileSent = false;
    bool FPassive = false;
    bool FEofFlag = false;
    bool FStorAnswerRcvd = false;
    bool FPutSessionOpened = false;
    bool FStreamFlag = false;
    bool FDataSocketSentFlag = false;
    TFtpExtensions FSupportedExtensions;
    QString FMLSTFacts;
    QDateTime FRemFileDT;
    QString FRemFacts;
    QString FMd5Result;
    QString FCrcResult;
    QString FLastMultiResponse;
    uint32_t FCloseEndTick = 0;
    uint32_t FCloseEndSecs = 5;
    QString FNewOpts = QStringLiteral("MODE Z LEVEL 8");
    TFtpTransMode FTransferMode = ftpTransModeZDeflate;
    TFtpTransMode FCurrTransMode = ftpTransModeStream;
    TFtpSslType FSslType = sslTypeNone;
    QString FTlsCaFile;
    QChar FProtLevel = QLatin1Char('P');
    /// PROT level asked for by the PROT command running.
    QChar FProtAsked = QLatin1Char('C');
    bool FDataProtected = false;
    int FKeepAliveSecs = 0;
    QString FClientIdStr;
    int64_t FPosStart = 0;
    int64_t FPosEnd = 0;
    int FDurationMsecs = 0;
    QString FLanguage = QStringLiteral("EN");
    QString FLangSupport;
    QString FZlibWorkDir;
    int FBandwidthLimit = 10000;
    int FBandwidthSampling = 1000;
    bool FMultiThreaded = false;
    bool FTerminated = false;
    bool FUsePasvAddress = false;
    bool FUseEpsv = false;
    /// Active mode under PROT P: the data connection has been accepted and waits for the
    /// server's first reply to the transfer command before its TLS handshake.
    bool FDataTlsPending = false;
    /// The server's first reply to the transfer command (1xx) has come.
    bool FTransferReplied = false;
    /// A failure that came while the data connection was open (a 426, the control
    /// connection's end): it counts once the data connection has delivered all it holds.
    TFtpFailure FHeldKind = TFtpFailure::None;
    int FHeldCode = 0;
    QString FHeldResponse;
    /// Why the local file could not be written in this transfer; empty when it could.
    QString FLocalWriteError;
    /// Why this client gave up the running transfer (a full response text); the
    /// request ends with it once the server's final reply has come.
    QString FTransferFailure;
    TFtpFailure FTransferFailureKind = TFtpFailure::None;
    /// Received text not yet shown through OnDisplayFile (line-by-line mode).
    QByteArray FDisplayFileLine;
    int64_t FExpectedSize = -1;
    /// A download-direction transfer is open: from StartGetTransfer until its
    /// step ends. Data-connection events after that only release the file.
    bool FTransferOpen = false;
    /// Counts transfers, so a handler that ran a nested event loop can tell
    /// that its transfer ended meanwhile.
    quint64 FTransferSerial = 0;
    /// Counts requests started, so a blocking call can tell whether its
    /// routine started one or was refused.
    quint64 FRequestSerial = 0;
    /// Counts requests ended (the client back in ftpReady), so a blocking call knows that
    /// its request ended even when the server's close of the idle session has moved the
    /// state on before the call looked.
    quint64 FRequestsEnded = 0;

    static constexpr int ReceiveBufferSize = 32768;
    static constexpr int SendBufferSize = 32768;
    static constexpr int LastMultiResponseCap = 65536;
    static constexpr int MaxReplyLinesPerEvent = 100;

private:
    /// Gives the control socket the keep-alive of KeepAliveSecs.
    void ApplyKeepAlive();
    /// Holds a failure of the open transfer until its data connection has ended, so that
    /// every byte it delivered is kept; false (nothing held) when the data connection is not
    /// open or a failure is held already.
    bool HoldUntilDataEnd(TFtpFailure kind, int code, const QString &response);
    QString DecodeReply(const QByteArray &bytes) const;
    QByteArray EncodeCommand(const QString &text) const;
    /// Ends the running request as a failure with `code` and `response` (a
    /// reply, or a text of the client's own): no further step runs, the data
    /// connection is closed and the local file released. `kind` is recorded beside the
    /// text unless the request has failed already.
    void FailRequest(TFtpFailure kind, int code, const QString &response, uint16_t errCode);
    /// A reply that cannot be read (a line too long for the buffer, a zero
    /// byte): ends the request with 500 and `response`, and closes the connection.
    void ReplyProtocolError(const QString &response);
};

/// The client with blocking calls: each starts the asynchronous operation of
/// the same name and pumps the thread's events until the request has ended,
/// Terminated is set, or Timeout seconds pass without progress. No exception
/// leaves a blocking call; the result is true exactly when the request succeeded.
class TFtpClient : public TCustomFtpCli
{
    Q_OBJECT
public:
    explicit TFtpClient(QObject *parent = nullptr);

    /// Seconds without progress after which a blocking call gives up; 0 or less waits for ever.
    int Timeout() const { return FTimeout; }
    void SetTimeout(int seconds) { FTimeout = seconds; }
    /// Bytes a transfer must bring within every Timeout seconds once it has run that long,
    /// else the blocking call gives up with "426 Too slow - N bytes in the last S seconds";
    /// 0 or less: no such guard, only the time-out.
    qint64 MinTransferBytes() const { return FMinTransferBytes; }
    void SetMinTransferBytes(qint64 bytes) { FMinTransferBytes = bytes; }

    bool Open();
    bool User();
    bool Pass();
    bool acct();
    bool Connect();
    bool Cwd();
    bool Pwd();
    bool CDup();
    bool TypeSet();
    bool TypeBinary();
    bool TypeAscii();
    bool Get();
    bool Put();
    bool RestPut();
    bool RestartPut();
    bool Quit();
    bool Abort();
    bool Receive();
    bool Transmit();
    bool Append();
    bool AppendFile();
    bool Dir();
    bool Directory();
    bool Ls();
    bool List();
    bool Mkd();
    bool Mkdir();
    bool Ren();
    bool Rename();
    bool Dele();
    bool Delete();
    bool Rmd();
    bool Rmdir();
    bool Syst();
    bool System();
    bool Auth();
    bool Ccc();
    bool Prot();
    bool Pbsz();
    bool AuthenticateSsl();
    bool Size();
    bool FileSize();
    bool AbortXfer();
    bool Quote();
    bool DoQuote();
    bool RestGet();
    bool RestartGet();
    bool Mlsd();
    bool Mlst();
    bool Feat();
    bool Mdtm();
    bool Mdtmyy();
    bool Mfmt();
    bool Md5();
    bool XMd5();
    bool ModeZ();
    bool Opts();
    bool XCrc();
    bool Clnt();
    bool Allo();
    bool Comb();
    bool SitePaswd();
    bool SiteExec();
    bool SiteIndex();
    bool SiteZone();
    bool SiteMsg();
    bool SiteCmlsd();
    bool SiteDmlsd();
    bool ConnectHost();
    bool Rein();
    bool Host();
    bool Lang();
    bool XCmlsd();
    bool XDmlsd();
    bool ConnectFeat();
    bool ConnectFeatHost();

protected:
    /// Runs `proc`, then waits for the request to end; any exception gives false.
    virtual bool RunBlocking(TFtpNextProc proc);
    virtual bool WaitForRequestEnd();
    /// Also pushes the deadline forward: the time-out measures gaps between data blocks.
    bool Progress() override;
    /// Handles the thread's pending events (OnMessagePump when assigned).
    void MessagePump();

    int FTimeout = 15;
    /// Deadline on the 32-bit tick counter.
    uint32_t FTimeStop = 0;
    /// FRequestsEnded before the blocking call's routine ran.
    quint64 FEndedBeforeCall = 0;
    qint64 FMinTransferBytes = 0;

private:
    /// True when the open transfer brought fewer than MinTransferBytes in the last
    /// Timeout seconds; `bytes` and `seconds` then say how many in how long.
    bool TransferTooSlow(qint64 &bytes, int &seconds);

    /// Byte counts of the open transfer, oldest first, a little apart.
    struct TRateSample
    {
        uint32_t tick;
        int64_t count;
    };
    std::deque<TRateSample> FRateSamples;
    quint64 FRateTransfer = 0;
};
