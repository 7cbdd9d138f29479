#include "app/PayrollDownloaderForm.h"

#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "settings/MachineSettings.h"
#include "settings/UpdateSettings.h"
#include "update/ClientSetup.h"
#include "update/PackageDelivery.h"
#include "update/PackageDownload.h"
#include "update/Platform.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

void TFormPayrollUpdate::CreateFtpClient()
{
    // The settings the window gives its client before any download.
    FtpClient = new TFtpClient(this);
    FtpClient->setObjectName(QStringLiteral("FtpClient"));
    // The events go to the window's own handlers, bound below.
    ClientSetup::Configure(*FtpClient, 15);
    FtpClient->SetPort(QStringLiteral("ftp"));
    FtpClient->SetDataPortRangeStart(0);
    FtpClient->SetDataPortRangeEnd(0);
    FtpClient->SetLocalAddr(QStringLiteral("0.0.0.0"));
    FtpClient->SetLocalAddr6(QStringLiteral("::"));
    FtpClient->SetConnectionType(ftpDirect);
    FtpClient->SetProxyPort(QStringLiteral("ftp"));
    FtpClient->SetBandwidthLimit(10000);
    FtpClient->SetBandwidthSampling(1000);
    FtpClient->SetSocketFamily(sfIPv4);

    FtpClient->OnDisplay = [this](TCustomFtpCli *s, QString &m) { FtpClientDisplay(s, m); };
    FtpClient->OnDisplayFile = [this](TCustomFtpCli *s, QString &m) { FtpClientDisplayFile(s, m); };
    FtpClient->OnCommand = [this](TCustomFtpCli *s, QString &c) { FtpClientCommand(s, c); };
    FtpClient->OnError = [this](TCustomFtpCli *s, QString &m) { FtpClientError(s, m); };
    FtpClient->OnProgress64 = [this](TCustomFtpCli *s, qint64 count, bool &abort) {
        FtpClientProgress64(s, count, abort);
    };
    FtpClient->OnSessionConnected = [this](TCustomFtpCli *s, uint16_t e) {
        FtpClientSessionConnected(s, e);
    };
}

void TFormPayrollUpdate::ButtonDownloadClick()
{
    // A click while a download runs (its waits pump messages) would delete the
    // package being written and fight over the one client: it does nothing.
    if (m_downloadRunning)
        return;
    // The package and the extracted file go where no other account can take their names
    // first: one line when that place cannot be had, and nothing changes.
    if (const QString why = Platform::PrepareTempDirectory(); !why.isEmpty()) {
        Log(why);
        return;
    }
    // Another update on this machine (payroll-update, a second window): one line, and
    // nothing changes.
    if (const QString why = TakeUpdateLock(); !why.isEmpty()) {
        Log(why);
        return;
    }
    m_downloadRunning = true;
    fAborted = false;
    BeginStep();
    localfilename.clear();

    const QString packagePath = Platform::TempDirectory() + TPackageDownload().FileName;
    // A few tries of busy servers within the step; the mirrors in the setting in order.
    const UpdateSettings::TSetting server = UpdateSettings::Host();
    if (!m_serverShown) {
        m_serverShown = true;
        if (const QString problem = TMachineSettings::Read().Problem; !problem.isEmpty())
            Log(problem);
        Log(UpdateSettings::HostLine(server));
        if (const QString proxy = UpdateSettings::ProxyLine(UpdateSettings::Proxy());
            !proxy.isEmpty())
            Log(proxy);
    }
    QString rateLine;
    const qint64 rateLimit = UpdateSettings::RateLimitOf(UpdateSettings::RateLimit(), &rateLine);
    if (!m_rateShown && !rateLine.isEmpty())
        Log(rateLine);
    m_rateShown = true;
    ClientSetup::TDownloads downloads;
    downloads.Resume = true;
    downloads.RateLimit = rateLimit;
    downloads.AbortFlag = &fAborted;
    downloads.OnLog = [this](const QString &line) { Log(line); };
    downloads.OnTransferStart = [this](qint64 expected) {
        filesize = expected > 0 ? expected : 0;
        m_shownPercent = -1;
        m_shownKbytes = -1;
        m_lastCount = -1;
        m_progressShown.invalidate();
        m_pumped.invalidate();
    };
    TPackageDelivery delivery = ClientSetup::Delivery(server.Value, downloads);
    delivery.MaxRounds = 3;
    delivery.RetryForSeconds = 30;
    // An empty setting is still one server to try, whose download says why it cannot be.
    if (delivery.Servers.isEmpty())
        delivery.Servers << QString();
    filesize = 0;
    m_lastCount = -1;
    const TPackageDownload::TResult result = delivery.Run(*FtpClient).Download;
    if (result.Counted) {
        // Progress comes before each block, so the last one never moved the bar.
        if (filesize > 0)
            ProgressBar1->setValue(100);
        LabelDownload->setText(QStringLiteral("Download Complete"));
        LabelDownload->adjustSize();
        localfilename = packagePath;
        UpdateButtons(12);
        // The extraction reads the very file that was written and checked.
        ExtractPackage(packagePath, result.Package);
    } else {
        // The label keeps the last count of a download that did not complete.
        ShowProgress();
        if (result.Failure == TPackageDownload::TFailure::Aborted || fAborted) {
            // A bar left part-way looks like a download that still runs: it goes back to
            // empty, and the log says where the download stopped.
            ProgressBar1->setValue(0);
            m_shownPercent = -1;
            Log(AbortedDownloadLine(result.Received, result.Expected));
        }
    }
    m_downloadRunning = false;
    // Without a package there is nothing to replace: the next update may run.
    if (!result.Counted)
        ReleaseUpdateLockWhenIdle();
    EndStep();
}

QString TFormPayrollUpdate::AbortedDownloadLine(qint64 received, qint64 expected)
{
    const qint64 kbytes = received > 0 ? received / 1000 : 0;
    if (expected < 0)
        return QStringLiteral("Download aborted at %1 kbytes").arg(kbytes);
    return QStringLiteral("Download aborted at %1 of %2 kbytes").arg(kbytes).arg(expected / 1000);
}

void TFormPayrollUpdate::FtpClientCommand(TCustomFtpCli *, QString &cmd)
{
    Log(QStringLiteral("Command ") + MaskedCommand(cmd));
}

void TFormPayrollUpdate::FtpClientDisplay(TCustomFtpCli *, QString &msg)
{
    Log(QStringLiteral("FTP ") + msg);
}

void TFormPayrollUpdate::FtpClientDisplayFile(TCustomFtpCli *, QString &msg)
{
    Log(QStringLiteral("FTP file ") + msg);
}

void TFormPayrollUpdate::FtpClientError(TCustomFtpCli *, QString &msg)
{
    Log(QStringLiteral("FTP Error ") + msg);
}

void TFormPayrollUpdate::FtpClientSessionConnected(TCustomFtpCli *, uint16_t errCode)
{
    Log(QStringLiteral("FTP connect ") + QString::number(errCode));
}

void TFormPayrollUpdate::FtpClientProgress64(TCustomFtpCli *, qint64 count, bool &abort)
{
    // A fast download brings thousands of blocks a second: the bar, the label and the
    // message pump run by time, not per block. The client's wait handles messages between
    // its socket events as well, and again after the last block.
    m_lastCount = count;
    if (!m_progressShown.isValid() || m_progressShown.elapsed() >= LabelRedrawMs)
        ShowProgress();
    if (!m_pumped.isValid() || m_pumped.elapsed() >= ProgressPumpMs) {
        m_pumped.start();
        Platform::ProcessMessages();
    }
    // Read after the pump, so that a click on Abort handled there stops the next block.
    abort = fAborted;
}

void TFormPayrollUpdate::ShowProgress()
{
    m_progressShown.start();
    if (m_lastCount < 0)
        return;
    if (filesize > 0) {
        const int percent =
            static_cast<int>(std::lround(static_cast<double>(m_lastCount) * 100.0 / filesize));
        if (percent != m_shownPercent) {
            m_shownPercent = percent;
            // The bar would redraw at once, inside the data handler; it is drawn with the
            // label at the next message handling instead.
            ProgressBar1->setUpdatesEnabled(false);
            ProgressBar1->setValue(percent);
            ProgressBar1->setUpdatesEnabled(true);
        }
    }
    const qint64 kbytes = m_lastCount / 1000;
    if (kbytes != m_shownKbytes) {
        m_shownKbytes = kbytes;
        LabelDownload->setText(QString::number(kbytes) + QStringLiteral(" kbytes"));
        LabelDownload->adjustSize();
    }
}
