#include "net/BandwidthThrottle.h"

#include "net/TickCount.h"

#include <algorithm>
#include <limits>

void TBandwidthThrottle::Start(int64_t bytesPerSecond, int samplingMs, uint32_t now)
{
    m_rate = std::max<int64_t>(bytesPerSecond, 0);
    const int64_t sampling = std::max(samplingMs, 10);
    // Two bytes at least, so that a slow cap's fractions of a byte are never cut off.
    m_burst = std::max<int64_t>(m_rate * sampling / 10000, 2);
    // One block to start with: the first read need not wait, and the rate over the whole
    // transfer comes out at the cap rather than a block's time below it.
    m_milliBytes = std::min(m_burst, BlockSize) * 1000;
    m_last = now;
}

void TBandwidthThrottle::Refill(uint32_t now)
{
    // A full budget stays full: a long pause needs no exact count.
    const int64_t elapsed = std::min<int64_t>(TickDiff(m_last, now), 3600 * 1000);
    m_last = now;
    m_milliBytes = std::min(m_milliBytes + m_rate * elapsed, m_burst * 1000);
}

int64_t TBandwidthThrottle::Allowed(uint32_t now)
{
    if (!Active())
        return std::numeric_limits<int64_t>::max();
    Refill(now);
    return std::max<int64_t>(m_milliBytes / 1000, 0);
}

void TBandwidthThrottle::Taken(int64_t bytes, uint32_t now)
{
    if (!Active() || bytes <= 0)
        return;
    Refill(now);
    m_milliBytes -= bytes * 1000;
}

int TBandwidthThrottle::WaitMs(uint32_t now)
{
    if (!Active())
        return 0;
    Refill(now);
    const int64_t wanted = std::min(m_burst, BlockSize) * 1000;
    if (m_milliBytes >= wanted)
        return 0;
    const int64_t missing = wanted - m_milliBytes;
    return int(std::min<int64_t>((missing + m_rate - 1) / m_rate, 3600 * 1000));
}
