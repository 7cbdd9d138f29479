#include "settings/MachineSettings.h"

#include <QSettings>
#include <QStringList>

#include <memory>
#include <utility>

namespace {

QString &TestFile()
{
    static QString path;
    return path;
}

std::unique_ptr<QSettings> Open()
{
    if (!TestFile().isEmpty())
        return std::make_unique<QSettings>(TestFile(), QSettings::IniFormat);
    auto settings =
        std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                    QStringLiteral("payroll-updater"), QStringLiteral("settings"));
    // Only this key or file: not the organisation's defaults beside it.
    settings->setFallbacksEnabled(false);
    return settings;
}

QString Text(const QSettings &settings, const QString &name)
{
    const QVariant value = settings.value(name);
    // An INI value with an unquoted comma reads as a list; the setting is the text as written.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(',')).trimmed();
    return value.toString().trimmed();
}

} // namespace

TMachineSettings TMachineSettings::Read()
{
    return ReadFrom(*Open());
}

TMachineSettings TMachineSettings::ReadFrom(const QSettings &settings)
{
    TMachineSettings result;
    result.Host = Text(settings, QStringLiteral("UpdateHost"));
    result.CaFile = Text(settings, QStringLiteral("UpdateCa"));
    result.Key = Text(settings, QStringLiteral("UpdateKey"));
    return result;
}

QString TMachineSettings::Location()
{
    return Open()->fileName();
}

QString TMachineSettings::UseFileForTests(const QString &path)
{
    return std::exchange(TestFile(), path);
}
