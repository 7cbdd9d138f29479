/*
 * Prepares clients and downloads for the updater from one set of choices. Delivery splits the
 * server setting and stores a factory, which calls Make for a server's name, so that proxy and
 * overrides are worked out per server.
 */
#include "update/ClientSetup.h"

#include "ftp/FtpCli.h"
#include "settings/ServerAddress.h"

#include <utility>

namespace ClientSetup {

void Configure(TFtpClient &client, int timeoutSeconds, std::function<void(const QString &line)> log)
{
    client.SetTimeout(timeoutSeconds);
    client.SetCodePage(0);
    client.SetDisplayFileFlag(false);
    client.SetBinary(true);
    client.SetShareMode(ftpShareExclusive);
    client.SetOptions({ftpAcceptLF});
    client.SetLanguage(QStringLiteral("EN"));
    client.SetKeepAliveSecs(KeepAliveSeconds);
    if (log)
        BindFtpLogLines(client, std::move(log));
}

TPackageDownload TDownloads::Make(const QString &server) const
{
    TPackageDownload download = TPackageDownload::FromUpdateServer(server);
    // The proxy depends on the host, so this has to follow FromUpdateServer, which supplies it.
    download.Proxy = UpdateSettings::ProxyFor(Proxy, download.Host);
    if (!CaFile.isEmpty())
        download.CaFile = CaFile;
    if (!LocalPath.isEmpty())
        download.LocalPath = LocalPath;
    download.QuitWhenDone = QuitWhenDone;
    download.Resume = Resume;
    download.RateLimit = RateLimit;
    download.Epsv = Epsv;
    // Zero is a real value here and replaces the download's own; only a negative one leaves that
    // in place.
    if (MinTransferBytes >= 0)
        download.MinTransferBytes = MinTransferBytes;
    download.AbortFlag = AbortFlag;
    download.OnLog = OnLog;
    download.OnTransferStart = OnTransferStart;
    return download;
}

TPackageDelivery Delivery(const QString &serverSetting, const TDownloads &downloads)
{
    TPackageDelivery delivery;
    delivery.Servers = ServerAddress::SplitList(serverSetting);
    delivery.AbortFlag = downloads.AbortFlag;
    delivery.OnLog = downloads.OnLog;
    // The lambda holds its own copy of `downloads`, but AbortFlag is copied as a pointer, so the
    // flag itself must outlive the delivery.
    delivery.MakeDownload = [downloads](const QString &server) { return downloads.Make(server); };
    return delivery;
}

} // namespace ClientSetup
