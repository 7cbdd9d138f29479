#pragma once

#include "update/PackageDownload.h"

#include <QString>
#include <QStringList>

#include <functional>

class TFtpClient;

/// The update package from a list of servers (the origin and its mirrors), tried in order:
/// the first package that counts wins. A server that refuses the session for now (421:
/// busy, a connection limit) is tried again after a randomized, growing wait, so that a
/// fleet starting at once spreads itself out over the sessions the server admits; every
/// other failure takes the server out of the round. Each failure is logged by its download
/// with its one line.
class TPackageDelivery
{
public:
    struct TResult
    {
        /// The last download's result: the counted one, or the last failure.
        TPackageDownload::TResult Download;
        /// The server that delivered, as written in the setting; empty when none did.
        QString Server;
    };

    /// The wait before retry round `round` (1 for the first), with full jitter: the share
    /// `random` (in [0, 1)) of the bound, which is `firstMs` grown by `growth` each round and
    /// held at `capMs`. A wait anywhere from nothing to the bound spreads the tries of a fleet
    /// refused together far better than a wait around the bound; the small first bound lets a
    /// server whose sessions are short be taken up again at once, and the growth reaches the
    /// length of long sessions within a few refused tries.
    static int WaitMs(int round, double random, int firstMs, int capMs, double growth = 2.0);

    /// The waits of an unattended run, one of a fleet that may start at once: a first bound
    /// of a fifth of a second (a fast server frees its sessions within it), tripled each
    /// round up to four seconds (a download of a few seconds on a slow server is waited out
    /// within a few refused tries, and no wait overshoots a freed session by long).
    void UseFleetWaits()
    {
        FirstWaitMs = 200;
        WaitGrowth = 3.0;
        MaxWaitMs = 4000;
    }

    // Settings
    QStringList Servers;
    /// Seconds from the first try within which busy servers are tried again; 0: once each.
    int RetryForSeconds = 0;
    /// Rounds over the servers at most, the first included; 0: as many as RetryForSeconds allows.
    int MaxRounds = 0;
    /// The bound of the first wait, its growth each round, and the bound it is held at.
    int FirstWaitMs = 1000;
    double WaitGrowth = 2.0;
    int MaxWaitMs = 30000;
    /// Stops the delivery once true: no further try, and a wait ends at once.
    const bool *AbortFlag = nullptr;

    // Events
    /// The delivery's own lines (the waits).
    std::function<void(const QString &line)> OnLog;
    /// The download from one server, with everything but the server set by the caller.
    std::function<TPackageDownload(const QString &server)> MakeDownload;
    /// The try of one server; unset: MakeDownload(server).Run(client).
    std::function<TPackageDownload::TResult(const QString &server, TFtpClient &client)> Try;
    /// Waits `ms` milliseconds, handling events; false when the wait was stopped. Unset: an
    /// event loop that looks at AbortFlag ten times a second.
    std::function<bool(int ms)> Wait;
    /// A number in [0, 1) for the waits' random share. Unset: the system's generator.
    std::function<double()> Random;

    TResult Run(TFtpClient &client) const;

private:
    bool Aborted() const { return AbortFlag && *AbortFlag; }
    bool WaitFor(int ms) const;
};
