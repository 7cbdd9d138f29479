/*
 * Tries the servers in order until a download counts, and goes back in later rounds only to those
 * that said to try later. Between rounds WaitMs picks a random pause under a growing bound, and
 * WaitFor spends it while watching for an abort. The round limit and the retry time end the loop.
 */
#include "update/PackageDelivery.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>

// The bound grows from firstMs by the growth factor each round up to capMs, and `random` takes a
// share of it. With 1000, 5000 and growth 2, round 3 has the bound 4000, and 0.5 gives 2000.
int TPackageDelivery::WaitMs(int round, double random, int firstMs, int capMs, double growth)
{
    const double cap = std::max(capMs, 1);
    double bound = std::min<double>(std::max(firstMs, 1), cap);
    for (int i = 1; i < round && bound < cap; ++i)
        bound = std::min(bound * std::max(growth, 1.0), cap);
    return int(std::floor(bound * std::clamp(random, 0.0, 1.0)));
}

TPackageDelivery::TResult TPackageDelivery::Run(TFtpClient &client) const
{
    TResult result;
    result.Download.Failure = TPackageDownload::TFailure::Other;
    result.Download.Reason = QStringLiteral("Download failed: no update server is set");
    QElapsedTimer started;
    started.start();
    // The waits count even when Wait returns early (as a test's does): the bound holds.
    qint64 waited = 0;
    QStringList round = Servers;
    for (int rounds = 1; !round.isEmpty(); ++rounds) {
        QStringList busy;
        for (const QString &server : round) {
            result.Download = Try ? Try(server, client) : MakeDownload(server).Run(client);
            if (result.Download.Counted) {
                result.Server = server;
                return result;
            }
            if (result.Download.Failure == TPackageDownload::TFailure::Aborted || Aborted())
                return result;
            if (result.Download.TryLater)
                busy << server;
        }
        if (busy.isEmpty() || (MaxRounds > 0 && rounds >= MaxRounds))
            break;
        const double random = Random ? Random() : QRandomGenerator::global()->generateDouble();
        const int wait = WaitMs(rounds, random, FirstWaitMs, MaxWaitMs, WaitGrowth);
        // The coming pause is counted in: with 50 seconds gone, a pause of 15 ends a limit of 60.
        if (std::max(started.elapsed(), waited) + wait > qint64(RetryForSeconds) * 1000)
            break;
        if (OnLog)
            OnLog(QStringLiteral("%1 busy: trying again in %2 seconds")
                      .arg(busy.join(QStringLiteral(", ")))
                      .arg(double(wait) / 1000.0, 0, 'f', 2));
        if (!WaitFor(wait)) {
            result.Download.Failure = TPackageDownload::TFailure::Aborted;
            result.Download.Reason.clear();
            return result;
        }
        waited += wait;
        round = busy;
    }
    return result;
}

bool TPackageDelivery::WaitFor(int ms) const
{
    if (Wait)
        return Wait(ms);
    QElapsedTimer waited;
    waited.start();
    while (!Aborted()) {
        const qint64 left = ms - waited.elapsed();
        if (left <= 0)
            return true;
        QEventLoop loop;
        // Waits in slices of at most 100 ms, so that Aborted is asked again soon while events are
        // still handled.
        QTimer::singleShot(int(std::min<qint64>(left, 100)), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}
