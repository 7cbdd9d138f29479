#include "settings/UpdateSettings.h"

#include "settings/MachineSettings.h"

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
