#include "settings/MachineSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

#include <functional>
#include <iterator>
#include <utility>

#ifdef Q_OS_WIN
#include "files/PrivateFiles.h"

#include <QScopeGuard>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

/// The names of the settings, in the order of TMachineSettings' fields.
const char *const Names[] = {"UpdateHost", "UpdateCa", "UpdateKey", "UpdateProxy",
                             "UpdateRateLimit"};

/// A settings file is a few lines; anything larger is no settings file.
constexpr qint64 MaxFileSize = 64 * 1024;

QString &TestFile()
{
    static QString path;
    return path;
}

QString &TestRegistryKey()
{
    static QString key;
    return key;
}

QString &TestPolicyKey()
{
    static QString key;
    return key;
}

QString *Field(TMachineSettings &settings, int index)
{
    QString *fields[] = {&settings.Host, &settings.CaFile, &settings.Key, &settings.Proxy,
                         &settings.RateLimit};
    return fields[index];
}

const QString &Field(const TMachineSettings &settings, int index)
{
    return *Field(const_cast<TMachineSettings &>(settings), index);
}

/// `value` as a setting: the text inside double quotes with \" and \\ taken for " and \, or
/// the text as it is written.
QString Unquoted(const QString &value)
{
    if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) ||
        !value.endsWith(QLatin1Char('"')))
        return value;
    QString text;
    for (qsizetype i = 1; i + 1 < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 2 < value.size() &&
            (value.at(i + 1) == QLatin1Char('"') || value.at(i + 1) == QLatin1Char('\\')))
            text += value.at(++i);
        else
            text += c;
    }
    return text;
}

QString ProblemWith(const QString &what)
{
    return QStringLiteral("Machine settings %1 %2").arg(TMachineSettings::Location(), what);
}

/// The value of each field of `over` that holds one, else that of `under`.
TMachineSettings Merged(const TMachineSettings &over, const TMachineSettings &under)
{
    TMachineSettings settings = under;
    for (int i = 0; i < int(std::size(Names)); ++i) {
        const QString &value = Field(over, i);
        if (!value.trimmed().isEmpty())
            *Field(settings, i) = value;
    }
    QStringList problems;
    for (const QString &problem : {over.Problem, under.Problem})
        if (!problem.isEmpty())
            problems << problem;
    settings.Problem = problems.join(QStringLiteral("; "));
    return settings;
}

/// The settings of the file `path` (the machine's or a test's), checked as the machine's.
TMachineSettings ReadFile(const QString &path)
{
    TMachineSettings none;
#ifdef Q_OS_WIN
    QFile file(path);
    if (!file.exists())
        return none;
    if (!file.open(QIODevice::ReadOnly)) {
        none.Problem = ProblemWith(QStringLiteral("cannot be read: ") + file.errorString());
        return none;
    }
    if (file.size() > MaxFileSize) {
        none.Problem = ProblemWith(QStringLiteral("not used: it is larger than 64 KiB"));
        return none;
    }
    const QByteArray text = file.readAll();
    QString warning;
#else
    const QByteArray name = QFile::encodeName(path);
    // Followed when it is a link: an administrator's configuration may keep it elsewhere.
    const int fd = open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            none.Problem = ProblemWith(QStringLiteral("cannot be read: ") +
                                       QString::fromLocal8Bit(std::strerror(errno)));
        return none;
    }
    struct stat st;
    QByteArray text;
    QString refused;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refused = QStringLiteral("not used: it is no regular file");
    } else if (st.st_size > MaxFileSize) {
        refused = QStringLiteral("not used: it is larger than 64 KiB");
    } else {
        text.resize(qsizetype(st.st_size));
        qsizetype got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, size_t(text.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                refused = QStringLiteral("cannot be read: ") +
                          QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        text.truncate(got);
    }
    close(fd);
    // Who else may write the file, or its directory (and so put another file in its place).
    struct stat dir;
    const QByteArray dirName = QFile::encodeName(QFileInfo(path).absolutePath());
    const bool dirKnown = stat(dirName.constData(), &dir) == 0;
    if (refused.isEmpty() && (st.st_mode & S_IWOTH))
        refused = QStringLiteral("not used: everybody may write to it");
    if (refused.isEmpty() && dirKnown && (dir.st_mode & S_IWOTH))
        refused = QStringLiteral("not used: everybody may write to its directory");
    if (!refused.isEmpty()) {
        none.Problem = ProblemWith(refused);
        return none;
    }
    QString warning;
    if (st.st_uid != 0)
        warning = QStringLiteral("may be changed by another account than root: it belongs to "
                                 "uid %1")
                      .arg(st.st_uid);
    else if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        warning = QStringLiteral("may be changed by another account than root: group %1 may "
                                 "write to it")
                      .arg(st.st_gid);
    else if (dirKnown && (dir.st_uid != 0 || ((dir.st_mode & S_IWGRP) && dir.st_gid != 0)))
        warning = QStringLiteral("may be replaced by another account than root: its directory "
                                 "is not root's alone");
#endif
    QString why;
    TMachineSettings settings = TMachineSettings::Parse(text, &why);
    if (!why.isEmpty()) {
        none.Problem = ProblemWith(QStringLiteral("not used: ") + why);
        return none;
    }
    if (!warning.isEmpty())
        settings.Problem = ProblemWith(warning);
    return settings;
}

#ifdef Q_OS_WIN
/// The key below HKEY_LOCAL_MACHINE that holds the machine's settings.
QString RegistryKey()
{
    return TestRegistryKey().isEmpty() ? QStringLiteral("SOFTWARE\\payroll-updater\\settings")
                                       : TestRegistryKey();
}

/// The key below HKEY_LOCAL_MACHINE that Group Policy writes its settings to.
QString PolicyKey()
{
    return TestPolicyKey().isEmpty() ? QStringLiteral("SOFTWARE\\Policies\\payroll-updater")
                                     : TestPolicyKey();
}

/// How the log names the account `sid`: DOMAIN\name, or the SID when it has no name.
QString AccountName(PSID sid)
{
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return domainSize > 0 ? QString::fromWCharArray(domain) + QLatin1Char('\\') +
                                    QString::fromWCharArray(name)
                              : QString::fromWCharArray(name);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const QString shown = QString::fromWCharArray(text);
    LocalFree(text);
    return shown;
}

/// Whether whoever `sid` is may set what every run on the machine does anyway: the system,
/// the administrators, the installer's service, or the account this runs as.
bool Trusted(PSID sid)
{
    static const wchar_t *const installer =
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    if (IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || PrivateFiles::IsRunningAccount(sid))
        return true;
    PSID trustedInstaller = nullptr;
    if (!ConvertStringSidToSidW(installer, &trustedInstaller))
        return false;
    const bool same = EqualSid(sid, trustedInstaller);
    LocalFree(trustedInstaller);
    return same;
}

/// Why the open key `key` is no place for settings: an owner or an entry of its access list
/// lets another account than those Trusted() names change it. Empty when none does.
QString OthersMayChange(HKEY key)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD code = GetSecurityInfo(key, SE_REGISTRY_KEY,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &descriptor);
        code != ERROR_SUCCESS)
        return QStringLiteral("its access list cannot be read: ") + qt_error_string(int(code));
    const auto freeDescriptor = qScopeGuard([&] { LocalFree(descriptor); });
    if (owner && !Trusted(owner))
        return QStringLiteral("it belongs to ") + AccountName(owner);
    if (!dacl)
        return QStringLiteral("everybody may change it (it has no access list)");
    constexpr ACCESS_MASK Changes = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&header)))
            continue;
        // An entry only for keys made below this one says nothing about this one.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        const PSID sid = PSID(const_cast<DWORD *>(&allowed->SidStart));
        if ((allowed->Mask & Changes) && !Trusted(sid))
            return AccountName(sid) + QStringLiteral(" may change it");
    }
    return {};
}

/// The settings in the registry key HKEY_LOCAL_MACHINE\`path`: string values only, read as
/// the text they hold, from a key that only the administrators (and the system) may change.
/// `problemWith` makes the log line of a problem.
TMachineSettings ReadRegistry(const QString &path,
                              const std::function<QString(const QString &)> &problemWith)
{
    TMachineSettings settings;
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.toStdWString().c_str(), 0,
                                         KEY_QUERY_VALUE | READ_CONTROL, &key);
    if (opened == ERROR_FILE_NOT_FOUND)
        return settings;
    if (opened != ERROR_SUCCESS) {
        settings.Problem =
            problemWith(QStringLiteral("cannot be read: ") + qt_error_string(opened));
        return settings;
    }
    const auto closeKey = qScopeGuard([&] { RegCloseKey(key); });
    if (const QString others = OthersMayChange(key); !others.isEmpty()) {
        settings.Problem = problemWith(QStringLiteral("not used: ") + others);
        return settings;
    }
    QStringList notText;
    for (int i = 0; i < int(std::size(Names)); ++i) {
        const std::wstring name = QString::fromLatin1(Names[i]).toStdWString();
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            continue;
        if (type != REG_SZ) {
            notText << QString::fromLatin1(Names[i]);
            continue;
        }
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = DWORD(value.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE *>(value.data()), &got) != ERROR_SUCCESS)
            continue;
        value.resize(got / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
        *Field(settings, i) = QString::fromStdWString(value).trimmed();
    }
    if (!notText.isEmpty())
        settings.Problem = problemWith(QStringLiteral("hold values that are no text, not used: ") +
                                       notText.join(QStringLiteral(", ")));
    return settings;
}
#endif

} // namespace

TMachineSettings TMachineSettings::Parse(const QByteArray &text, QString *problem)
{
    TMachineSettings settings;
    const auto fail = [&](const QString &why) {
        if (problem)
            *problem = why;
        return TMachineSettings();
    };
    if (text.contains('\0'))
        return fail(QStringLiteral("it holds a NUL byte"));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString decoded = decoder.decode(text);
    if (decoder.hasError())
        return fail(QStringLiteral("it is no UTF-8 text"));
    const QStringList lines = decoded.split(QLatin1Char('\n'));
    bool general = true;
    for (qsizetype number = 0; number < lines.size(); ++number) {
        QString line = lines.at(number).trimmed();
        // A byte-order mark some editors write is no part of the first line.
        if (number == 0 && line.startsWith(QChar(0xFEFF)))
            line = line.mid(1).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            general = line.mid(1, line.size() - 2).trimmed() == QLatin1String("General");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return fail(QStringLiteral("line %1 is no setting (KEY=VALUE)").arg(number + 1));
        if (!general)
            continue;
        const QString key = line.left(equals).trimmed();
        for (int i = 0; i < int(std::size(Names)); ++i)
            if (key == QLatin1String(Names[i]))
                *Field(settings, i) = Unquoted(line.mid(equals + 1).trimmed()).trimmed();
    }
    if (problem)
        problem->clear();
    return settings;
}

TMachineSettings TMachineSettings::Read()
{
    return Merged(ReadPolicy(), ReadInstalled());
}

TMachineSettings TMachineSettings::ReadInstalled()
{
    if (!TestFile().isEmpty())
        return ReadFile(TestFile());
#ifdef Q_OS_WIN
    return ReadRegistry(RegistryKey(), ProblemWith);
#else
    return ReadFile(Location());
#endif
}

TMachineSettings TMachineSettings::ReadPolicy()
{
#ifdef Q_OS_WIN
    // A test that names its own settings file reads no policy of the machine's either.
    if (!TestFile().isEmpty() && TestPolicyKey().isEmpty())
        return {};
    return ReadRegistry(PolicyKey(), [](const QString &what) {
        return QStringLiteral("Group Policy %1 %2").arg(PolicyLocation(), what);
    });
#else
    return {};
#endif
}

QString TMachineSettings::Location()
{
    if (!TestFile().isEmpty())
        return TestFile();
#ifdef Q_OS_WIN
    return QStringLiteral("HKEY_LOCAL_MACHINE\\") + RegistryKey();
#else
    // Never the environment's XDG_CONFIG_DIRS: a user's own list would replace the machine's.
    return QStringLiteral("/etc/xdg/payroll-updater/settings.conf");
#endif
}

QString TMachineSettings::PolicyLocation()
{
#ifdef Q_OS_WIN
    return QStringLiteral("HKEY_LOCAL_MACHINE\\") + PolicyKey();
#else
    return {};
#endif
}

QString TMachineSettings::UseFileForTests(const QString &path)
{
    return std::exchange(TestFile(), path);
}

QString TMachineSettings::UseRegistryKeyForTests(const QString &key)
{
    return std::exchange(TestRegistryKey(), key);
}

QString TMachineSettings::UsePolicyKeyForTests(const QString &key)
{
    return std::exchange(TestPolicyKey(), key);
}
