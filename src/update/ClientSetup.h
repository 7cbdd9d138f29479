#pragma once

#include "update/PackageDelivery.h"
#include "update/PackageDownload.h"

#include "settings/UpdateSettings.h"

#include <QString>

#include <functional>

class TFtpClient;

/// What the window and the tools share in setting up their update downloads: the client's
/// settings (ftpget's too) and the delivery whose downloads each server gets.
namespace ClientSetup {

/// Idle seconds before the control connection's keep-alive probes (then every 15 s).
inline constexpr int KeepAliveSeconds = 60;

/// Gives `client` the settings of the updater's downloads: `timeoutSeconds` without progress,
/// the system's code page, no display of the server's files, binary type, the local file
/// opened for this client alone, bare LF accepted at the end of a reply, English replies, and
/// TCP keep-alive on the control connection after KeepAliveSeconds without traffic (so that a
/// firewall or NAT router keeps it through a long transfer).
/// With `log`, the client's command, display, error and connect events go to it as the
/// activity log shows them (BindFtpLogLines); without, the caller binds them.
void Configure(TFtpClient &client, int timeoutSeconds,
               std::function<void(const QString &line)> log = {});

/// The download each server of a delivery gets: TPackageDownload::FromUpdateServer's, with
/// what the caller changes.
struct TDownloads
{
    /// Where the package goes; empty: FromUpdateServer's place in the temporary directory.
    QString LocalPath;
    /// The proxy setting and its source (UpdateSettings::Proxy); each server gets it unless
    /// no_proxy names that server (UpdateSettings::ProxyFor).
    UpdateSettings::TSetting Proxy = UpdateSettings::Proxy();
    /// Certificate authorities for TLS; empty: FromUpdateServer's (Platform::UpdateCaFile).
    QString CaFile;
    bool Resume = false;
    bool QuitWhenDone = false;
    /// The download's RateLimit (bytes per second, 0: none) and Epsv.
    qint64 RateLimit = 0;
    bool Epsv = false;
    /// The download's MinTransferBytes; negative: the download's own.
    qint64 MinTransferBytes = -1;
    const bool *AbortFlag = nullptr;
    std::function<void(const QString &line)> OnLog;
    std::function<void(qint64 expected)> OnTransferStart;

    /// The download from `server`, as FromUpdateServer reads it.
    TPackageDownload Make(const QString &server) const;
};

/// The delivery over the servers of `serverSetting` (ServerAddress::SplitList), stopped by
/// the downloads' AbortFlag, its own lines to their OnLog, each server's download made by
/// `downloads`. Rounds and retries are the caller's.
TPackageDelivery Delivery(const QString &serverSetting, const TDownloads &downloads);

} // namespace ClientSetup
