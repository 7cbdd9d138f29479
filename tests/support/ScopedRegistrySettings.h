#pragma once

#ifdef Q_OS_WIN

#include "settings/MachineSettings.h"

#include <QMap>
#include <QString>

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

// Machine settings in registry keys of the test's own for one scope, read in place of the
// installer's key and Group Policy's: HKEY_LOCAL_MACHINE\SOFTWARE\payroll-updater-test-PID-N
// with the subkeys "settings" and "policy", each given its string values (a key with no
// values is not made). The keys go with the scope; the keys read before are read again.
class ScopedRegistrySettings
{
public:
    ScopedRegistrySettings(const QMap<QString, QString> &installed,
                           const QMap<QString, QString> &policy)
    {
        static int made = 0;
        m_root = QStringLiteral("SOFTWARE\\payroll-updater-test-%1-%2")
                     .arg(GetCurrentProcessId())
                     .arg(++made);
        m_usable = Write(SettingsKey(), installed) && Write(PolicyKey(), policy);
        m_previousFile = TMachineSettings::UseFileForTests(QString());
        m_previousKey = TMachineSettings::UseRegistryKeyForTests(SettingsKey());
        m_previousPolicy = TMachineSettings::UsePolicyKeyForTests(PolicyKey());
    }
    ~ScopedRegistrySettings()
    {
        TMachineSettings::UsePolicyKeyForTests(m_previousPolicy);
        TMachineSettings::UseRegistryKeyForTests(m_previousKey);
        TMachineSettings::UseFileForTests(m_previousFile);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_root.toStdWString().c_str());
    }
    ScopedRegistrySettings(const ScopedRegistrySettings &) = delete;
    ScopedRegistrySettings &operator=(const ScopedRegistrySettings &) = delete;

    /// False when HKEY_LOCAL_MACHINE cannot be written by this account (then skip).
    bool Usable() const { return m_usable; }
    QString SettingsKey() const { return m_root + QStringLiteral("\\settings"); }
    QString PolicyKey() const { return m_root + QStringLiteral("\\policy"); }

    /// Gives the key `path` (below HKEY_LOCAL_MACHINE) the security descriptor `sddl`.
    static bool SetAccess(const QString &path, const wchar_t *sddl)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.toStdWString().c_str(), 0, WRITE_DAC, &key) !=
            ERROR_SUCCESS)
            return false;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        bool set = false;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                                 nullptr)) {
            set = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
            LocalFree(descriptor);
        }
        RegCloseKey(key);
        return set;
    }

    /// Writes the value `name` of the key `path` as a REG_DWORD.
    static bool SetNumber(const QString &path, const QString &name, DWORD number)
    {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.toStdWString().c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const bool set =
            RegSetValueExW(key, name.toStdWString().c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&number), sizeof number) == ERROR_SUCCESS;
        RegCloseKey(key);
        return set;
    }

private:
    static bool Write(const QString &path, const QMap<QString, QString> &values)
    {
        if (values.isEmpty())
            return true;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.toStdWString().c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        bool written = true;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            const std::wstring value = it.value().toStdWString();
            written = written &&
                      RegSetValueExW(key, it.key().toStdWString().c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE *>(value.c_str()),
                                     DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        return written;
    }

    QString m_root;
    bool m_usable = false;
    QString m_previousFile, m_previousKey, m_previousPolicy;
};

#endif
