#include "settings/UpdateSettings.h"

#include "QStringPrinter.h"
#include "ScopedEnv.h"
#include "ScopedMachineSettings.h"
#include "ScopedRegistrySettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using UpdateSettings::TSource;

const char *SourceName(TSource source)
{
    switch (source) {
    case TSource::CommandLine:
        return "command line";
    case TSource::Environment:
        return "environment";
    case TSource::Policy:
        return "policy";
    case TSource::Machine:
        return "machine";
    case TSource::Build:
        return "build";
    case TSource::None:
        break;
    }
    return "none";
}

// Command line, then environment, then Group Policy, then the machine settings, then the
// build setting; an empty or blank value is no value wherever it stands.
TEST(UpdateSettingsTest, TheFirstSourceThatGivesAValueWins)
{
    static const struct
    {
        const char *commandLine, *environment, *policy, *machine, *build;
        const char *value;
        TSource source;
    } rows[] = {
        {"", "", "", "", "", "", TSource::None},
        {"cli", "env", "", "machine", "build", "cli", TSource::CommandLine},
        {"", "env", "", "machine", "build", "env", TSource::Environment},
        {"", "", "", "machine", "build", "machine", TSource::Machine},
        {"", "", "", "", "build", "build", TSource::Build},
        {"cli", "", "", "", "", "cli", TSource::CommandLine},
        {"", "env", "", "", "", "env", TSource::Environment},
        {"", "", "", "machine", "", "machine", TSource::Machine},
        {"cli", "", "", "machine", "", "cli", TSource::CommandLine},
        {"", "env", "", "", "build", "env", TSource::Environment},
        // Blank values hide nothing: a user's empty variable leaves the machine's key.
        {"", " ", "", "machine-key", "", "machine-key", TSource::Machine},
        {"", "\t", "", "machine-key", "build-key", "machine-key", TSource::Machine},
        {" ", "", "", "", "build", "build", TSource::Build},
        {"", "", "", " \t ", "build-key", "build-key", TSource::Build},
        {" ", " ", "", " ", " ", "", TSource::None},
        // Values are taken trimmed.
        {"", " env:2121 ", "", "machine", "", "env:2121", TSource::Environment},
        {"", "", "", "\tmachine\n", "", "machine", TSource::Machine},
        // Group Policy comes after the command line and the environment, before the machine
        // settings the installer wrote; a blank policy value sets nothing.
        {"", "", "policy", "machine", "build", "policy", TSource::Policy},
        {"", "", "policy", "", "", "policy", TSource::Policy},
        {"", "env", "policy", "machine", "", "env", TSource::Environment},
        {"cli", "", "policy", "machine", "", "cli", TSource::CommandLine},
        {"", "", " ", "machine", "build", "machine", TSource::Machine},
        {"", " ", "\tpolicy ", "machine", "", "policy", TSource::Policy},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "'" << row.commandLine << "' '" << row.environment << "' '" << row.policy
                     << "' '" << row.machine << "' '" << row.build << "'");
        UpdateSettings::TCandidates candidates;
        candidates.CommandLine = QString::fromLatin1(row.commandLine);
        candidates.Environment = QString::fromLatin1(row.environment);
        candidates.Policy = QString::fromLatin1(row.policy);
        candidates.Machine = QString::fromLatin1(row.machine);
        candidates.Build = QString::fromLatin1(row.build);
        const UpdateSettings::TSetting chosen = UpdateSettings::Choose(candidates);
        EXPECT_EQ(chosen.Value, QString::fromLatin1(row.value));
        EXPECT_STREQ(SourceName(chosen.Source), SourceName(row.source));
    }
}

// Each setting reads its own variable and its own machine value, never another's.
TEST(UpdateSettingsTest, EachSettingHasItsVariableAndItsMachineValue)
{
    using Getter = UpdateSettings::TSetting (*)();
    static const struct
    {
        const char *name;
        Getter get;
        const char *variable;
        const char *machineKey;
    } settings[] = {
        {"host", [] { return UpdateSettings::Host(); }, "PAYROLL_UPDATE_HOST", "UpdateHost"},
        {"ca", [] { return UpdateSettings::CaFile(); }, "PAYROLL_UPDATE_CA", "UpdateCa"},
        {"key", [] { return UpdateSettings::Key(); }, "PAYROLL_UPDATE_KEY", "UpdateKey"},
        {"rate", [] { return UpdateSettings::RateLimit(); }, "PAYROLL_UPDATE_RATE_LIMIT",
         "UpdateRateLimit"},
    };
    const char *const variables[] = {"PAYROLL_UPDATE_HOST", "PAYROLL_UPDATE_CA",
                                     "PAYROLL_UPDATE_KEY", "PAYROLL_UPDATE_RATE_LIMIT"};
    for (const auto &setting : settings) {
        SCOPED_TRACE(setting.name);
        // Every other setting is set everywhere; only this one's own sources count.
        QMap<QString, QString> machine = {
            {QStringLiteral("UpdateHost"), QStringLiteral("m-host")},
            {QStringLiteral("UpdateCa"), QStringLiteral("m-ca")},
            {QStringLiteral("UpdateKey"), QStringLiteral("m-key")},
            {QStringLiteral("UpdateRateLimit"), QStringLiteral("1M")}};
        const QString own = machine.take(QString::fromLatin1(setting.machineKey));
        std::vector<std::unique_ptr<ScopedEnv>> others;
        for (const char *variable : variables)
            if (qstrcmp(variable, setting.variable) != 0)
                others.push_back(std::make_unique<ScopedEnv>(variable, QByteArray("other-env")));
        {
            // Nothing of another setting's leaks in: only a build setting may be left.
            ScopedMachineSettings none(machine);
            ScopedEnv unset(setting.variable, std::nullopt);
            const TSource source = setting.get().Source;
            EXPECT_TRUE(source == TSource::None || source == TSource::Build) << SourceName(source);
        }
        machine.insert(QString::fromLatin1(setting.machineKey), own);
        ScopedMachineSettings withOwn(machine);
        {
            ScopedEnv unset(setting.variable, std::nullopt);
            EXPECT_EQ(setting.get().Value, own);
            EXPECT_STREQ(SourceName(setting.get().Source), "machine");
        }
        {
            ScopedEnv empty(setting.variable, QByteArray(""));
            EXPECT_EQ(setting.get().Value, own);
        }
        {
            ScopedEnv set(setting.variable, QByteArray(" from-env "));
            EXPECT_EQ(setting.get().Value, QStringLiteral("from-env"));
            EXPECT_STREQ(SourceName(setting.get().Source), "environment");
        }
    }
}

TEST(UpdateSettingsTest, TheCommandLineComesFirstAndAnEmptyOneIsNone)
{
    ScopedMachineSettings machine({{QStringLiteral("UpdateHost"), QStringLiteral("m-host")},
                                   {QStringLiteral("UpdateCa"), QStringLiteral("m-ca")}});
    ScopedEnv host("PAYROLL_UPDATE_HOST", QByteArray("env-host"));
    // Removed explicitly, as a value inherited from the shell running the tests would outrank
    // "m-ca" in the last check.
    ScopedEnv ca("PAYROLL_UPDATE_CA", std::nullopt);
    EXPECT_EQ(UpdateSettings::Host(QStringLiteral("cli-host")).Value, QStringLiteral("cli-host"));
    // A null string stands for an option that was not given, so the environment value is next in
    // line.
    EXPECT_EQ(UpdateSettings::Host(QString()).Value, QStringLiteral("env-host"));
    EXPECT_EQ(UpdateSettings::CaFile(QStringLiteral("/cli/ca.pem")).Value,
              QStringLiteral("/cli/ca.pem"));
    // Two sources are passed over here: the command line is blank and the variable is absent,
    // which leaves the machine value.
    EXPECT_EQ(UpdateSettings::CaFile(QStringLiteral(" ")).Value, QStringLiteral("m-ca"));
}

TEST(UpdateSettingsTest, TheLogNamesWhereTheServerCameFrom)
{
    ScopedMachineSettings machine({});
    static const struct
    {
        TSource source;
        const char *line;
    } rows[] = {
        {TSource::CommandLine, "Update server h:21 (from --host)"},
        {TSource::Environment, "Update server h:21 (from PAYROLL_UPDATE_HOST)"},
        {TSource::Policy, "Update server h:21 (from Group Policy@POLICY@)"},
        {TSource::Machine, "Update server h:21 (from the machine settings, @FILE@)"},
        {TSource::Build, "Update server h:21 (from the build setting)"},
        {TSource::None, "No update server is set"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(SourceName(row.source));
        const UpdateSettings::TSetting host{
            row.source == TSource::None ? QString() : QStringLiteral("h:21"), row.source};
        EXPECT_EQ(UpdateSettings::HostLine(host, QStringLiteral("--host")),
                  QString::fromLatin1(row.line)
                      .replace(QStringLiteral("@FILE@"), machine.Path())
                      .replace(QStringLiteral("@POLICY@"),
                               TMachineSettings::PolicyLocation().isEmpty()
                                   ? QString()
                                   : QStringLiteral(", ") + TMachineSettings::PolicyLocation()));
    }
}

#ifdef Q_OS_WIN
// Group Policy's values win over those the installer wrote and lose to the command line and
// the environment; a blank policy value leaves the installer's.
TEST(UpdateSettingsTest, GroupPolicyWinsOverTheInstallersSettingsAndLosesToTheCommandLine)
{
    ScopedRegistrySettings keys({{QStringLiteral("UpdateHost"), QStringLiteral("msi-host")},
                                 {QStringLiteral("UpdateCa"), QStringLiteral("C:\\msi\\ca.pem")},
                                 {QStringLiteral("UpdateKey"), QStringLiteral("msi-key")}},
                                {{QStringLiteral("UpdateHost"), QStringLiteral(" gp-host:2121 ")},
                                 {QStringLiteral("UpdateCa"), QStringLiteral("C:\\gp\\ca.pem")},
                                 {QStringLiteral("UpdateKey"), QStringLiteral("  ")}});
    if (!keys.Usable())
        GTEST_SKIP() << "HKEY_LOCAL_MACHINE cannot be written by this account";
    ScopedEnv host("PAYROLL_UPDATE_HOST", std::nullopt);
    ScopedEnv ca("PAYROLL_UPDATE_CA", std::nullopt);
    ScopedEnv key("PAYROLL_UPDATE_KEY", std::nullopt);

    const UpdateSettings::TSetting fromPolicy = UpdateSettings::Host();
    EXPECT_EQ(fromPolicy.Value, QStringLiteral("gp-host:2121"));
    EXPECT_STREQ(SourceName(fromPolicy.Source), "policy");
    EXPECT_EQ(UpdateSettings::HostLine(fromPolicy, QStringLiteral("--host")),
              QStringLiteral("Update server gp-host:2121 (from Group Policy, "
                             "HKEY_LOCAL_MACHINE\\%1)")
                  .arg(keys.PolicyKey()));
    EXPECT_EQ(UpdateSettings::CaFile().Value, QStringLiteral("C:\\gp\\ca.pem"));
    const UpdateSettings::TSetting publisher = UpdateSettings::Key();
    EXPECT_EQ(publisher.Value, QStringLiteral("msi-key"));
    EXPECT_STREQ(SourceName(publisher.Source), "machine");

    const UpdateSettings::TSetting fromCommandLine = UpdateSettings::Host(QStringLiteral("cli"));
    EXPECT_EQ(fromCommandLine.Value, QStringLiteral("cli"));
    EXPECT_STREQ(SourceName(fromCommandLine.Source), "command line");
    EXPECT_EQ(UpdateSettings::CaFile(QStringLiteral("C:\\cli\\ca.pem")).Value,
              QStringLiteral("C:\\cli\\ca.pem"));
    {
        ScopedEnv fromEnvironment("PAYROLL_UPDATE_HOST", QByteArray("env-host"));
        EXPECT_EQ(UpdateSettings::Host().Value, QStringLiteral("env-host"));
        EXPECT_STREQ(SourceName(UpdateSettings::Host().Source), "environment");
    }

    // The machine's settings as one: each value from where it wins.
    const TMachineSettings machine = TMachineSettings::Read();
    EXPECT_EQ(machine.Host, QStringLiteral("gp-host:2121"));
    EXPECT_EQ(machine.CaFile, QStringLiteral("C:\\gp\\ca.pem"));
    EXPECT_EQ(machine.Key, QStringLiteral("msi-key"));
    EXPECT_TRUE(machine.Problem.isEmpty()) << machine.Problem.toStdString();
}
#endif

} // namespace

namespace {

TEST(UpdateSettingsTest, RatesAsCurlTakesThem)
{
    static const struct
    {
        const char *text;
        bool valid;
        qint64 rate;
    } rows[] = {
        {"0", true, 0},
        {"1000", true, 1000},
        {"1k", true, 1024},
        {"1K", true, 1024},
        {"512k", true, 512 * 1024},
        {"1m", true, 1024 * 1024},
        {"1M", true, 1024 * 1024},
        {"1.5M", true, 1572864},
        {"2g", true, 2LL * 1024 * 1024 * 1024},
        {"1G", true, 1024LL * 1024 * 1024},
        {" 100 ", true, 100},
        {"", false, 0},
        {"k", false, 0},
        {"-1", false, 0},
        {"1 k", false, 0},
        {"1kb", false, 0},
        {"1T", false, 0},
        {"1e6", false, 0},
        {"1.2.3", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto &row : rows) {
        qint64 rate = -1;
        EXPECT_EQ(UpdateSettings::ParseRate(QString::fromLatin1(row.text), &rate), row.valid)
            << row.text;
        if (row.valid) {
            EXPECT_EQ(rate, row.rate) << row.text;
        }
    }
}

TEST(UpdateSettingsTest, TheLogNamesTheRateCapAndARateThatIsNone)
{
    QString line;
    EXPECT_EQ(UpdateSettings::RateLimitOf({QStringLiteral("1M"), TSource::CommandLine}, &line,
                                          QStringLiteral("--limit-rate")),
              1048576);
    EXPECT_EQ(line, QStringLiteral("Download rate capped at 1048576 bytes per second (from "
                                   "--limit-rate)"));
    EXPECT_EQ(UpdateSettings::RateLimitOf({QStringLiteral("fast"), TSource::Environment}, &line),
              0);
    EXPECT_EQ(line, QStringLiteral("Rate limit \"fast\" (from PAYROLL_UPDATE_RATE_LIMIT) is no "
                                   "rate: the download is not capped"));
    EXPECT_EQ(UpdateSettings::RateLimitOf({QStringLiteral("0"), TSource::Environment}, &line), 0);
    EXPECT_TRUE(line.isEmpty());
    EXPECT_EQ(UpdateSettings::RateLimitOf({}, &line), 0);
    EXPECT_TRUE(line.isEmpty());
}

} // namespace
