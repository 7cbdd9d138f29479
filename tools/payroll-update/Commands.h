#pragma once

#include <functional>

#include "settings/UpdateSettings.h"

#include <QString>
#include <QStringList>

class TConsole;
class TFtpClient;
struct TSummary;

/// What the command line asked for.
struct TRunOptions
{
    /// The update server, "host", "host:port" or "[v6]:port", ftpes://… for TLS; several
    /// comma-separated, in the order they are tried; and where that setting came from.
    UpdateSettings::TSetting Server;
    /// The proxy setting and where it came from (UpdateSettings::Proxy).
    UpdateSettings::TSetting Proxy = UpdateSettings::Proxy();
    QString CaFile; ///< certificate authorities for TLS; empty: PAYROLL_UPDATE_CA or the system's
    QStringList Drives; ///< where the search starts, each staying on its own mount
    /// Directories the search leaves out, below every drive (absolute paths).
    QStringList Excluded;
    bool DryRun = false;
    /// Only find out whether an update is available: nothing is downloaded but the
    /// package's size, modification time and signature, and nothing changes.
    bool Check = false;
    /// Backups of each copy kept after a successful replace, the newest; 0: all.
    int Keep = 0;
    int Timeout = 15; ///< seconds without progress before the download gives up
    /// Bytes the package's transfer must bring within every Timeout seconds.
    qint64 MinRate = 1024;
    /// The cap on the download's rate, as given (ParseRate's form), and where it came from.
    UpdateSettings::TSetting RateLimit;
    /// Passive mode asks with EPSV on IPv4 too.
    bool Epsv = false;
    /// Seconds within which servers that said "try later" are tried again.
    int RetryFor = 300;
    /// Seconds to wait for another update that holds the machine's lock; 0: give up at once.
    int WaitLock = 0;
};

/// An interrupt asked the run to stop; a running download is aborted through Client.
struct TStopRequest
{
    bool Requested = false;
    TFtpClient *Client = nullptr;
    /// Asked during a copy: true once a second interrupt came, which gives the copy up (the
    /// installed file stays as it was).
    std::function<bool()> GiveUpCopy;
};

/// Downloads and extracts the package, searches the drives and replaces every copy found
/// (or, in a dry run, lists what it would replace). Fills `summary`.
void RunUpdate(const TRunOptions &options, TConsole &console, TSummary &summary,
               TStopRequest &stop);

/// Finds out whether every copy on the drives holds the package on the server, without
/// downloading it or changing anything. Fills `summary`.
void RunCheck(const TRunOptions &options, TConsole &console, TSummary &summary, TStopRequest &stop);

/// Searches the drives and puts back, for every copy found, its newest backup (or, in a dry
/// run, lists what it would put back). Fills `summary`.
void RunRestore(const TRunOptions &options, TConsole &console, TSummary &summary,
                TStopRequest &stop);
