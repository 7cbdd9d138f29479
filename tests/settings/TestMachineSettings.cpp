#include "settings/MachineSettings.h"

#include "QStringPrinter.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

/// Reads the settings file holding `text`, as an administrator may have written it.
TMachineSettings ReadText(const QByteArray &text)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    file.close();
    const QString previous = TMachineSettings::UseFileForTests(path);
    const TMachineSettings settings = TMachineSettings::Read();
    TMachineSettings::UseFileForTests(previous);
    return settings;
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
        {"not a settings file\n\x01\x02", "", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const TMachineSettings settings = ReadText(row.text);
        EXPECT_EQ(settings.Host, QString::fromLatin1(row.host));
        EXPECT_EQ(settings.CaFile, QString::fromLatin1(row.ca));
        EXPECT_EQ(settings.Key, QString::fromLatin1(row.key));
    }
}

TEST(MachineSettingsTest, AMissingFileIsNoSettings)
{
    QTemporaryDir dir;
    const QString previous =
        TMachineSettings::UseFileForTests(dir.filePath(QStringLiteral("missing.conf")));
    const TMachineSettings settings = TMachineSettings::Read();
    TMachineSettings::UseFileForTests(previous);
    EXPECT_TRUE(settings.Host.isEmpty() && settings.CaFile.isEmpty() && settings.Key.isEmpty());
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
    EXPECT_TRUE(location.endsWith(QLatin1String("\\payroll-updater\\settings"), Qt::CaseInsensitive))
        << location.toStdString();
#else
    EXPECT_EQ(location, QStringLiteral("/etc/xdg/payroll-updater/settings.conf"));
#endif
}

} // namespace
