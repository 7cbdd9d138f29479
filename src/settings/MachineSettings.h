#pragma once

#include <QByteArray>
#include <QString>

/// The update settings an administrator set for the whole machine, from fixed places that
/// only administrators can write and that nothing in a user's environment moves: on Windows
/// the registry key HKEY_LOCAL_MACHINE\SOFTWARE\payroll-updater\settings (string values,
/// written by the installer), and above it Group Policy's key
/// HKEY_LOCAL_MACHINE\SOFTWARE\Policies\payroll-updater (the same values): a value there
/// wins over the installer's. On POSIX the file /etc/xdg/payroll-updater/settings.conf (its
/// [General] section) is the one place. Values are plain text, whatever they look like. A
/// value that is missing or blank is no setting. A key that another account than the
/// system, the administrators, the installer's service or the running account may change
/// (its owner, or an entry of its access list that lets one write) is not used at all.
struct TMachineSettings
{
    QString Host;   ///< "UpdateHost": the update server, as PAYROLL_UPDATE_HOST takes it
    QString CaFile; ///< "UpdateCa": PEM file of the authorities that vouch for a TLS server
    QString Key;    ///< "UpdateKey": the publisher's public key (base64)
    QString Proxy;  ///< "UpdateProxy": the proxy URL, as --proxy takes it (ProxySetting)
    /// "UpdateRateLimit": the downloads' cap in bytes per second, as --limit-rate takes it
    QString RateLimit;
    /// One line for the log that names the settings and what is wrong with them: they cannot
    /// be read or parsed (then none of them is used), or others may write them (a file that
    /// everybody may write is not used). Empty when there is nothing to say.
    QString Problem;

    /// The machine's settings: each value from Group Policy where it sets one, else from the
    /// installer's settings (or those of the file UseFileForTests named). Problem names the
    /// problems of both, "; " between them.
    static TMachineSettings Read();
    /// The installer's settings alone (POSIX: the settings file), as Location() names them.
    static TMachineSettings ReadInstalled();
    /// Group Policy's settings alone, as PolicyLocation() names them; none on POSIX, and
    /// none when a test named its own settings file but no policy key of its own.
    static TMachineSettings ReadPolicy();
    /// The settings in the text of a settings file: "KEY=VALUE" lines in [General] or before
    /// any section, other sections skipped, blank lines and lines starting with ";" or "#"
    /// ignored; a value may be written in double quotes (inside them \" and \\ stand for " and
    /// \), and is trimmed otherwise. Any other line, text that is no UTF-8 or holds a NUL
    /// makes `problem` say why (e.g. "line 3 is no setting") and gives no settings.
    static TMachineSettings Parse(const QByteArray &text, QString *problem);
    /// Where ReadInstalled() reads, as the log names it: the registry key or the file.
    static QString Location();
    /// Where ReadPolicy() reads, as the log names it: Group Policy's registry key; empty on
    /// POSIX.
    static QString PolicyLocation();
    /// For tests: Read() reads the settings file `path` instead of the machine's settings, with
    /// the same checks, so that no test depends on the machine it runs on. An empty path gives
    /// the machine's back. Returns the file read before (empty: the machine's).
    static QString UseFileForTests(const QString &path);
    /// For tests on Windows: Read() reads the registry key HKEY_LOCAL_MACHINE\`key` instead
    /// of the machine's, so that a test may write one of its own. Empty gives the machine's
    /// back. Returns the key read before (empty: the machine's). Unused elsewhere.
    static QString UseRegistryKeyForTests(const QString &key);
    /// For tests on Windows: ReadPolicy() reads the registry key HKEY_LOCAL_MACHINE\`key`
    /// instead of Group Policy's. Empty gives the machine's back. Returns the key read before
    /// (empty: the machine's). Unused elsewhere.
    static QString UsePolicyKeyForTests(const QString &key);
};
