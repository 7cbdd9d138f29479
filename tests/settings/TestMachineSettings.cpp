#include "settings/MachineSettings.h"

#include "QStringPrinter.h"
#include "ScopedEnv.h"
#include "ScopedRegistrySettings.h"
#include "SystemHelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

/// Writes `text` to `path`.
void Write(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
}

/// Reads the settings file `path` as the machine's.
TMachineSettings ReadFileAsMachine(const QString &path)
{
    const QString previous = TMachineSettings::UseFileForTests(path);
    const TMachineSettings settings = TMachineSettings::Read();
    TMachineSettings::UseFileForTests(previous);
    return settings;
}

/// Reads the settings file holding `text`, as an administrator may have written it.
TMachineSettings ReadText(const QByteArray &text)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.conf"));
    Write(path, text);
    return ReadFileAsMachine(path);
}

TEST(MachineSettingsTest, ReadsTheThreeValuesAsWritten)
{
    static const struct
    {
        const char *text;
        const char *host, *ca, *key;
    } rows[] = {
        {"[General]\nUpdateHost=updates.example.com\nUpdateCa=/etc/payroll/ca.pem\n"
         "UpdateKey=3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
         "updates.example.com", "/etc/payroll/ca.pem",
         "3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        // Keys before any section are in [General] too; other sections are not read.
        {"UpdateHost=ftpes://updates.example.com:2121\n[Other]\nUpdateKey=elsewhere\n",
         "ftpes://updates.example.com:2121", "", ""},
        {"[General]\nUpdateHost = [::1]:2121 \nUpdateCa=\nUpdateKey=  \n", "[::1]:2121", "", ""},
        // A comma does not split a value, quoted or not.
        {"[General]\nUpdateCa=/srv/ca,2024.pem\n", "", "/srv/ca,2024.pem", ""},
        {"[General]\nUpdateCa=\"/srv/ca, 2024.pem\"\n", "", "/srv/ca, 2024.pem", ""},
        {"", "", "", ""},
        // Values are text, whatever they look like: Qt's own encoding of other types
        // ("@Variant(...)", "@ByteArray(...)") means nothing here.
        {"[General]\nUpdateHost=@Variant(\\0\\0\\0\\x7f\\xff\\xff\\xff\\xff)\nUpdateKey=@ByteArray("
         "k)\n",
         "@Variant(\\0\\0\\0\\x7f\\xff\\xff\\xff\\xff)", "", "@ByteArray(k)"},
        {"\xEF\xBB\xBF; a comment\n# another\n[General]\nUpdateHost=\"a \\\"quoted\\\" name\"\n",
         "a \"quoted\" name", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const TMachineSettings settings = ReadText(row.text);
        EXPECT_EQ(settings.Host, QString::fromLatin1(row.host));
        EXPECT_EQ(settings.CaFile, QString::fromLatin1(row.ca));
        EXPECT_EQ(settings.Key, QString::fromLatin1(row.key));
    }
}

// A file that is no settings file gives none of its settings (a key among garbage would
// otherwise be kept or lost by chance), and one line says why.
TEST(MachineSettingsTest, AFileThatCannotBeParsedIsNamedAndNotUsed)
{
    static const struct
    {
        const char *name;
        QByteArray text;
        const char *why;
    } rows[] = {
        {"garbage", "not a settings file\n\x01\x02", "line 1 is no setting (KEY=VALUE)"},
        {"a bad line after a good one", "[General]\nUpdateKey=k\nUpdateHost\n",
         "line 3 is no setting (KEY=VALUE)"},
        {"no UTF-8", "[General]\nUpdateHost=caf\xE9\n", "it is no UTF-8 text"},
        {"a NUL", QByteArray("[General]\nUpdateHost=h\0\n", 24), "it holds a NUL byte"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.conf"));
        Write(path, row.text);
        const TMachineSettings settings = ReadFileAsMachine(path);
        EXPECT_TRUE(settings.Host.isEmpty() && settings.CaFile.isEmpty() && settings.Key.isEmpty());
        EXPECT_EQ(settings.Problem, QStringLiteral("Machine settings %1 not used: %2")
                                        .arg(path, QString::fromLatin1(row.why)));
    }
}

#ifndef Q_OS_WIN
// Settings that others may write are the settings of whoever wrote them: everybody's are not
// used, another account's are used and named.
TEST(MachineSettingsTest, SettingsOthersMayWriteAreNamed)
{
    const QByteArray text = "[General]\nUpdateKey=machine-key\n";
    static const struct
    {
        const char *name;
        mode_t fileMode, dirMode;
        unsigned owner; ///< 0: root's
        bool used;
        const char *problem;
    } rows[] = {
        {"root's, 0644", 0644, 0755, 0, true, ""},
        {"everybody may write it", 0666, 0755, 0, false, "not used: everybody may write to it"},
        {"everybody may write its directory", 0644, 0777, 0, false,
         "not used: everybody may write to its directory"},
        {"another account's", 0644, 0755, SystemHelpers::OtherAccount, true,
         "may be changed by another account than root: it belongs to uid 65534"},
    };
    // Root's files are made by root.
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir top;
        const QString dir = top.filePath(QStringLiteral("payroll-updater"));
        ASSERT_TRUE(QDir().mkdir(dir));
        const QString path = dir + QStringLiteral("/settings.conf");
        Write(path, text);
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), row.fileMode), 0);
        ASSERT_EQ(chmod(QFile::encodeName(dir).constData(), row.dirMode), 0);
        if (row.owner != 0) {
            ASSERT_TRUE(SystemHelpers::GiveTo(path, row.owner));
        }
        const TMachineSettings settings = ReadFileAsMachine(path);
        EXPECT_EQ(settings.Key, row.used ? QStringLiteral("machine-key") : QString());
        EXPECT_EQ(settings.Problem, *row.problem ? QStringLiteral("Machine settings %1 %2")
                                                       .arg(path, QString::fromLatin1(row.problem))
                                                 : QString());
    }
}

// An operator who may not read the machine's settings is told so: the key they may set
// would otherwise be dropped without a word.
TEST(MachineSettingsTest, SettingsTheAccountCannotReadAreNamed)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    QTemporaryDir dir;
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString path = dir.filePath(QStringLiteral("settings.conf"));
    Write(path, "[General]\nUpdateKey=machine-key\n");
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0600), 0);
    const QString seen = SystemHelpers::AsAccount(SystemHelpers::OtherAccount, [&] {
        const TMachineSettings settings = ReadFileAsMachine(path);
        return settings.Key + QLatin1Char('|') + settings.Problem;
    });
    EXPECT_EQ(seen,
              QStringLiteral("|Machine settings %1 cannot be read: Permission denied").arg(path));
}

// XDG_CONFIG_DIRS is the user's own: a settings file there never stands in for the machine's
// (with QSettings' system scope it replaced /etc/xdg, and with it the machine's key).
TEST(MachineSettingsTest, TheEnvironmentDoesNotMoveTheMachinesSettings)
{
    QTemporaryDir users;
    ASSERT_TRUE(QDir(users.path()).mkdir(QStringLiteral("payroll-updater")));
    Write(users.filePath(QStringLiteral("payroll-updater/settings.conf")),
          "[General]\nUpdateHost=users.example.com\nUpdateKey=users-key\n");
    ScopedEnv dirs("XDG_CONFIG_DIRS", QFile::encodeName(users.path()));
    ScopedEnv home("XDG_CONFIG_HOME", QFile::encodeName(users.path()));
    const QString previous = TMachineSettings::UseFileForTests(QString());
    const QString location = TMachineSettings::Location();
    const TMachineSettings settings = TMachineSettings::Read();
    TMachineSettings::UseFileForTests(previous);
    EXPECT_EQ(location, QStringLiteral("/etc/xdg/payroll-updater/settings.conf"));
    EXPECT_NE(settings.Host, QStringLiteral("users.example.com"));
    EXPECT_NE(settings.Key, QStringLiteral("users-key"));
}
#endif

#ifdef Q_OS_WIN
// The registry's values are read as the text they hold; a value of another type is named and
// not used.
TEST(MachineSettingsTest, TheRegistryValuesAreTextOnly)
{
    // A key of the test's own beside the machine's, read as the machine's would be.
    const QString name =
        QStringLiteral("SOFTWARE\\payroll-updater-test-%1\\settings").arg(GetCurrentProcessId());
    const std::wstring path = name.toStdWString();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "HKEY_LOCAL_MACHINE cannot be written by this account";
    const std::wstring host = L"@Variant(\\0\\0\\0\\x7f)";
    RegSetValueExW(key, L"UpdateHost", 0, REG_SZ, reinterpret_cast<const BYTE *>(host.c_str()),
                   DWORD((host.size() + 1) * sizeof(wchar_t)));
    const DWORD number = 7;
    RegSetValueExW(key, L"UpdateKey", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number),
                   sizeof number);
    RegCloseKey(key);
    const QString previousFile = TMachineSettings::UseFileForTests(QString());
    const QString previousKey = TMachineSettings::UseRegistryKeyForTests(name);
    const TMachineSettings settings = TMachineSettings::Read();
    const QString location = TMachineSettings::Location();
    TMachineSettings::UseRegistryKeyForTests(previousKey);
    TMachineSettings::UseFileForTests(previousFile);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\payroll-updater-test-%1")
                                          .arg(GetCurrentProcessId())
                                          .toStdWString()
                                          .c_str());
    EXPECT_EQ(location, QStringLiteral("HKEY_LOCAL_MACHINE\\") + name);
    EXPECT_EQ(settings.Host, QString::fromStdWString(host));
    EXPECT_TRUE(settings.Key.isEmpty());
    EXPECT_EQ(settings.Problem,
              QStringLiteral("Machine settings HKEY_LOCAL_MACHINE\\%1 hold values that are no "
                             "text, not used: UpdateKey")
                  .arg(name));
}
#endif

#ifdef Q_OS_WIN
// Group Policy's key, like the installer's, counts only when no account but the system, the
// administrators and the running one may change it; one that others may change is named and
// not used, and the other key's values stand.
TEST(MachineSettingsTest, AKeyOthersMayChangeIsNamedAndNotUsed)
{
    static const struct
    {
        const char *name;
        bool policy; ///< the policy key's access is changed, else the installer's
        const wchar_t *sddl;
        const char *problem; ///< after the key's name; empty: the key is used
    } rows[] = {
        {"administrators' policy", true, L"D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", ""},
        {"an entry for keys below only", true,
         L"D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)(A;CIIO;KA;;;CO)(A;CIIO;KA;;;BU)", ""},
        {"users may set values in the policy", true, L"D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x2;;;BU)",
         " not used: BUILTIN\\Users may change it"},
        {"everybody may write the policy", true, L"D:P(A;;KA;;;BA)(A;;KW;;;WD)",
         " not used: Everyone may change it"},
        {"users may write the installer's key", false, L"D:P(A;;KA;;;BA)(A;;KA;;;BU)",
         " not used: BUILTIN\\Users may change it"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScopedRegistrySettings keys({{QStringLiteral("UpdateHost"), QStringLiteral("msi-host")}},
                                    {{QStringLiteral("UpdateHost"), QStringLiteral("gp-host")}});
        if (!keys.Usable())
            GTEST_SKIP() << "HKEY_LOCAL_MACHINE cannot be written by this account";
        const QString changed = row.policy ? keys.PolicyKey() : keys.SettingsKey();
        ASSERT_TRUE(ScopedRegistrySettings::SetAccess(changed, row.sddl));
        const TMachineSettings settings = TMachineSettings::Read();
        if (!*row.problem) {
            EXPECT_EQ(settings.Host, QStringLiteral("gp-host"));
            EXPECT_TRUE(settings.Problem.isEmpty()) << settings.Problem.toStdString();
            continue;
        }
        EXPECT_EQ(settings.Problem, (row.policy ? QStringLiteral("Group Policy ")
                                                : QStringLiteral("Machine settings ")) +
                                        QStringLiteral("HKEY_LOCAL_MACHINE\\") + changed +
                                        QString::fromLatin1(row.problem));
        EXPECT_EQ(settings.Host,
                  row.policy ? QStringLiteral("msi-host") : QStringLiteral("gp-host"));
        EXPECT_TRUE(
            (row.policy ? TMachineSettings::ReadPolicy() : TMachineSettings::ReadInstalled())
                .Host.isEmpty());
    }
}

// Group Policy's values are text, as the installer's are: one of another type is named.
TEST(MachineSettingsTest, APolicyValueThatIsNoTextIsNamed)
{
    ScopedRegistrySettings keys({{QStringLiteral("UpdateKey"), QStringLiteral("msi-key")}},
                                {{QStringLiteral("UpdateHost"), QStringLiteral("gp-host")}});
    if (!keys.Usable())
        GTEST_SKIP() << "HKEY_LOCAL_MACHINE cannot be written by this account";
    ASSERT_TRUE(
        ScopedRegistrySettings::SetNumber(keys.PolicyKey(), QStringLiteral("UpdateKey"), 7));
    const TMachineSettings settings = TMachineSettings::Read();
    EXPECT_EQ(settings.Host, QStringLiteral("gp-host"));
    EXPECT_EQ(settings.Key, QStringLiteral("msi-key"));
    EXPECT_EQ(settings.Problem,
              QStringLiteral("Group Policy HKEY_LOCAL_MACHINE\\%1 hold values that are no text, "
                             "not used: UpdateKey")
                  .arg(keys.PolicyKey()));
}

// The machine's policy key is Group Policy's own; a test that names a settings file reads no
// policy of the machine's.
TEST(MachineSettingsTest, GroupPolicysKeyIsTheMachines)
{
    const QString previous = TMachineSettings::UsePolicyKeyForTests(QString());
    const QString location = TMachineSettings::PolicyLocation();
    TMachineSettings::UsePolicyKeyForTests(previous);
    EXPECT_EQ(location, QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\payroll-updater"));
    QTemporaryDir dir;
    const QString previousFile =
        TMachineSettings::UseFileForTests(dir.filePath(QStringLiteral("missing.conf")));
    const TMachineSettings policy = TMachineSettings::ReadPolicy();
    TMachineSettings::UseFileForTests(previousFile);
    EXPECT_TRUE(policy.Host.isEmpty() && policy.CaFile.isEmpty() && policy.Key.isEmpty() &&
                policy.Problem.isEmpty());
}
#else
// POSIX has one place for the machine's settings: no policy.
TEST(MachineSettingsTest, NoPolicyOnPosix)
{
    EXPECT_TRUE(TMachineSettings::PolicyLocation().isEmpty());
    const TMachineSettings policy = TMachineSettings::ReadPolicy();
    EXPECT_TRUE(policy.Host.isEmpty() && policy.CaFile.isEmpty() && policy.Key.isEmpty() &&
                policy.Problem.isEmpty());
}
#endif

TEST(MachineSettingsTest, AMissingFileIsNoSettings)
{
    QTemporaryDir dir;
    const QString previous =
        TMachineSettings::UseFileForTests(dir.filePath(QStringLiteral("missing.conf")));
    const TMachineSettings settings = TMachineSettings::Read();
    TMachineSettings::UseFileForTests(previous);
    EXPECT_TRUE(settings.Host.isEmpty() && settings.CaFile.isEmpty() && settings.Key.isEmpty());
    EXPECT_TRUE(settings.Problem.isEmpty()) << settings.Problem.toStdString();
}

// The product reads the system scope: the registry under HKEY_LOCAL_MACHINE on Windows, a
// file under the system configuration directory elsewhere. Only where is checked here, not
// what the machine holds.
TEST(MachineSettingsTest, TheMachinesSettingsLiveInTheSystemScope)
{
    const QString previous = TMachineSettings::UseFileForTests(QString());
    const QString location = TMachineSettings::Location();
    TMachineSettings::UseFileForTests(previous);
#ifdef Q_OS_WIN
    EXPECT_TRUE(location.contains(QLatin1String("HKEY_LOCAL_MACHINE\\"), Qt::CaseInsensitive))
        << location.toStdString();
    EXPECT_TRUE(
        location.endsWith(QLatin1String("\\payroll-updater\\settings"), Qt::CaseInsensitive))
        << location.toStdString();
#else
    EXPECT_EQ(location, QStringLiteral("/etc/xdg/payroll-updater/settings.conf"));
#endif
}

} // namespace
