/*
 * Turns the text of a server setting into the parts a connection needs. SplitList cuts a
 * comma-separated setting into entries, and Parse takes one such entry apart, peeling off the
 * scheme first, then brackets, then the port. Neither keeps state, and a scheme that is not
 * offered comes back in the result's error, with the host left empty.
 */
#include "settings/ServerAddress.h"

namespace ServerAddress {

HostAndPort Parse(const QString &value)
{
    HostAndPort result;
    result.port = QStringLiteral("ftp");
    QString text = value.trimmed();
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const QString name = text.left(scheme).toLower();
        if (name == QLatin1String("ftpes")) {
            result.tls = true;
        } else if (name != QLatin1String("ftp")) {
            result.error = name == QLatin1String("ftps")
                               ? QStringLiteral("implicit TLS (ftps://) is not offered; use "
                                                "ftpes:// for TLS")
                               : QStringLiteral("%1:// is no FTP server address").arg(name);
            return result;
        }
        text = text.mid(scheme + 3);
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
    }
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close > 0) {
            result.host = text.mid(1, close - 1);
            result.ipv6 = true;
            const QString rest = text.mid(close + 1);
            if (rest.startsWith(QLatin1Char(':')) && rest.size() > 1)
                result.port = rest.mid(1);
            return result;
        }
    }
    const int colon = text.indexOf(QLatin1Char(':'));
    // Exactly one colon parts host and port; several mean a bare IPv6 address such as "fe80::1",
    // kept whole below. "host:" keeps the default port.
    if (colon >= 0 && colon == text.lastIndexOf(QLatin1Char(':'))) {
        result.host = text.left(colon);
        if (colon + 1 < text.size())
            result.port = text.mid(colon + 1);
        return result;
    }
    result.host = text;
    result.ipv6 = text.count(QLatin1Char(':')) > 1;
    return result;
}

QStringList SplitList(const QString &setting)
{
    QStringList servers;
    for (const QString &entry : setting.split(QLatin1Char(','))) {
        const QString server = entry.trimmed();
        if (!server.isEmpty())
            servers << server;
    }
    return servers;
}

} // namespace ServerAddress
