#include "ftp/TransferStats.h"

QString ByteCountText(int64_t value, const QLocale &locale)
{
    constexpr double K = 1024.0;
    constexpr double M = K * K;
    constexpr double G = M * K;
    struct Scale
    {
        double atLeast;
        double divisor;
        int decimals;
        char unit;
    };
    static const Scale scales[] = {
        {100 * G, G, 0, 'G'}, {10 * G, G, 1, 'G'}, {G, G, 2, 'G'},
        {100 * M, M, 0, 'M'}, {10 * M, M, 1, 'M'}, {M, M, 2, 'M'},
        {100 * K, K, 0, 'K'}, {10 * K, K, 1, 'K'}, {K, K, 2, 'K'},
    };
    // Only the decimal separator is taken from the locale; digits stay ASCII.
    const auto format = [&locale](double v, int decimals) {
        QString text = QString::number(v, 'f', decimals);
        if (decimals > 0)
            text.replace(QLatin1Char('.'), locale.decimalPoint());
        return text;
    };
    const double v = static_cast<double>(value);
    for (const Scale &scale : scales) {
        if (v >= scale.atLeast)
            return format(v / scale.divisor, scale.decimals) + QLatin1Char(scale.unit);
    }
    return format(v, 0);
}

QString TransferStatisticsText(int64_t byteCount, uint32_t durationMsecs, const QLocale &locale)
{
    QString text = ByteCountText(byteCount, locale) + QStringLiteral("bytes received/sent in ");
    if (durationMsecs < 5000)
        return text + QString::number(durationMsecs) + QStringLiteral(" milliseconds");
    const int64_t duration = durationMsecs;
    // Small counts are scaled first so that they keep their precision; large
    // ones are divided first so that the product cannot overflow.
    const int64_t rate =
        byteCount < 32768 ? byteCount * 1000 / duration : (byteCount / duration) * 1000;
    return text + QString::number(duration / 1000) + QStringLiteral(" seconds (") +
           ByteCountText(rate, locale) + QStringLiteral("bytes/sec)");
}
