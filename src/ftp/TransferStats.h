#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>

/// A byte count scaled to G, M, K or plain bytes with up to two decimals and
/// no blanks: 1023 gives "1023", 1024 "1.00K", 102400 "100K", 1048576 "1.00M".
/// The decimal separator is `locale`'s.
QString ByteCountText(int64_t value, const QLocale &locale = QLocale());

/// The statistics line of a transfer, without its "! " prefix:
/// "1.50Mbytes received/sent in 3000 milliseconds", or from 5000 ms on
/// "1.50Mbytes received/sent in 12 seconds (128Kbytes/sec)".
QString TransferStatisticsText(int64_t byteCount, uint32_t durationMsecs,
                               const QLocale &locale = QLocale());
