#include "ServerCheck.h"

#include "net/AsyncSocket.h"
#include "settings/ServerAddress.h"

namespace ServerCheck {

QString PortProblem(const QString &port)
{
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
