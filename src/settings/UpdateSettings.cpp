#include "settings/UpdateSettings.h"

#include "settings/MachineSettings.h"
#include "settings/ProxySetting.h"

#ifndef PAYROLL_UPDATE_HOST
#define PAYROLL_UPDATE_HOST ""
#endif
#ifndef PAYROLL_UPDATE_CA
#define PAYROLL_UPDATE_CA ""
#endif
#ifndef PAYROLL_UPDATE_KEY
#define PAYROLL_UPDATE_KEY ""
#endif

namespace UpdateSettings {

namespace {

/// The setting that the command line's `commandLine`, the environment's `variable`, the
/// machine settings' `field` (Group Policy's, then the installer's) or `build` gives.
TSetting From(const QString &commandLine, const char *variable, QString TMachineSettings::*field,
              const char *build)
{
    TCandidates candidates;
    candidates.CommandLine = commandLine;
    candidates.Environment = qEnvironmentVariable(variable);
    candidates.Policy = TMachineSettings::ReadPolicy().*field;
    candidates.Machine = TMachineSettings::ReadInstalled().*field;
    candidates.Build = QString::fromUtf8(build);
    return Choose(candidates);
}

} // namespace

TSetting Choose(const TCandidates &candidates)
{
    const struct
    {
        const QString &value;
        TSource source;
    } order[] = {
        {candidates.CommandLine, TSource::CommandLine},
        {candidates.Environment, TSource::Environment},
        {candidates.Policy, TSource::Policy},
        {candidates.Machine, TSource::Machine},
        {candidates.Build, TSource::Build},
    };
    for (const auto &candidate : order) {
        const QString value = candidate.value.trimmed();
        if (!value.isEmpty())
            return {value, candidate.source};
    }
    return {};
}

TSetting Host(const QString &commandLine)
{
    return From(commandLine, "PAYROLL_UPDATE_HOST", &TMachineSettings::Host, PAYROLL_UPDATE_HOST);
}

TSetting CaFile(const QString &commandLine)
{
    return From(commandLine, "PAYROLL_UPDATE_CA", &TMachineSettings::CaFile, PAYROLL_UPDATE_CA);
}

TSetting Key()
{
    return From(QString(), "PAYROLL_UPDATE_KEY", &TMachineSettings::Key, PAYROLL_UPDATE_KEY);
}

namespace {

/// The environment's proxy variables for FTP, in the order curl reads them.
const char *const ProxyVariables[] = {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"};

/// The first of the proxy variables that is set (non-blank), and its name.
QString EnvironmentProxy(QString *variable = nullptr)
{
    for (const char *name : ProxyVariables) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (!value.isEmpty()) {
            if (variable)
                *variable = QString::fromLatin1(name);
            return value;
        }
    }
    return {};
}

} // namespace

TSetting Proxy(const QString &commandLine, bool commandLineGiven)
{
    if (commandLineGiven)
        return {commandLine.trimmed(), TSource::CommandLine};
    TCandidates candidates;
    candidates.Environment = EnvironmentProxy();
    candidates.Policy = TMachineSettings::ReadPolicy().Proxy;
    candidates.Machine = TMachineSettings::ReadInstalled().Proxy;
    return Choose(candidates);
}

QString ProxyFor(const TSetting &proxy, const QString &host)
{
    if (proxy.Source == TSource::CommandLine)
        return proxy.Value;
    QString noProxy = qEnvironmentVariable("no_proxy");
    if (noProxy.trimmed().isEmpty())
        noProxy = qEnvironmentVariable("NO_PROXY");
    return ProxySetting::Bypassed(noProxy, host) ? QString() : proxy.Value;
}

QString ProxyLine(const TSetting &proxy, const QString &option)
{
    if (proxy.Value.isEmpty())
        return {};
    const ProxySetting::TProxy parsed = ProxySetting::Parse(proxy.Value);
    const QString shown = parsed.Error.isEmpty() ? parsed.Shown : ProxySetting::Masked(proxy.Value);
    QString from;
    switch (proxy.Source) {
    case TSource::CommandLine:
        from = option;
        break;
    case TSource::Environment:
        EnvironmentProxy(&from);
        break;
    case TSource::Policy:
        from = QStringLiteral("Group Policy");
        if (const QString key = TMachineSettings::PolicyLocation(); !key.isEmpty())
            from += QStringLiteral(", ") + key;
        break;
    case TSource::Machine:
        from = QStringLiteral("the machine settings, ") + TMachineSettings::Location();
        break;
    case TSource::Build:
    case TSource::None:
        from = QStringLiteral("the build setting");
        break;
    }
    return QStringLiteral("Proxy %1 (from %2)").arg(shown, from);
}

QString HostLine(const TSetting &host, const QString &option)
{
    QString from;
    switch (host.Source) {
    case TSource::CommandLine:
        from = option;
        break;
    case TSource::Environment:
        from = QStringLiteral("PAYROLL_UPDATE_HOST");
        break;
    case TSource::Policy:
        from = QStringLiteral("Group Policy");
        if (const QString key = TMachineSettings::PolicyLocation(); !key.isEmpty())
            from += QStringLiteral(", ") + key;
        break;
    case TSource::Machine:
        from = QStringLiteral("the machine settings, ") + TMachineSettings::Location();
        break;
    case TSource::Build:
        from = QStringLiteral("the build setting");
        break;
    case TSource::None:
        return QStringLiteral("No update server is set");
    }
    return QStringLiteral("Update server %1 (from %2)").arg(host.Value, from);
}

} // namespace UpdateSettings
