#pragma once

#include <cstdint>

/// The arithmetic of a receive rate cap: a budget of bytes that grows at the cap's rate and
/// holds at most a tenth of the sampling period's worth, so that over any stretch of time
/// the bytes taken stay within the rate by that much. Times are the 32-bit millisecond
/// ticks of GetTickCount, passed in so that the arithmetic can be checked without a clock.
class TBandwidthThrottle
{
public:
    /// Starts a cap of `bytesPerSecond` (0 or less: none) with `samplingMs` (values below
    /// 10 are taken as 10) at tick `now`, with one block's budget (or the whole budget when
    /// that is smaller).
    void Start(int64_t bytesPerSecond, int samplingMs, uint32_t now);
    bool Active() const { return m_rate > 0; }
    int64_t Rate() const { return m_rate; }
    /// The most the budget holds.
    int64_t Burst() const { return m_burst; }
    /// The budget at tick `now`: bytes that may be taken at once. Without a cap, "no limit".
    int64_t Allowed(uint32_t now);
    /// `bytes` were taken at tick `now`.
    void Taken(int64_t bytes, uint32_t now);
    /// Milliseconds from `now` until the budget holds a block worth reading (one receive
    /// block, or the whole budget when that is smaller); 0 when it does now.
    int WaitMs(uint32_t now);

    /// Bytes per receive block the wait aims at.
    static constexpr int64_t BlockSize = 32768;

private:
    void Refill(uint32_t now);

    int64_t m_rate = 0;
    int64_t m_burst = 0;
    /// The budget in thousandths of a byte, so that no fraction is lost between ticks.
    int64_t m_milliBytes = 0;
    uint32_t m_last = 0;
};
