/*
 * Finds mistakes in a server setting before anything connects and words them for the operator.
 * SettingProblem splits the setting into servers, parses each and passes its port to PortProblem;
 * the first complaint ends the search, and an empty string means nothing was found. ProxyOption
 * stands apart and only describes a command line option.
 */
#include "ServerCheck.h"

#include "net/AsyncSocket.h"
#include "settings/ServerAddress.h"

namespace ServerCheck {

QString PortProblem(const QString &port)
{
    // Trimming serves this test alone: ResolvePort and the message below get the port as written.
    if (port.trimmed().isEmpty())
        return QStringLiteral("No port given");
    // Port 0 asks for any port, which a connection cannot go to.
    if (ResolvePort(port) <= 0)
        return QStringLiteral("Port %1 is not a valid port").arg(port);
    return {};
}

QString SettingProblem(const QString &setting)
{
    const QStringList servers = ServerAddress::SplitList(setting);
    // Without this test an empty list would skip the loop and pass as usable.
    if (servers.isEmpty())
        return QStringLiteral("\"%1\" names no server").arg(setting);
    for (const QString &server : servers) {
        const ServerAddress::HostAndPort target = ServerAddress::Parse(server);
        if (!target.error.isEmpty())
            return QStringLiteral("%1: %2").arg(server, target.error);
        if (target.host.isEmpty())
            return QStringLiteral("\"%1\" names no host").arg(server);
        if (const QString why = PortProblem(target.port); !why.isEmpty())
            return QStringLiteral("%1: %2").arg(server, why);
    }
    return {};
}

} // namespace ServerCheck

QCommandLineOption ServerCheck::ProxyOption()
{
    // No default value is set, so value() is empty both for an absent option and for --proxy "";
    // only isSet() tells them apart.
    return {QStringLiteral("proxy"),
            QStringLiteral("Proxy for the FTP connections: socks5://[USER:PASS@]HOST[:PORT] "
                           "(socks5h://: the proxy resolves the server's name), "
                           "socks4://[USER@]..., socks4a://..., http://[USER:PASS@]HOST[:PORT] "
                           "(CONNECT) or ftp://HOST[:PORT] (USER user@server); port 1080 "
                           "(ftp://: 21) when none is given; \"\" for none (default: ftp_proxy, "
                           "FTP_PROXY, all_proxy or ALL_PROXY, except for hosts in no_proxy or "
                           "NO_PROXY; else the machine setting UpdateProxy; else none)."),
            QStringLiteral("URL")};
}
