#pragma once

#include <QByteArray>
#include <QDir>
#include <QtGlobal>

#include <optional>

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, std::optional<QByteArray> value)
        : m_name(name),
          m_old(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                : std::nullopt)
    {
        set(value);
    }
    ~ScopedEnv() { set(m_old); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    void set(const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    const char *m_name;
    std::optional<QByteArray> m_old;
};

// The variables the updater reads for the temporary directory and the operator's account.
#ifdef Q_OS_WIN
inline constexpr const char *TempDirVariable = "TEMP";
inline constexpr const char *AccountVariable = "USERNAME";
#else
inline constexpr const char *TempDirVariable = "TMPDIR";
inline constexpr const char *AccountVariable = "USER";
#endif
// Where payroll-update keeps its working files.
inline constexpr const char *StateVariable = "PAYROLL_UPDATE_STATE";

/// `dir` as the temporary directory variable names it: native separators, one at the end.
inline QByteArray TempDirValue(const QString &dir)
{
    return (QDir::toNativeSeparators(dir) + QDir::separator()).toUtf8();
}
