#include "net/BandwidthThrottle.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A reader that takes what the throttle allows, a block at a time, whenever the throttle's
// wait has passed, on a clock that only the test moves.
struct Reader
{
    TBandwidthThrottle throttle;
    uint32_t now = 0;
    int64_t taken = 0;

    /// Reads as the socket does until `until`; returns the number of reads.
    int RunUntil(uint32_t until)
    {
        int reads = 0;
        while (now < until) {
            const int wait = throttle.WaitMs(now);
            if (wait > 0) {
                now += uint32_t(wait);
                continue;
            }
            const int64_t block =
                std::min<int64_t>(TBandwidthThrottle::BlockSize, throttle.Allowed(now));
            throttle.Taken(block, now);
            taken += block;
            ++reads;
        }
        return reads;
    }
};

TEST(BandwidthThrottleTest, WithoutACapAllIsAllowed)
{
    TBandwidthThrottle throttle;
    throttle.Start(0, 1000, 5);
    EXPECT_FALSE(throttle.Active());
    EXPECT_GT(throttle.Allowed(5), int64_t(1) << 60);
    EXPECT_EQ(throttle.WaitMs(5), 0);
}

TEST(BandwidthThrottleTest, TheRateHoldsOverEverySecond)
{
    static const struct
    {
        int64_t rate;
        int samplingMs;
    } rows[] = {
        {1024 * 1024, 1000}, {100 * 1000, 1000}, {10 * 1024 * 1024, 1000},
        {1000, 1000},        {1024 * 1024, 100},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rate);
        Reader reader;
        reader.throttle.Start(row.rate, row.samplingMs, 0);
        // The budget starts with a block and holds a tenth of the sampling period's worth.
        EXPECT_EQ(reader.throttle.Allowed(0),
                  std::min(reader.throttle.Burst(), TBandwidthThrottle::BlockSize));
        EXPECT_EQ(reader.throttle.Burst(), std::max<int64_t>(row.rate * row.samplingMs / 10000, 2));
        int64_t before = 0;
        for (uint32_t second = 1; second <= 5; ++second) {
            reader.RunUntil(second * 1000);
            const int64_t inSecond = reader.taken - before;
            before = reader.taken;
            // Within a block or two of the rate (the reads that straddle the second's
            // ends), second after second.
            const int64_t block = std::min(reader.throttle.Burst(), TBandwidthThrottle::BlockSize);
            EXPECT_LE(inSecond, row.rate + 2 * block);
            EXPECT_GE(inSecond, row.rate - 2 * block);
        }
        // Over five seconds the cap is kept within a per cent (or a block).
        const int64_t target = row.rate * 5;
        EXPECT_LE(reader.taken, target + std::max<int64_t>(target / 100, 32768));
        EXPECT_GE(reader.taken, target - std::max<int64_t>(target / 100, 32768));
    }
}

TEST(BandwidthThrottleTest, APauseEarnsNoMoreThanTheBudget)
{
    TBandwidthThrottle throttle;
    throttle.Start(1024 * 1024, 1000, 0);
    // An hour without reading: the budget is full, no more.
    EXPECT_EQ(throttle.Allowed(3600 * 1000), throttle.Burst());
    throttle.Taken(throttle.Burst(), 3600 * 1000);
    EXPECT_EQ(throttle.Allowed(3600 * 1000), 0);
    // A block's worth comes back in a block's time: 32768 bytes at 1 MiB/s take 31.25 ms.
    EXPECT_EQ(throttle.WaitMs(3600 * 1000), 32);
    EXPECT_EQ(throttle.WaitMs(3600 * 1000 + 32), 0);
}

TEST(BandwidthThrottleTest, TheTickCounterMayWrap)
{
    TBandwidthThrottle throttle;
    const uint32_t start = 0xFFFFFF00u;
    throttle.Start(1000, 1000, start);
    // 1000 bytes per second: the whole budget of 100 bytes, then 100 bytes a tenth of a second.
    EXPECT_EQ(throttle.Allowed(start), 100);
    throttle.Taken(100, start);
    EXPECT_EQ(throttle.Allowed(start + 100u), 100);
    throttle.Taken(100, start + 100u);
    EXPECT_EQ(throttle.Allowed(start + 150u), 50);
    EXPECT_EQ(throttle.WaitMs(start + 150u), 50);
}

TEST(BandwidthThrottleTest, FractionsOfAByteAreNotLost)
{
    // 3 bytes per second, read whenever a byte is there: the start budget of 2 bytes and 30.
    TBandwidthThrottle throttle;
    throttle.Start(3, 1000, 0);
    int64_t taken = 0;
    for (uint32_t now = 0; now <= 10000; ++now) {
        const int64_t allowed = throttle.Allowed(now);
        if (allowed > 0) {
            throttle.Taken(allowed, now);
            taken += allowed;
        }
    }
    EXPECT_EQ(taken, 32);
}

} // namespace
