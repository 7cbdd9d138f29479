/*
 * Runs FTP work at two levels. StartCommand sends one command with its list of accepted reply
 * codes, and CheckCommandReply judges the reply, extracts any result and passes control to a
 * continuation or to request completion. Above that, StartHighLevelRequest takes a set of steps,
 * and HighLevelAsync takes one step out of the set on each pass, in the order of its table and not
 * the order in the set. Both levels share FFctPrv, FStatusCode and FRequestResult, so the outcome
 * of one step decides which steps follow. The public methods at the end differ only in the request
 * type and the set they pass.
 */
#include "ftp/FtpCli.h"

#include "ftp/FtpParse.h"

// The request engine: single commands judged against their accepted reply
// codes, and high-level requests that run their protocol functions in one
// fixed order.

void TCustomFtpCli::StartCommand(TFtpRequest rqType, const QString &cmd,
                                 std::initializer_list<uint16_t> okResponses,
                                 TFtpNextProc doneAsync)
{
    // A value with a line end would put a second command on the wire.
    if (cmd.contains(QLatin1Char('\r')) || cmd.contains(QLatin1Char('\n')) ||
        cmd.contains(QChar(0))) {
        HandleError(QStringLiteral("Command not sent: it holds a line break or a zero character"));
        return;
    }
    // These three skip both the ready and the connected check, so they can go out while another
    // command or a transfer is still running.
    if (cmd != QLatin1String("ABOR") && cmd != QLatin1String("STAT") &&
        cmd != QLatin1String("QUIT")) {
        if (!CheckReady()) {
            TriggerDisplay(QStringLiteral("Not ready for next command, Req=") +
                           FtpRequestName(rqType) + QStringLiteral(" - ") + cmd);
            return;
        }
        if (!FConnected) {
            RefuseNotConnected(QStringLiteral("FTP component not connected"));
            return;
        }
    }
    // Inside a high-level request the type set by StartHighLevelRequest must survive, so its
    // single commands do not replace it.
    if (!FHighLevelFlag)
        FRequestType = rqType;
    ++FRequestSerial;
    // One slot must stay free for the closing 0. The assertion covers debug builds; in release
    // builds the check in the loop drops surplus codes instead of writing past the array.
    Q_ASSERT(okResponses.size() >= 1 && okResponses.size() < FOkResponses.size());
    std::size_t i = 0;
    for (uint16_t code : okResponses) {
        if (i + 1 >= FOkResponses.size())
            break;
        FOkResponses[i++] = code;
    }
    // The 0 ends the list for CheckCommandReply, hiding codes left by a longer earlier list.
    // Passing {0} puts it in the first slot, which means any code below 500 is accepted.
    FOkResponses[i] = 0;
    FLastMultiResponse.clear();
    FRequestDoneFlag = false;
    // The reply handler, continuation and state are all in place before SendCommand, so a reply
    // finds them ready however soon it comes.
    FNext = &TCustomFtpCli::CheckCommandReply;
    FDoneAsync = doneAsync;
    ClearFailure();
    StateChange(ftpWaitingResponse);
    SendCommand(cmd);
}

// Handles the reply to a command sent by StartCommand. FRequestResult becomes 0 on acceptance and
// the reply code otherwise: with accepted codes 200 and 250, a 250 gives 0 and a 550 gives 550.
void TCustomFtpCli::CheckCommandReply()
{
    DisplayLastResponse();
    GetInteger(FLastResponse, 0, FStatusCode);

    bool accepted = false;
    if (FOkResponses[0] == 0) {
        accepted = FStatusCode < 500;
    } else {
        for (int code : FOkResponses) {
            if (code == 0)
                break;
            if (code == FStatusCode) {
                accepted = true;
                break;
            }
        }
    }
    if (accepted) {
        FRequestResult = 0;
    } else {
        FRequestResult = FStatusCode;
        SetErrorMessage(TFtpFailure::Reply);
    }

    // The passive reply has two forms: 227 answers PASV and 229 answers EPSV, the form used on
    // IPv6 or when FUseEpsv is set. Only the code matching the form in use is kept, so a 227 is
    // ignored while the extended form applies.
    if (FPassive) {
        const TSocketFamily family = FControlSocket->CurrentSocketFamily();
        const bool extended = family == sfIPv6 || FUseEpsv;
        if ((!extended && FStatusCode == 227) || (extended && FStatusCode == 229)) {
            StateChange(ftpPasvReady);
            FPasvResponse = FLastResponse;
        }
    }
    if (FFctPrv == ftpFctModeZ && FStatusCode == 200)
        FCurrTransMode = FTransferMode;

    // Results are extracted before the continuation or completion runs, so both can already read
    // fields such as FSizeResult.
    ParseReplyResults();

    // A continuation takes over responsibility for finishing the request, as ProtReplied does by
    // calling TriggerRequestDone itself.
    if (FDoneAsync)
        (this->*FDoneAsync)();
    else
        TriggerRequestDone(static_cast<uint16_t>(FRequestResult & 0xFFFF));
}

// Picks the value out of the last reply according to FFctPrv, the function last started. A failed
// request leaves the earlier results untouched. In each case GetInteger first steps over the reply
// code: for "213 1024" it returns position 3, and GetInt64 then reads 1024.
void TCustomFtpCli::ParseReplyResults()
{
    if (FRequestResult != 0)
        return;
    int code = 0;
    switch (FFctPrv) {
    case ftpFctSize: {
        int64_t size = 0;
        GetInt64(FLastResponse, GetInteger(FLastResponse, 0, code), size);
        FSizeResult = size;
        break;
    }
    case ftpFctCwd:
    case ftpFctMkd:
    case ftpFctPwd:
    case ftpFctCDup:
        // For a reply such as 257 "/a""b" created, FDirResult becomes /a"b. A reply with no quoted
        // text straight after the code, such as "250 OK", empties it.
        GetQuotedString(FLastResponse, GetInteger(FLastResponse, 0, code), FDirResult);
        break;
    case ftpFctMdtm: {
        // "213 YYYYMMDDhhmmss[.fff]", in UTC (RFC 3659).
        QString stamp;
        GetNextString(FLastResponse, GetInteger(FLastResponse, 0, code), stamp);
        // Only the first 14 characters count, so "20240115093000.123" loses its fraction.
        // setTimeSpec relabels the parsed clock time as UTC without shifting it; a stamp that does
        // not parse gives an invalid QDateTime.
        QDateTime time = QDateTime::fromString(stamp.left(14), QStringLiteral("yyyyMMddHHmmss"));
        time.setTimeSpec(Qt::UTC);
        FRemFileDT = time;
        break;
    }
    case ftpFctMd5: {
        // "251 <name> <digest>" or "250 <digest>"; the digest is the last word.
        const QString text = FLastResponse.mid(GetInteger(FLastResponse, 0, code)).trimmed();
        FMd5Result = text.section(QLatin1Char(' '), -1);
        break;
    }
    case ftpFctXCrc: {
        const QString text = FLastResponse.mid(GetInteger(FLastResponse, 0, code)).trimmed();
        FCrcResult = text.section(QLatin1Char(' '), -1);
        break;
    }
    default:
        break;
    }
}

// Resets the state of the previous request and runs the first step at once. A set with ftpFctOpen
// is refused while connected; sets without it work on the existing session.
void TCustomFtpCli::StartHighLevelRequest(TFtpRequest rqType, const TFtpFctSet &fcts)
{
    if (FConnected && fcts.Contains(ftpFctOpen)) {
        HandleError(QStringLiteral("FTP component already connected"));
        return;
    }
    if (!CheckReady()) {
        TriggerDisplay(QStringLiteral("Not ready for Request, Req=") + FtpRequestName(rqType));
        return;
    }
    ++FRequestSerial;
    FLastResponseSave = FLastResponse;
    FStatusCodeSave = -1;
    FRequestType = rqType;
    FRequestResult = 0;
    FFctSet = fcts;
    // With no previous function, the first pass through ParseReplyResults extracts nothing, and
    // the conditions in HighLevelStepRuns cannot match a step of an earlier request.
    FFctPrv = ftpFctNone;
    FHighLevelResult = 0;
    FHighLevelFlag = true;
    FLastResponse.clear();
    ClearFailure();
    FRestartFlag = false;
    FNextRequest = nullptr;
    HighLevelAsync();
}

// Each call starts at most one step and returns; FNextRequest points back here so the scan can
// resume once that step is done. When no step is left to run, the whole request is completed.
void TCustomFtpCli::HighLevelAsync()
{
    // Emptying the set makes the scan below find nothing, so an aborted request falls through to
    // completion with 426. The nonzero FRequestResult also keeps ParseReplyResults from reading a
    // value.
    if (FState == ftpAbort) {
        FFctSet.Clear();
        FHighLevelResult = 426;
        FRequestResult = 426;
        SetFailure(TFtpFailure::Aborted, QStringLiteral("426 Operation aborted."));
    }
    FNextRequest = &TCustomFtpCli::HighLevelAsync;
    ParseReplyResults();

    // The step table in the order it is scanned; the rows with a condition or an
    // extra action are handled in the switch below.
    struct Step
    {
        TFtpFct fct;
        TFtpNextProc routine;
    };
    // Row order is protocol order. ControlSocketTlsDone adds PBSZ and PROT while AUTH is
    // finishing, and their rows after AUTH but before USER make them run ahead of the login. QUIT
    // stands before the MLSD rows, so a set holding both would quit first; the MLSD requests below
    // have no quit step.
    static const Step steps[] = {
        {ftpFctOpen, &TCustomFtpCli::OpenAsync},
        {ftpFctHost, &TCustomFtpCli::HostAsync},
        {ftpFctAuth, &TCustomFtpCli::AuthAsync},
        {ftpFctPbsz, &TCustomFtpCli::PbszAsync},
        {ftpFctProt, &TCustomFtpCli::ProtAsync},
        {ftpFctCcc, &TCustomFtpCli::CccAsync},
        {ftpFctUser, &TCustomFtpCli::UserAsync},
        {ftpFctPass, &TCustomFtpCli::PassAsync},
        {ftpFctAcct, &TCustomFtpCli::AcctAsync},
        {ftpFctCwd, &TCustomFtpCli::CwdAsync},
        {ftpFctFeat, &TCustomFtpCli::FeatAsync},
        {ftpFctCDup, &TCustomFtpCli::CDupAsync},
        {ftpFctTypeSet, &TCustomFtpCli::TypeSetAsync},
        {ftpFctPort, &TCustomFtpCli::PortAsync},
        {ftpFctRest, &TCustomFtpCli::RestAsync},
        {ftpFctGet, &TCustomFtpCli::ExecGetAsync},
        {ftpFctPut, &TCustomFtpCli::ExecPutAsync},
        {ftpFctAppend, &TCustomFtpCli::ExecAppendAsync},
        {ftpFctDir, &TCustomFtpCli::ExecDirAsync},
        {ftpFctLs, &TCustomFtpCli::ExecLsAsync},
        {ftpFctSyst, &TCustomFtpCli::SystAsync},
        {ftpFctMkd, &TCustomFtpCli::MkdAsync},
        {ftpFctRmd, &TCustomFtpCli::RmdAsync},
        {ftpFctRenFrom, &TCustomFtpCli::RenFromAsync},
        {ftpFctRenTo, &TCustomFtpCli::RenToAsync},
        {ftpFctSize, &TCustomFtpCli::SizeAsync},
        {ftpFctDele, &TCustomFtpCli::DeleAsync},
        {ftpFctPwd, &TCustomFtpCli::PwdAsync},
        {ftpFctAbortXfer, &TCustomFtpCli::AbortXferAsync},
        {ftpFctQuote, &TCustomFtpCli::QuoteAsync},
        {ftpFctQuit, &TCustomFtpCli::QuitAsync},
        {ftpFctMlsd, &TCustomFtpCli::ExecMlsdAsync},
        {ftpFctModeZ, &TCustomFtpCli::ModeZAsync},
        {ftpFctOpts, &TCustomFtpCli::OptsAsync},
        {ftpFctSiteDmlsd, &TCustomFtpCli::ExecSiteDmlsdAsync},
        {ftpFctXDmlsd, &TCustomFtpCli::ExecXDmlsdAsync},
        {ftpFctClnt, &TCustomFtpCli::ClntAsync},
    };

    for (const Step &step : steps) {
        if (!FFctSet.Contains(step.fct))
            continue;
        // This must come before FFctPrv is overwritten, because the conditions look at the step
        // that ran before.
        if (!HighLevelStepRuns(step.fct))
            continue;
        FFctPrv = step.fct;
        // Removed before its routine runs, so a later pass cannot start the same step twice.
        FFctSet.Exclude(step.fct);
        (this->*step.routine)();
        return;
    }

    // Discards steps that were passed over, such as an AUTH nobody asked for. Clearing
    // FNextRequest before completion ends the chain, and the result reported is that of the whole
    // request, not of the last step.
    FFctSet.Clear();
    FNextRequest = nullptr;
    FRequestDoneFlag = false;
    TriggerRequestDone(static_cast<uint16_t>(FHighLevelResult & 0xFFFF));
}

// Decides whether a step still in the set runs now, from the previous step and its reply code.
// After USER, a 331 leads to PASS; a 230 drops PASS, and ACCT goes too because PASS was not the
// previous step.
bool TCustomFtpCli::HighLevelStepRuns(TFtpFct fct)
{
    switch (fct) {
    case ftpFctAuth:
        // Passed over and left in the set unless an SSL type asks for it.
        return FSslType == sslTypeAuthTls || FSslType == sslTypeAuthSsl;
    case ftpFctPass:
        return RunsOrDrops(fct, FFctPrv == ftpFctUser && FStatusCode == 331);
    case ftpFctAcct:
        return RunsOrDrops(fct, FFctPrv == ftpFctPass && FStatusCode == 332);
    case ftpFctCwd:
        return RunsOrDrops(fct, !FHostDirName.isEmpty());
    case ftpFctGet:
        // The resume offset holds only if REST came directly before and was answered 350.
        // Otherwise the download starts at 0, which also clears an offset left over from an
        // earlier request.
        if (!(FFctPrv == ftpFctRest && FStatusCode == 350 && FResumeAt >= 0))
            FResumeAt = 0;
        return true;
    case ftpFctQuit:
        // The QUIT reply will overwrite the last response and status, so those of the real work
        // are saved first.
        FLastResponseSave = FLastResponse;
        FStatusCodeSave = FStatusCode;
        return true;
    default:
        return true;
    }
}

bool TCustomFtpCli::RunsOrDrops(TFtpFct fct, bool runs)
{
    // A step whose condition does not hold leaves the set.
    if (!runs)
        FFctSet.Exclude(fct);
    return runs;
}

//---------------------------------------------------------------------------
// Public high-level requests

void TCustomFtpCli::ConnectAsync()
{
    StartHighLevelRequest(ftpConnectAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct});
}

void TCustomFtpCli::ConnectHostAsync()
{
    StartHighLevelRequest(ftpConnectHostAsync,
                          {ftpFctOpen, ftpFctHost, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct});
}

void TCustomFtpCli::ConnectFeatAsync()
{
    StartHighLevelRequest(ftpConnectFeatAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctFeat});
}

void TCustomFtpCli::ConnectFeatHostAsync()
{
    StartHighLevelRequest(ftpConnectFeatHostAsync, {ftpFctOpen, ftpFctHost, ftpFctAuth, ftpFctUser,
                                                    ftpFctPass, ftpFctAcct, ftpFctFeat});
}

void TCustomFtpCli::ReceiveAsync()
{
    StartHighLevelRequest(ftpReceiveAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctTypeSet, ftpFctPort, ftpFctGet, ftpFctQuit});
}

// The set has no open or login step, so this needs a session that is already connected and logged
// in. ReceiveAsync is the counterpart that covers a whole session.
void TCustomFtpCli::GetAsync()
{
    StartHighLevelRequest(ftpGetAsync, {ftpFctPort, ftpFctGet});
}

// The table puts the port step ahead of REST, so REST directly precedes the retrieval, as the
// offset check for ftpFctGet requires.
void TCustomFtpCli::RestGetAsync()
{
    StartHighLevelRequest(ftpRestGetAsync, {ftpFctPort, ftpFctRest, ftpFctGet});
}

void TCustomFtpCli::RestartGetAsync()
{
    StartHighLevelRequest(ftpRestartGetAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctTypeSet, ftpFctPort, ftpFctRest, ftpFctGet, ftpFctQuit});
}

// FSizeResult is filled from the SIZE reply before the quit step starts, and the QUIT reply does
// not change it.
void TCustomFtpCli::FileSizeAsync()
{
    StartHighLevelRequest(ftpSizeAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct,
                                         ftpFctCwd, ftpFctSize, ftpFctQuit});
}

void TCustomFtpCli::PutAsync()
{
    StartHighLevelRequest(ftpPutAsync, {ftpFctPort, ftpFctPut});
}

void TCustomFtpCli::RestPutAsync()
{
    StartHighLevelRequest(ftpRestPutAsync, {ftpFctPort, ftpFctRest, ftpFctPut});
}

void TCustomFtpCli::RestartPutAsync()
{
    StartHighLevelRequest(ftpRestartPutAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctTypeSet, ftpFctPort, ftpFctRest, ftpFctPut, ftpFctQuit});
}

void TCustomFtpCli::TransmitAsync()
{
    StartHighLevelRequest(ftpTransmitAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctTypeSet, ftpFctPort, ftpFctPut, ftpFctQuit});
}

void TCustomFtpCli::AppendAsync()
{
    StartHighLevelRequest(ftpAppendAsync, {ftpFctPort, ftpFctAppend});
}

void TCustomFtpCli::AppendFileAsync()
{
    StartHighLevelRequest(ftpTransmitAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctTypeSet, ftpFctPort, ftpFctAppend, ftpFctQuit});
}

void TCustomFtpCli::DirAsync()
{
    StartHighLevelRequest(ftpDirAsync, {ftpFctPort, ftpFctDir});
}

void TCustomFtpCli::DirectoryAsync()
{
    StartHighLevelRequest(ftpDirectoryAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctPort, ftpFctDir, ftpFctQuit});
}

void TCustomFtpCli::LsAsync()
{
    StartHighLevelRequest(ftpLsAsync, {ftpFctPort, ftpFctLs});
}

void TCustomFtpCli::ListAsync()
{
    StartHighLevelRequest(ftpListAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct,
                                         ftpFctCwd, ftpFctPort, ftpFctLs, ftpFctQuit});
}

void TCustomFtpCli::SystemAsync()
{
    StartHighLevelRequest(ftpSystemAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass,
                                           ftpFctAcct, ftpFctSyst, ftpFctQuit});
}

// No login takes place. After a successful handshake PBSZ and PROT join the set and run before
// QUIT; if FSslType asks for no TLS, AUTH is passed over and the session goes from open straight
// to quit.
void TCustomFtpCli::AuthenticateSslAsync()
{
    StartHighLevelRequest(ftpAuthAsync, {ftpFctOpen, ftpFctAuth, ftpFctQuit});
}

void TCustomFtpCli::MkdirAsync()
{
    StartHighLevelRequest(ftpMkdirAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass,
                                          ftpFctAcct, ftpFctCwd, ftpFctMkd, ftpFctQuit});
}

void TCustomFtpCli::RmdirAsync()
{
    StartHighLevelRequest(ftpRmdirAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass,
                                          ftpFctAcct, ftpFctCwd, ftpFctRmd, ftpFctQuit});
}

void TCustomFtpCli::DeleteAsync()
{
    StartHighLevelRequest(ftpDeleteAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass,
                                           ftpFctAcct, ftpFctCwd, ftpFctDele, ftpFctQuit});
}

void TCustomFtpCli::DoQuoteAsync()
{
    StartHighLevelRequest(ftpDoQuoteAsync, {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass,
                                            ftpFctAcct, ftpFctCwd, ftpFctQuote, ftpFctQuit});
}

// The rows for the two rename steps are adjacent in the table, so no other step can come between
// naming the old file and naming the new one.
void TCustomFtpCli::RenameAsync()
{
    StartHighLevelRequest(ftpRenameAsync,
                          {ftpFctOpen, ftpFctAuth, ftpFctUser, ftpFctPass, ftpFctAcct, ftpFctCwd,
                           ftpFctRenFrom, ftpFctRenTo, ftpFctQuit});
}

void TCustomFtpCli::RenAsync()
{
    StartHighLevelRequest(ftpRenAsync, {ftpFctRenFrom, ftpFctRenTo});
}

void TCustomFtpCli::MlsdAsync()
{
    StartHighLevelRequest(ftpMlsdAsync, {ftpFctPort, ftpFctMlsd});
}

void TCustomFtpCli::SiteDmlsdAsync()
{
    StartHighLevelRequest(ftpSiteDmlsdAsync, {ftpFctPort, ftpFctSiteDmlsd});
}

void TCustomFtpCli::XDmlsdAsync()
{
    StartHighLevelRequest(ftpXDmlsdAsync, {ftpFctPort, ftpFctXDmlsd});
}
