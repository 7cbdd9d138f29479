#pragma once

#include "settings/MachineSettings.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>

// Machine settings for one scope: `values` in a settings file that TMachineSettings reads
// instead of the machine's; the file read before is read again afterwards.
class ScopedMachineSettings
{
public:
    explicit ScopedMachineSettings(const QMap<QString, QString> &values)
    {
        QByteArray text = "[General]\n";
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            QString value = it.value();
            value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
                .replace(QLatin1Char('"'), QStringLiteral("\\\""));
            text += it.key().toUtf8() + "=\"" + value.toUtf8() + "\"\n";
        }
        QFile file(Path());
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
        file.close();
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
