/*
 * Works out which value of an updater setting applies and words the log lines that say where it
 * came from. From gathers a setting's candidates and Choose picks the first non-blank one; value
 * and source then travel together in a TSetting, since the source later decides whether no_proxy
 * applies and how a log line reads. Proxy has its own way in, because there an empty value from
 * the command line counts. No result is kept here between calls.
 */
#include "settings/UpdateSettings.h"

#include "settings/MachineSettings.h"
#include "settings/ProxySetting.h"

#ifndef PAYROLL_UPDATE_HOST
// A definition given by the build replaces this one. It has to be a string literal in UTF-8,
// because From passes it to QString::fromUtf8.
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
    // The sources are all read even when the command line already decides, which leaves the
    // precedence to Choose alone. `field` picks the same member from the policy's settings and
    // from the installed ones.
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
    // The order of the rows is the precedence: with a blank CommandLine, "a" in Environment and
    // "b" in Policy, the result is "a" from Environment. The rows hold references, so the table
    // must not outlive `candidates`.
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

TSetting RateLimit(const QString &commandLine)
{
    return From(commandLine, "PAYROLL_UPDATE_RATE_LIMIT", &TMachineSettings::RateLimit, "");
}

bool ParseRate(const QString &text, qint64 *bytesPerSecond)
{
    QString number = text.trimmed();
    double unit = 1;
    // back() needs a non-empty string; an empty text skips the suffix and is refused by the digit
    // check further down.
    if (!number.isEmpty()) {
        switch (number.back().toLower().unicode()) {
        case 'k':
            unit = 1024.0;
            break;
        case 'm':
            unit = 1024.0 * 1024;
            break;
        case 'g':
            unit = 1024.0 * 1024 * 1024;
            break;
        default:
            break;
        }
        // The suffix has to go before the character check, which accepts no letters: "1.5M" leaves
        // "1.5" with a unit of 1048576, giving 1572864.
        if (unit > 1)
            number.chop(1);
    }
    // Digits with at most one decimal point; no sign, no exponent, no blank inside.
    bool point = false;
    bool digit = false;
    for (const QChar c : number) {
        if (c == QLatin1Char('.') && !point)
            point = true;
        else if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digit = true;
        else
            return false;
    }
    // An empty text, a lone "." and a bare suffix such as "k" get through the loop, but hold no
    // number.
    if (!digit)
        return false;
    bool ok = false;
    const double value = number.toDouble(&ok) * unit;
    // The range is checked before the cast, because converting a double too large for qint64 is
    // undefined. The caller's variable is written only on success, so after a false return it
    // still holds what it held before.
    if (!ok || value > 9007199254740992.0)
        return false;
    *bytesPerSecond = qint64(value);
    return true;
}

namespace {

/// Where a setting came from, as the log names it.
QString SourceText(TSource source, const QString &option, const char *variable)
{
    switch (source) {
    case TSource::CommandLine:
        return option;
    case TSource::Environment:
        return QString::fromLatin1(variable);
    case TSource::Policy: {
        QString from = QStringLiteral("Group Policy");
        if (const QString key = TMachineSettings::PolicyLocation(); !key.isEmpty())
            from += QStringLiteral(", ") + key;
        return from;
    }
    case TSource::Machine:
        return QStringLiteral("the machine settings, ") + TMachineSettings::Location();
    case TSource::Build:
        return QStringLiteral("the build setting");
    case TSource::None:
        break;
    }
    return {};
}

} // namespace

namespace {

/// The environment's proxy variables for FTP, in the order curl reads them.
const char *const ProxyVariables[] = {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"};

/// The first of the proxy variables that is set (non-blank), and its name.
QString EnvironmentProxy(QString *variable = nullptr)
{
    // A blank variable is passed over like an unset one, so a blank ftp_proxy does not hide a
    // filled ALL_PROXY.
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
    // Choose would pass over an empty value and go on to the environment. Returning here keeps
    // CommandLine as the source even with an empty Value, which ProxyFor hands on as no proxy and
    // ProxyLine answers with no line.
    if (commandLineGiven)
        return {commandLine.trimmed(), TSource::CommandLine};
    TCandidates candidates;
    // The proxy variables count as one candidate: EnvironmentProxy has already settled which of
    // them wins. Build stays empty, so a proxy never comes from there.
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
    // NO_PROXY is read only when no_proxy is unset or blank; the two lists are not joined.
    if (noProxy.trimmed().isEmpty())
        noProxy = qEnvironmentVariable("NO_PROXY");
    return ProxySetting::Bypassed(noProxy, host) ? QString() : proxy.Value;
}

QString ProxyLine(const TSetting &proxy, const QString &option)
{
    if (proxy.Value.isEmpty())
        return {};
    const ProxySetting::TProxy parsed = ProxySetting::Parse(proxy.Value);
    // A URL that does not parse is still named in the log, so it goes through Masked rather than
    // being shown raw with its password.
    const QString shown = parsed.Error.isEmpty() ? parsed.Shown : ProxySetting::Masked(proxy.Value);
    QString from;
    switch (proxy.Source) {
    case TSource::CommandLine:
        from = option;
        break;
    case TSource::Environment:
        // A TSetting does not carry the variable's name, so the environment is searched again. The
        // name fits the value only while the proxy variables are unchanged since Proxy read them.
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
    if (host.Source == TSource::None)
        return QStringLiteral("No update server is set");
    return QStringLiteral("Update server %1 (from %2)")
        .arg(host.Value, SourceText(host.Source, option, "PAYROLL_UPDATE_HOST"));
}

qint64 RateLimitOf(const TSetting &setting, QString *line, const QString &option)
{
    // Cleared first, so that the returns without a message leave no text from an earlier call;
    // `line` must not be null.
    line->clear();
    if (setting.Source == TSource::None)
        return 0;
    const QString from = SourceText(setting.Source, option, "PAYROLL_UPDATE_RATE_LIMIT");
    qint64 rate = 0;
    if (!ParseRate(setting.Value, &rate)) {
        *line = QStringLiteral("Rate limit \"%1\" (from %2) is no rate: the download is not "
                               "capped")
                    .arg(setting.Value, from);
        return 0;
    }
    // A setting of "0" is valid and means no cap, so it returns 0 without a line although it has a
    // source.
    if (rate > 0)
        *line = QStringLiteral("Download rate capped at %1 bytes per second (from %2)")
                    .arg(rate)
                    .arg(from);
    return rate;
}

} // namespace UpdateSettings
