#pragma once

#include "settings/MachineSettings.h"

#include <QMap>
#include <QSettings>
#include <QTemporaryDir>

// Machine settings for one scope: `values` in an INI file that TMachineSettings reads
// instead of the machine's; the file read before is read again afterwards.
class ScopedMachineSettings
{
public:
    explicit ScopedMachineSettings(const QMap<QString, QString> &values)
    {
        {
            QSettings file(Path(), QSettings::IniFormat);
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                file.setValue(it.key(), it.value());
        }
        m_previous = TMachineSettings::UseFileForTests(Path());
    }
    ~ScopedMachineSettings() { TMachineSettings::UseFileForTests(m_previous); }
    ScopedMachineSettings(const ScopedMachineSettings &) = delete;
    ScopedMachineSettings &operator=(const ScopedMachineSettings &) = delete;

    QString Path() const { return m_dir.filePath(QStringLiteral("settings.conf")); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};
