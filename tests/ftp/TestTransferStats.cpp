/*
 * Compares the texts for byte counts and transfer statistics with tables of expected strings.
 * Counts are scaled by 1024 and lose decimals as they grow, and the statistics use the same form
 * for size and rate. Passing the locale explicitly keeps the results independent of the machine's
 * settings.
 */
#include "ftp/TransferStats.h"

#include <gtest/gtest.h>

namespace {

TEST(TransferStatsTest, ByteCountText)
{
    // The neighbours of each limit show that unit and decimals are chosen before rounding: 10239
    // is 9.999K and gives "10.00K", 10240 gives "10.0K", and 1048575 stays "1024K".
    static const struct
    {
        int64_t value;
        const char *text;
    } rows[] = {
        {0, "0"},
        {123, "123"},
        {1023, "1023"},
        {1024, "1.00K"},
        {10239, "10.00K"},
        {10240, "10.0K"},
        {20000, "19.5K"},
        {102399, "100.0K"},
        {102400, "100K"},
        {1048575, "1024K"},
        {1048576, "1.00M"},
        {1572864, "1.50M"},
        {10485760, "10.0M"},
        {104857600, "100M"},
        {int64_t(1) << 30, "1.00G"},
        {int64_t(10) << 30, "10.0G"},
        {int64_t(100) << 30, "100G"},
        {int64_t(5000) << 30, "5000G"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ByteCountText(row.value, QLocale::c()), QString::fromLatin1(row.text))
            << row.value;
}

TEST(TransferStatsTest, ByteCountTextUsesTheLocaleDecimalSeparator)
{
    // Only the separator changes; 5000G gets no grouping mark.
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(ByteCountText(1572864, german), QStringLiteral("1,50M"));
    EXPECT_EQ(ByteCountText(1023, german), QStringLiteral("1023"));
    EXPECT_EQ(ByteCountText(int64_t(5000) << 30, german), QStringLiteral("5000G"));
}

TEST(TransferStatsTest, StatisticsText)
{
    // The rate appears from 5000 ms on. At 32768 bytes the division comes first: 32768 / 5001 is
    // 6, times 1000 is 6000, or 5.86K. One byte less gives 32767 * 1000 / 5001 = 6552, or 6.40K.
    static const struct
    {
        int64_t bytes;
        uint32_t msecs;
        const char *text;
    } rows[] = {
        {1572864, 3000, "1.50Mbytes received/sent in 3000 milliseconds"},
        {1572864, 12000, "1.50Mbytes received/sent in 12 seconds (128Kbytes/sec)"},
        {123, 40, "123bytes received/sent in 40 milliseconds"},
        {20000, 6000, "19.5Kbytes received/sent in 6 seconds (3.25Kbytes/sec)"},
        {10, 0, "10bytes received/sent in 0 milliseconds"},
        {10000, 4999, "9.77Kbytes received/sent in 4999 milliseconds"},
        {10000, 5000, "9.77Kbytes received/sent in 5 seconds (1.95Kbytes/sec)"},
        // Below 32768 bytes the rate is scaled before the division.
        {32767, 5001, "32.0Kbytes received/sent in 5 seconds (6.40Kbytes/sec)"},
        {32768, 5001, "32.0Kbytes received/sent in 5 seconds (5.86Kbytes/sec)"},
        // A 10 GiB transfer must not overflow the rate.
        {int64_t(10) << 30, 100000,
         "10.0Gbytes received/sent in 100 seconds (102M"
         "bytes/sec)"},
        // The largest duration the 32-bit counter can give.
        {0, 0xFFFFFFFFu, "0bytes received/sent in 4294967 seconds (0bytes/sec)"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(TransferStatisticsText(row.bytes, row.msecs, QLocale::c()),
                  QString::fromLatin1(row.text))
            << row.bytes << " " << row.msecs;
}

} // namespace
