#include "ftp/FtpCli.h"

#include "ftp/FtpParse.h"
#include "ftp/Otp.h"

#include <QIODevice>

// The single commands. Each takes its values from the client's properties,
// sets FFctPrv and hands its line and accepted codes to StartCommand.

namespace {

// A date the server never gave: before the tenth day of the calendar the
// client's date count starts from (1899-12-30).
bool IsUnsetRemoteTime(const QDateTime &time)
{
    // Day 0 is 1899-12-30, so day 10 is 1900-01-09: any moment of 8 January 1900 UTC counts as
    // unset, midnight of the 9th does not. An invalid QDateTime is tested first because its
    // comparison would tell nothing useful.
    return !time.isValid() || time < QDateTime(QDate(1900, 1, 9), QTime(0, 0), Qt::UTC);
}

QString RemoteTimeText(const QDateTime &time)
{
    // MDTM and MFMT carry times in UTC, so local time is converted first: 14:07:09 on 5 March 2024
    // at UTC+2 becomes 20240305120709. Fractions of a second are dropped.
    return time.toUTC().toString(QStringLiteral("yyyyMMddHHmmss"));
}

QString Quoted(const QString &name)
{
    QString escaped = name;
    // A quote inside the name is doubled so that it does not end the quoted part: a"b goes out as
    // "a""b". XMD5 and XCRC may put offsets after the name, and the quotes keep a name with spaces
    // apart from them.
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

//---------------------------------------------------------------------------
// Login

void TCustomFtpCli::UserAsync()
{
    if (FUserName.isEmpty()) {
        HandleError(QStringLiteral("UserName empty"));
        return;
    }
    FFctPrv = ftpFctUser;
    QString cmd = QStringLiteral("USER ") + FUserName;
    if (FConnectionType == ftpProxy) {
        // The proxy logs in to the real server named after the at sign.
        cmd += QLatin1Char('@') + FHostName;
        // The port is left out when it is the FTP default, by name or number. User joe on host
        // files gives "USER joe@files" for port 21 and "USER joe@files:2121" for port 2121.
        if (FPort.compare(QLatin1String("ftp"), Qt::CaseInsensitive) != 0 &&
            FPort != QLatin1String("21"))
            cmd += QLatin1Char(':') + FPort;
    }
    // 331 asks for a password, while 230 means the user is logged in without one.
    StartCommand(ftpUserAsync, cmd, {331, 230}, nullptr);
}

void TCustomFtpCli::PassAsync()
{
    if (FPassWord.isEmpty()) {
        HandleError(QStringLiteral("Password empty"));
        return;
    }
    // LastResponse still holds the reply to USER, which may carry an RFC 2289 challenge.
    QString value = FPassWord;
    // This must follow USER directly, before another reply replaces FLastResponse. Without a
    // challenge in that reply the password is sent as it stands.
    if (const std::optional<OtpChallenge> challenge = ParseOtpChallenge(FLastResponse)) {
        value = OtpResponse(*challenge, FPassWord);
        // The display gets the mask instead of the computed response.
        TriggerDisplay(QStringLiteral("! Generated One Time Password: ") +
                       QLatin1String(PasswordMask));
    }
    FFctPrv = ftpFctPass;
    // 332 is accepted although login is not finished: the server still wants the account that
    // AcctAsync sends.
    StartCommand(ftpPassAsync, QStringLiteral("PASS ") + value, {230, 332}, nullptr);
}

void TCustomFtpCli::AcctAsync()
{
    if (FAccount.isEmpty()) {
        HandleError(QStringLiteral("Account empty!"));
        return;
    }
    FFctPrv = ftpFctAcct;
    // 202 means the server has no use for an account, which does not stop the login.
    StartCommand(ftpAccountAsync, QStringLiteral("ACCT ") + FAccount, {230, 202}, nullptr);
}

//---------------------------------------------------------------------------
// Directory, size, type and quit

void TCustomFtpCli::CwdAsync()
{
    if (FHostDirName.isEmpty()) {
        HandleError(QStringLiteral("HostDirName empty"));
        return;
    }
    FFctPrv = ftpFctCwd;
    StartCommand(ftpCwdAsync, QStringLiteral("CWD ") + FHostDirName, {200, 250, 257}, nullptr);
}

void TCustomFtpCli::SizeAsync()
{
    // Cleared before the command goes out, so that a failed SIZE does not leave an earlier file's
    // size behind.
    FSizeResult = 0;
    FFctPrv = ftpFctSize;
    StartCommand(ftpSizeAsync, QStringLiteral("SIZE ") + FHostFileName, {213}, nullptr);
}

void TCustomFtpCli::TypeSetAsync()
{
    FFctPrv = ftpFctTypeSet;
    StartCommand(ftpTypeSetAsync, QStringLiteral("TYPE ") + FType, {200}, nullptr);
}

void TCustomFtpCli::TypeBinaryAsync()
{
    // The mode must be set first, because TypeSetAsync builds its line from FType as it is at that
    // moment.
    SetBinary(true);
    TypeSetAsync();
}

void TCustomFtpCli::TypeAsciiAsync()
{
    SetBinary(false);
    TypeSetAsync();
}

void TCustomFtpCli::QuitAsync()
{
    // The session ends here, so neither an open local file nor a resume offset may carry over into
    // the next one.
    DestroyLocalStream();
    FResumeAt = 0;
    FFctPrv = ftpFctQuit;
    StartCommand(ftpQuitAsync, QStringLiteral("QUIT"), {221}, &TCustomFtpCli::QuitDone);
}

void TCustomFtpCli::QuitDone()
{
    // Runs whatever the reply was. The close is reported inside Close(), and
    // ControlSocketSessionClosed completes the request with RequestResult.
    StateChange(ftpInternalReady);
    // This and the state change come before Close(), since the session-closed handler runs within
    // that call and nothing done afterwards could affect how the request completes.
    DropPendingReplies();
    FControlSocket->Close();
}

void TCustomFtpCli::SystAsync()
{
    FFctPrv = ftpFctSyst;
    StartCommand(ftpSystAsync, QStringLiteral("SYST"), {215}, nullptr);
}

//---------------------------------------------------------------------------
// Other single commands

void TCustomFtpCli::PwdAsync()
{
    FFctPrv = ftpFctPwd;
    StartCommand(ftpPwdAsync, QStringLiteral("PWD"), {250, 257}, nullptr);
}

void TCustomFtpCli::CDupAsync()
{
    FFctPrv = ftpFctCDup;
    StartCommand(ftpCDupAsync, QStringLiteral("CDUP"), {250, 257}, nullptr);
}

void TCustomFtpCli::MkdAsync()
{
    FFctPrv = ftpFctMkd;
    StartCommand(ftpMkdAsync, QStringLiteral("MKD ") + FHostFileName, {200, 250, 257}, nullptr);
}

void TCustomFtpCli::RmdAsync()
{
    FFctPrv = ftpFctRmd;
    StartCommand(ftpRmdAsync, QStringLiteral("RMD ") + FHostFileName, {200, 250, 257}, nullptr);
}

void TCustomFtpCli::DeleAsync()
{
    FFctPrv = ftpFctDele;
    StartCommand(ftpDeleAsync, QStringLiteral("DELE ") + FHostFileName, {200, 250, 257}, nullptr);
}

void TCustomFtpCli::RenFromAsync()
{
    FFctPrv = ftpFctRenFrom;
    // 350 is an intermediate reply: the server now holds the old name and waits for RNTO, so
    // RenToAsync has to be the next command.
    StartCommand(ftpRenFromAsync, QStringLiteral("RNFR ") + FHostFileName, {350}, nullptr);
}

void TCustomFtpCli::RenToAsync()
{
    FFctPrv = ftpFctRenTo;
    // The new name on the server is taken from FLocalFileName, because FHostFileName holds the old
    // one sent by RNFR.
    StartCommand(ftpRenToAsync, QStringLiteral("RNTO ") + FLocalFileName, {200, 250, 257}, nullptr);
}

void TCustomFtpCli::QuoteAsync()
{
    FFctPrv = ftpFctQuote;
    // The caller's whole command line is in FLocalFileName and goes out with no verb put before
    // it.
    StartCommand(ftpQuoteAsync, FLocalFileName, {0}, nullptr);
}

void TCustomFtpCli::RestAsync()
{
    FFctPrv = ftpFctRest;
    AutoResumeAt();
    if (FResumeAt > 0) {
        StartCommand(ftpRestAsync, QStringLiteral("REST %1").arg(FResumeAt), {0}, nullptr);
        return;
    }
    // Nothing to resume: the step completes at once, after the same checks
    // a command would pass, so that it never ends another request.
    if (!CheckReady()) {
        TriggerDisplay(QStringLiteral("Not ready for next command, Req=") +
                       FtpRequestName(ftpRestAsync));
        return;
    }
    if (!FConnected) {
        HandleError(QStringLiteral("FTP component not connected"));
        return;
    }
    if (!FHighLevelFlag)
        FRequestType = ftpRestAsync;
    ClearFailure();
    FRequestResult = 0;
    FRequestDoneFlag = false;
    TriggerRequestDone(0);
}

void TCustomFtpCli::AutoResumeAt()
{
    // In these cases FResumeAt stays as the caller set it; otherwise the size of the local file
    // overwrites it.
    if (FRequestType == ftpRestPutAsync || FRequestType == ftpRestartPutAsync ||
        FOptions.Contains(ftpNoAutoResumeAt))
        return;
    FResumeAt = LocalFileSize(FLocalFileName);
}

void TCustomFtpCli::FeatAsync()
{
    FFctPrv = ftpFctFeat;
    StartCommand(ftpFeatAsync, QStringLiteral("FEAT"), {211}, nullptr);
}

void TCustomFtpCli::MlstAsync()
{
    // Facts from an earlier MLST must not be taken for this file's if the command fails.
    FRemFacts.clear();
    FFctPrv = ftpFctMlst;
    StartCommand(ftpMlstAsync, QStringLiteral("MLST ") + FHostFileName, {250}, nullptr);
}

void TCustomFtpCli::MdtmAsync()
{
    FFctPrv = ftpFctMdtm;
    StartCommand(ftpMdtmAsync, QStringLiteral("MDTM ") + FHostFileName, {213}, nullptr);
}

void TCustomFtpCli::MdtmyyAsync()
{
    // Checked before anything is sent, since a missing date would otherwise be formatted into the
    // command and set on the remote file.
    if (IsUnsetRemoteTime(FRemFileDT)) {
        HandleError(QStringLiteral("Modification date empty"));
        return;
    }
    FFctPrv = ftpFctMdtmyy;
    // With a time before the name, MDTM sets the date instead of asking for it, as in "MDTM
    // 20240305120709 a.txt".
    StartCommand(ftpMdtmyyAsync,
                 QStringLiteral("MDTM ") + RemoteTimeText(FRemFileDT) + QLatin1Char(' ') +
                     FHostFileName,
                 {213, 253}, nullptr);
}

void TCustomFtpCli::MfmtAsync()
{
    if (IsUnsetRemoteTime(FRemFileDT)) {
        HandleError(QStringLiteral("Modification date empty"));
        return;
    }
    FFctPrv = ftpFctMfmt;
    StartCommand(ftpMfmtAsync,
                 QStringLiteral("MFMT ") + RemoteTimeText(FRemFileDT) + QLatin1Char(' ') +
                     FHostFileName,
                 {213}, nullptr);
}

void TCustomFtpCli::Md5Async()
{
    FFctPrv = ftpFctMd5;
    StartCommand(ftpMd5Async, QStringLiteral("MD5 ") + FHostFileName, {251}, nullptr);
}

void TCustomFtpCli::XMd5Async()
{
    QString cmd = QStringLiteral("XMD5 ") + Quoted(FHostFileName);
    // With both positions at 0 no range is sent. FPosStart 0 and FPosEnd 1000 add " 0 1000" after
    // the quoted name.
    if (FPosStart > 0 || FPosEnd > 0)
        cmd += QStringLiteral(" %1 %2").arg(FPosStart).arg(FPosEnd);
    FFctPrv = ftpFctMd5;
    // Shares its request and step values with Md5Async, so code that looks at those cannot tell
    // the two apart; only the accepted code differs, 250 here and 251 there.
    StartCommand(ftpMd5Async, cmd, {250}, nullptr);
}

void TCustomFtpCli::XCrcAsync()
{
    QString cmd = QStringLiteral("XCRC ") + Quoted(FHostFileName);
    if (FPosStart > 0 || FPosEnd > 0)
        cmd += QStringLiteral(" %1 %2").arg(FPosStart).arg(FPosEnd);
    FFctPrv = ftpFctXCrc;
    StartCommand(ftpXCrcAsync, cmd, {250}, nullptr);
}

void TCustomFtpCli::ModeZAsync()
{
    FFctPrv = ftpFctModeZ;
    // Any transfer mode other than deflate falls back to stream mode, so this call also switches
    // compression off again.
    StartCommand(ftpModeZAsync,
                 FTransferMode == ftpTransModeZDeflate ? QStringLiteral("MODE Z")
                                                       : QStringLiteral("MODE S"),
                 {200}, nullptr);
}

void TCustomFtpCli::OptsAsync()
{
    FFctPrv = ftpFctOpts;
    StartCommand(ftpOptsAsync, QStringLiteral("OPTS ") + FNewOpts, {200}, nullptr);
}

void TCustomFtpCli::ClntAsync()
{
    FFctPrv = ftpFctClnt;
    StartCommand(ftpClntAsync, QStringLiteral("CLNT ") + FClientIdStr, {200, 215}, nullptr);
}

void TCustomFtpCli::AlloAsync()
{
    FFctPrv = ftpFctAllo;
    // FPosEnd serves here as the number of bytes to reserve, not as the end of a range.
    StartCommand(ftpAlloAsync, QStringLiteral("ALLO %1").arg(FPosEnd), {200}, nullptr);
}

void TCustomFtpCli::CombAsync()
{
    FFctPrv = ftpFctComb;
    StartCommand(ftpCombAsync, QStringLiteral("COMB ") + FHostFileName, {200}, nullptr);
}

void TCustomFtpCli::SitePaswdAsync()
{
    FFctPrv = ftpFctSitePaswd;
    StartCommand(ftpSitePaswdAsync,
                 QStringLiteral("SITE PSWD ") + FPassWord + QLatin1Char(' ') + FHostFileName, {200},
                 nullptr);
}

void TCustomFtpCli::SiteExecAsync()
{
    FFctPrv = ftpFctSiteExec;
    StartCommand(ftpSiteExecAsync, QStringLiteral("SITE EXEC ") + FHostFileName, {200}, nullptr);
}

void TCustomFtpCli::SiteIndexAsync()
{
    FFctPrv = ftpFctSiteIndex;
    // The file is opened before the command is sent, so a listing with nowhere to go is not
    // requested. The error has already been reported when this returns false.
    if (!OpenListingStream())
        return;
    StartCommand(ftpSiteIndexAsync, QStringLiteral("SITE INDEX ") + FHostFileName, {200}, nullptr);
}

void TCustomFtpCli::SiteZoneAsync()
{
    FFctPrv = ftpFctSiteZone;
    StartCommand(ftpSiteZoneAsync, QStringLiteral("SITE ZONE"), {210}, nullptr);
}

void TCustomFtpCli::SiteMsgAsync()
{
    FFctPrv = ftpFctSiteMsg;
    StartCommand(ftpSiteMsgAsync, QStringLiteral("SITE MSG ") + FHostFileName, {200}, nullptr);
}

void TCustomFtpCli::SiteCmlsdAsync()
{
    FFctPrv = ftpFctSiteCmlsd;
    if (!OpenListingStream())
        return;
    StartCommand(ftpSiteCmlsdAsync, QStringLiteral("SITE CMLSD ") + FHostFileName, {200, 250},
                 nullptr);
}

void TCustomFtpCli::XCmlsdAsync()
{
    FFctPrv = ftpFctXCmlsd;
    if (!OpenListingStream())
        return;
    StartCommand(ftpXCmlsdAsync, QStringLiteral("XCMLSD ") + FHostFileName, {200, 250}, nullptr);
}

// True means the command may go ahead, not that a stream exists: with no file named, FLocalStream
// may be null.
bool TCustomFtpCli::OpenListingStream()
{
    // A caller-supplied stream, or no file named: the listing goes there or nowhere.
    if (FStreamFlag || FLocalFileName.isEmpty())
        return true;
    // The old stream is released before FLocalStream is overwritten, or its file would stay open
    // with nothing pointing to it.
    DestroyLocalStream();
    try {
        // Opening can throw; the handler turns that into a reported error and a false result, so
        // the callers need no handler of their own.
        FLocalStream = CreateLocalFileStream(FLocalFileName, lfmCreate);
    } catch (const std::exception &e) {
        HandleError(QStringLiteral("Unable to open local file ") + FLocalFileName +
                    QStringLiteral(": ") + QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void TCustomFtpCli::ReinAsync()
{
    FFctPrv = ftpFctRein;
    StartCommand(ftpReinAsync, QStringLiteral("REIN"), {220}, nullptr);
}

void TCustomFtpCli::HostAsync()
{
    // A numeric address, as the lookup gave it back, is sent in brackets.
    const bool numeric = !FHostName.isEmpty() && FHostName == FDnsResult;
    FFctPrv = ftpFctHost;
    // Refusals such as 500 and 502 are in the list as well, so a server that does not know HOST
    // does not fail the request.
    StartCommand(ftpHostAsync,
                 QStringLiteral("HOST ") +
                     (numeric ? QLatin1Char('[') + FHostName + QLatin1Char(']') : FHostName),
                 {200, 220, 421, 500, 502, 504, 530, 550}, nullptr);
}

void TCustomFtpCli::LangAsync()
{
    FFctPrv = ftpFctLang;
    StartCommand(ftpLangAsync, QStringLiteral("LANG ") + FLanguage, {200}, nullptr);
}

//---------------------------------------------------------------------------
// TLS commands (RFC 4217)

void TCustomFtpCli::SetProtLevel(QChar value)
{
    // Lower case is accepted and stored as upper case. A wrong value is reported and leaves
    // FProtLevel as it was.
    const QChar level = value.toUpper();
    if (level != QLatin1Char('P') && level != QLatin1Char('C')) {
        HandleError(QStringLiteral("ProtLevel must be P or C"));
        return;
    }
    FProtLevel = level;
}

void TCustomFtpCli::AuthAsync()
{
    if (FSslType != sslTypeAuthTls && FSslType != sslTypeAuthSsl) {
        HandleError(QStringLiteral("AUTH needs SslType sslTypeAuthTls or sslTypeAuthSsl"));
        return;
    }
    // A second AUTH would start a TLS negotiation inside the one already running.
    if (FControlSocket->TlsActive()) {
        HandleError(QStringLiteral("The control connection is protected already"));
        return;
    }
    FFctPrv = ftpFctAuth;
    // AuthReplied takes over after the reply, as the connection is not protected by sending the
    // command alone.
    StartCommand(ftpAuthAsync,
                 FSslType == sslTypeAuthSsl ? QStringLiteral("AUTH SSL")
                                            : QStringLiteral("AUTH TLS"),
                 {234, 334}, &TCustomFtpCli::AuthReplied);
}

void TCustomFtpCli::PbszAsync()
{
    FFctPrv = ftpFctPbsz;
    // RFC 4217 wants PBSZ before PROT, and the size is 0 because TLS does its own framing.
    StartCommand(ftpPbszAsync, QStringLiteral("PBSZ 0"), {200}, nullptr);
}

void TCustomFtpCli::ProtAsync()
{
    // PROT C passes this test without TLS; only P depends on a protected control connection.
    if (FProtLevel == QLatin1Char('P') && !FControlSocket->TlsActive()) {
        HandleError(QStringLiteral("PROT P needs a protected control connection (AUTH first)"));
        return;
    }
    FFctPrv = ftpFctProt;
    // Keeps the level that was sent, since SetProtLevel can change FProtLevel before the reply
    // arrives.
    FProtAsked = FProtLevel;
    StartCommand(ftpProtAsync, QStringLiteral("PROT ") + FProtLevel, {200},
                 &TCustomFtpCli::ProtReplied);
}

// Sends nothing and leaves FFctPrv untouched, so the session goes on as before the call.
void TCustomFtpCli::CccAsync()
{
    // Ending TLS inside a connection and going on in clear needs a close notice
    // that leaves the connection open, which the TLS layer does not offer.
    HandleError(QStringLiteral("CCC is not offered: the control connection stays protected"));
}
