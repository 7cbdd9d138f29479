#include "WaitUntil.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

// Wakes the loop often enough to notice a condition that no event announces.
constexpr int kPollMs = 5;

} // namespace

bool WaitUntil(const std::function<bool()> &done, int seconds)
{
    if (done())
        return true;
    QEventLoop loop;
    QDeadlineTimer deadline(qint64(seconds) * 1000);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(kPollMs);
    loop.exec();
    return done();
}

void PumpEvents(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}
