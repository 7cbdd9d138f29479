#include "app/PayrollDownloaderForm.h"

#include "app/Platform.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

namespace {

const QString ReleaseDirectory = QStringLiteral("/Pub/windows/Release/autoupdate/");
const QString PackageName = QStringLiteral("zpayroll.exe");

} // namespace

void TFormPayrollUpdate::CreateFtpClient()
{
    // The settings the window gives its client before any download.
    FtpClient = new TFtpClient(this);
    FtpClient->setObjectName(QStringLiteral("FtpClient"));
    FtpClient->SetTimeout(15);
    FtpClient->SetPort(QStringLiteral("ftp"));
    FtpClient->SetCodePage(0);
    FtpClient->SetDataPortRangeStart(0);
    FtpClient->SetDataPortRangeEnd(0);
    FtpClient->SetLocalAddr(QStringLiteral("0.0.0.0"));
    FtpClient->SetLocalAddr6(QStringLiteral("::"));
    FtpClient->SetDisplayFileFlag(false);
    FtpClient->SetBinary(true);
    FtpClient->SetShareMode(ftpShareExclusive);
    FtpClient->SetOptions({ftpAcceptLF});
    FtpClient->SetConnectionType(ftpDirect);
    FtpClient->SetProxyPort(QStringLiteral("ftp"));
    FtpClient->SetLanguage(QStringLiteral("EN"));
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
    m_downloadRunning = true;
    fAborted = false;
    BeginStep();
    localfilename.clear();

    const QString packagePath = Platform::TempDirectory() + PackageName;
    if (QFile::exists(packagePath))
        QFile::remove(packagePath);

    const QString server = Platform::UpdateHost();
    const Platform::HostAndPort target = Platform::SplitHostAndPort(server);
    FtpClient->SetHostName(target.host);
    FtpClient->SetPort(target.port);
    if (target.ipv6)
        FtpClient->SetSocketFamily(sfIPv6);
    FtpClient->SetUserName(QStringLiteral("anonymous"));
    FtpClient->SetPassWord(Platform::AccountName());
    FtpClient->SetPassive(true);
    FtpClient->SetConnectionType(ftpDirect);

    Log(QStringLiteral("Connecting to ") + target.host);
    bool counted = false;
    // After an abort (which also ends the client's request) nothing more is sent.
    if (FtpClient->Connect() && !fAborted) {
        Log(QStringLiteral("Connected ") + FtpClient->HostName());
        FtpClient->SetHostDirName(ReleaseDirectory);
        FtpClient->Cwd();
        FtpClient->SetMultiThreaded(false);
        FtpClient->SetBinary(true);
        if (!fAborted)
            FtpClient->TypeSet();
        FtpClient->SetHostFileName(PackageName);
        FtpClient->SetLocalFileName(packagePath);
        filesize = 0;
        // "213 0" is a size too: only a refused SIZE leaves it unknown.
        bool sizeKnown = false;
        if (!fAborted && FtpClient->Size()) {
            filesize = FtpClient->SizeResult();
            sizeKnown = true;
        }
        FtpClient->SetExpectedSize(sizeKnown ? filesize : -1);
        m_shownPercent = -1;
        m_shownKbytes = -1;
        m_lastKbytes = -1;
        m_labelShown.invalidate();
        if (!fAborted && FtpClient->Get() && !fAborted) {
            const qint64 received = FtpClient->ByteCount() + FtpClient->ResumeAt();
            const QFileInfo package(packagePath);
            const qint64 onDisk = package.exists() ? package.size() : -1;
            if (sizeKnown && received != filesize) {
                // The server announced another size: the package is incomplete.
                Log(QStringLiteral("Download incomplete: %1 of %2 bytes received, %3 not used")
                        .arg(received)
                        .arg(filesize)
                        .arg(packagePath));
            } else if (onDisk != received) {
                Log(QStringLiteral("Download incomplete: %1 holds %2 of the %3 bytes received, "
                                   "not used")
                        .arg(packagePath)
                        .arg(onDisk)
                        .arg(received));
            } else {
                counted = true;
                // Progress comes before each block, so the last one never moved the bar.
                if (filesize > 0)
                    ProgressBar1->setValue(100);
                Log(packagePath + QStringLiteral(" downloaded"));
                LabelDownload->setText(QStringLiteral("Download Complete"));
                LabelDownload->adjustSize();
                localfilename = packagePath;
                UpdateButtons(12);
                ButtonExtract->click();
            }
        }
    }
    // A session left open after a failure would refuse every later download
    // ("already connected" with the failed result); drop it so the next click
    // connects afresh. A completed download keeps its session.
    if (!counted && FtpClient->Connected())
        FtpClient->AbortAsync();
    // The label keeps the last count of a download that did not complete.
    if (!counted && m_lastKbytes >= 0 && m_lastKbytes != m_shownKbytes)
        ShowDownloadedKbytes();
    m_downloadRunning = false;
    EndStep();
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
    abort = fAborted;
    // The bar and the label are redrawn only when what they show changes: a
    // fast download brings thousands of blocks a second.
    if (filesize > 0) {
        const int percent =
            static_cast<int>(std::lround(static_cast<double>(count) * 100.0 / filesize));
        if (percent != m_shownPercent) {
            m_shownPercent = percent;
            ProgressBar1->setValue(percent);
        }
    }
    m_lastKbytes = count / 1000;
    if (m_lastKbytes != m_shownKbytes &&
        (!m_labelShown.isValid() || m_labelShown.elapsed() >= LabelRedrawMs))
        ShowDownloadedKbytes();
    Platform::ProcessMessages();
}

void TFormPayrollUpdate::ShowDownloadedKbytes()
{
    m_shownKbytes = m_lastKbytes;
    m_labelShown.start();
    LabelDownload->setText(QString::number(m_lastKbytes) + QStringLiteral(" kbytes"));
    LabelDownload->adjustSize();
}
