#pragma once

#include <QByteArray>
#include <QString>

/// The update settings an administrator set for the whole machine, from one fixed place that
/// only administrators can write and that nothing in a user's environment moves: on Windows
/// the registry key HKEY_LOCAL_MACHINE\SOFTWARE\payroll-updater\settings (string values), on
/// POSIX the file /etc/xdg/payroll-updater/settings.conf (its [General] section). Values are
/// plain text, whatever they look like. A value that is missing or blank is no setting.
struct TMachineSettings
{
    QString Host;   ///< "UpdateHost": the update server, as PAYROLL_UPDATE_HOST takes it
    QString CaFile; ///< "UpdateCa": PEM file of the authorities that vouch for a TLS server
    QString Key;    ///< "UpdateKey": the publisher's public key (base64)
    /// "UpdateRateLimit": the downloads' cap in bytes per second, as --limit-rate takes it
    QString RateLimit;
    /// One line for the log that names the settings and what is wrong with them: they cannot
    /// be read or parsed (then none of them is used), or others may write them (a file that
    /// everybody may write is not used). Empty when there is nothing to say.
    QString Problem;

    /// The machine's settings (or those of the file UseFileForTests named).
    static TMachineSettings Read();
    /// The settings in the text of a settings file: "KEY=VALUE" lines in [General] or before
    /// any section, other sections skipped, blank lines and lines starting with ";" or "#"
    /// ignored; a value may be written in double quotes (inside them \" and \\ stand for " and
    /// \), and is trimmed otherwise. Any other line, text that is no UTF-8 or holds a NUL
    /// makes `problem` say why (e.g. "line 3 is no setting") and gives no settings.
    static TMachineSettings Parse(const QByteArray &text, QString *problem);
    /// Where Read() reads, as the log names it: the registry key or the file.
    static QString Location();
    /// For tests: Read() reads the settings file `path` instead of the machine's settings, with
    /// the same checks, so that no test depends on the machine it runs on. An empty path gives
    /// the machine's back. Returns the file read before (empty: the machine's).
    static QString UseFileForTests(const QString &path);
    /// For tests on Windows: Read() reads the registry key HKEY_LOCAL_MACHINE\`key` instead
    /// of the machine's, so that a test may write one of its own. Empty gives the machine's
    /// back. Returns the key read before (empty: the machine's). Unused elsewhere.
    static QString UseRegistryKeyForTests(const QString &key);
};
