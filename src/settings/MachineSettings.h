#pragma once

#include <QString>

class QSettings;

/// The update settings an administrator set for the whole machine, read through QSettings in
/// the system scope (organisation "payroll-updater", application "settings", no fallbacks):
/// on Windows the registry key HKEY_LOCAL_MACHINE\SOFTWARE\payroll-updater\settings, on
/// POSIX the file /etc/xdg/payroll-updater/settings.conf (its [General] section). Only
/// administrators can write either. A value that is missing or blank is no setting.
struct TMachineSettings
{
    QString Host;   ///< "UpdateHost": the update server, as PAYROLL_UPDATE_HOST takes it
    QString CaFile; ///< "UpdateCa": PEM file of the authorities that vouch for a TLS server
    QString Key;    ///< "UpdateKey": the publisher's public key (base64)

    /// The machine's settings (or those of the file UseFileForTests named).
    static TMachineSettings Read();
    /// The settings held in `settings`, each value trimmed.
    static TMachineSettings ReadFrom(const QSettings &settings);
    /// Where Read() reads, as the log names it: the registry key or the file.
    static QString Location();
    /// For tests: Read() reads the INI file `path` instead of the machine's settings, so that
    /// no test depends on the machine it runs on. An empty path gives the machine's back.
    /// Returns the file read before (empty: the machine's).
    static QString UseFileForTests(const QString &path);
};
