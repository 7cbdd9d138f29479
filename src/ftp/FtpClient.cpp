#include "ftp/FtpCli.h"

#include "net/TickCount.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

TFtpClient::TFtpClient(QObject *parent) : TCustomFtpCli(parent) {}

bool TFtpClient::RunBlocking(TFtpNextProc proc)
{
    try {
        const quint64 started = FRequestSerial;
        FEndedBeforeCall = FRequestsEnded;
        (this->*proc)();
        if (FRequestSerial == started && proc != &TCustomFtpCli::AbortAsync) {
            // Refused before a request started: never wait for someone
            // else's request. Only on an open session at rest ("already
            // connected") does the previous request's result stand.
            return FState == ftpReady && FConnected && FRequestResult == 0;
        }
        return WaitForRequestEnd();
    } catch (...) {
        return false;
    }
}

bool TFtpClient::WaitForRequestEnd()
{
    FTimeStop = GetTickCount() + static_cast<uint32_t>(FTimeout) * 1000u;
    // Wakes the wait at least once a second while events are scarce.
    QTimer wakeUp;
    wakeUp.start(1000);
    FRateSamples.clear();
    qint64 slowBytes = 0;
    int slowSeconds = 0;
    bool tooSlow = false;
    for (;;) {
        // Ended also when a close of the idle session came in the same pump as the end.
        if (FState == ftpReady || FRequestsEnded != FEndedBeforeCall)
            return FRequestResult == 0;
        if (FTerminated)
            break;
        // Signed distance to the deadline, so the counter's wrap changes nothing.
        if (FTimeout > 0 && static_cast<int32_t>(GetTickCount() - FTimeStop) > 0)
            break;
        if (TransferTooSlow(slowBytes, slowSeconds)) {
            tooSlow = true;
            break;
        }
        if (FOptions.Contains(ftpWaitUsingSleep))
            QThread::yieldCurrentThread();
        else if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
            dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        MessagePump();
    }
    // A transfer this client had given up itself (more data than announced, a local
    // write failure) failed for that reason; the server's missing final reply only
    // decided when the wait ended.
    const QString givenUp = FTransferOpen ? FTransferFailure : QString();
    const TFtpFailure givenUpKind = FTransferFailureKind;
    AbortAsync();
    if (!givenUp.isEmpty()) {
        FLastResponse = givenUp;
        SetFailure(givenUpKind, givenUp);
        FStatusCode = 550;
        FRequestResult = 550;
        return false;
    }
    if (tooSlow)
        SetFailure(TFtpFailure::TooSlow, QStringLiteral("426 Too slow - %1 bytes in the last %2 "
                                                        "seconds")
                                             .arg(slowBytes)
                                             .arg(slowSeconds));
    else
        SetFailure(TFtpFailure::TimedOut, QStringLiteral("426 Timeout"));
    FStatusCode = 426;
    return false;
}

bool TFtpClient::TransferTooSlow(qint64 &bytes, int &seconds)
{
    if (FMinTransferBytes <= 0 || FTimeout <= 0 || !FTransferOpen) {
        FRateSamples.clear();
        return false;
    }
    if (FRateTransfer != FTransferSerial) {
        FRateSamples.clear();
        FRateTransfer = FTransferSerial;
    }
    // A sample every quarter second at most: a trickle wakes the wait for every byte.
    constexpr int32_t SampleSpacingMs = 250;
    const uint32_t now = GetTickCount();
    if (FRateSamples.empty() ||
        static_cast<int32_t>(now - FRateSamples.back().tick) >= SampleSpacingMs)
        FRateSamples.push_back({now, FByteCount});
    // The oldest sample kept is the newest one at least a whole window old.
    const int32_t window = FTimeout * 1000;
    while (FRateSamples.size() >= 2 && static_cast<int32_t>(now - FRateSamples[1].tick) >= window)
        FRateSamples.pop_front();
    const int32_t span = static_cast<int32_t>(now - FRateSamples.front().tick);
    if (span < window)
        return false;
    bytes = FByteCount - FRateSamples.front().count;
    seconds = span / 1000;
    return bytes < FMinTransferBytes;
}

void TFtpClient::MessagePump()
{
    if (OnMessagePump) {
        OnMessagePump(this);
        return;
    }
    QCoreApplication::processEvents();
}

bool TFtpClient::Progress()
{
    const bool result = TCustomFtpCli::Progress();
    if (FTimeout > 0)
        FTimeStop = GetTickCount() + static_cast<uint32_t>(FTimeout) * 1000u;
    return result;
}

bool TFtpClient::TypeBinary()
{
    SetBinary(true);
    return RunBlocking(&TCustomFtpCli::TypeSetAsync);
}

bool TFtpClient::TypeAscii()
{
    SetBinary(false);
    return RunBlocking(&TCustomFtpCli::TypeSetAsync);
}

bool TFtpClient::acct()
{
    return RunBlocking(&TCustomFtpCli::AcctAsync);
}

// Every other blocking call runs the asynchronous routine of the same name.
#define PAYROLL_BLOCKING(Name)                                                                     \
    bool TFtpClient::Name()                                                                        \
    {                                                                                              \
        return RunBlocking(&TCustomFtpCli::Name##Async);                                           \
    }

PAYROLL_BLOCKING(Open)
PAYROLL_BLOCKING(User)
PAYROLL_BLOCKING(Pass)
PAYROLL_BLOCKING(Connect)
PAYROLL_BLOCKING(Cwd)
PAYROLL_BLOCKING(Pwd)
PAYROLL_BLOCKING(CDup)
PAYROLL_BLOCKING(TypeSet)
PAYROLL_BLOCKING(Get)
PAYROLL_BLOCKING(Put)
PAYROLL_BLOCKING(RestPut)
PAYROLL_BLOCKING(RestartPut)
PAYROLL_BLOCKING(Quit)
PAYROLL_BLOCKING(Abort)
PAYROLL_BLOCKING(Receive)
PAYROLL_BLOCKING(Transmit)
PAYROLL_BLOCKING(Append)
PAYROLL_BLOCKING(AppendFile)
PAYROLL_BLOCKING(Dir)
PAYROLL_BLOCKING(Directory)
PAYROLL_BLOCKING(Ls)
PAYROLL_BLOCKING(List)
PAYROLL_BLOCKING(Mkd)
PAYROLL_BLOCKING(Mkdir)
PAYROLL_BLOCKING(Ren)
PAYROLL_BLOCKING(Rename)
PAYROLL_BLOCKING(Dele)
PAYROLL_BLOCKING(Delete)
PAYROLL_BLOCKING(Rmd)
PAYROLL_BLOCKING(Rmdir)
PAYROLL_BLOCKING(Syst)
PAYROLL_BLOCKING(System)
PAYROLL_BLOCKING(Auth)
PAYROLL_BLOCKING(Ccc)
PAYROLL_BLOCKING(Prot)
PAYROLL_BLOCKING(Pbsz)
PAYROLL_BLOCKING(AuthenticateSsl)
PAYROLL_BLOCKING(Size)
PAYROLL_BLOCKING(FileSize)
PAYROLL_BLOCKING(AbortXfer)
PAYROLL_BLOCKING(Quote)
PAYROLL_BLOCKING(DoQuote)
PAYROLL_BLOCKING(RestGet)
PAYROLL_BLOCKING(RestartGet)
PAYROLL_BLOCKING(Mlsd)
PAYROLL_BLOCKING(Mlst)
PAYROLL_BLOCKING(Feat)
PAYROLL_BLOCKING(Mdtm)
PAYROLL_BLOCKING(Mdtmyy)
PAYROLL_BLOCKING(Mfmt)
PAYROLL_BLOCKING(Md5)
PAYROLL_BLOCKING(XMd5)
PAYROLL_BLOCKING(ModeZ)
PAYROLL_BLOCKING(Opts)
PAYROLL_BLOCKING(XCrc)
PAYROLL_BLOCKING(Clnt)
PAYROLL_BLOCKING(Allo)
PAYROLL_BLOCKING(Comb)
PAYROLL_BLOCKING(SitePaswd)
PAYROLL_BLOCKING(SiteExec)
PAYROLL_BLOCKING(SiteIndex)
PAYROLL_BLOCKING(SiteZone)
PAYROLL_BLOCKING(SiteMsg)
PAYROLL_BLOCKING(SiteCmlsd)
PAYROLL_BLOCKING(SiteDmlsd)
PAYROLL_BLOCKING(ConnectHost)
PAYROLL_BLOCKING(Rein)
PAYROLL_BLOCKING(Host)
PAYROLL_BLOCKING(Lang)
PAYROLL_BLOCKING(XCmlsd)
PAYROLL_BLOCKING(XDmlsd)
PAYROLL_BLOCKING(ConnectFeat)
PAYROLL_BLOCKING(ConnectFeatHost)

#undef PAYROLL_BLOCKING
