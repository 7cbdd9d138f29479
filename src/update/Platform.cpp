#include "update/Platform.h"

#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "settings/UpdateSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Platform {

QChar PathSeparator()
{
#ifdef Q_OS_WIN
    return QLatin1Char('\\');
#else
    return QLatin1Char('/');
#endif
}

#ifndef Q_OS_WIN
namespace {

/// `path` is a directory of the running account's own that no other account may enter.
bool IsPrivateDirectory(const QString &path)
{
    struct stat st;
    return path.startsWith(QLatin1Char('/')) &&
           lstat(NativePath::Encode(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

QString WithSeparator(QString dir)
{
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

} // namespace
#endif

QString TempDirectory()
{
#ifdef Q_OS_WIN
    QString dir = qEnvironmentVariable("TEMP");
    if (!dir.endsWith(PathSeparator()))
        dir += PathSeparator();
    return dir;
#else
    // The shared /tmp is no place for names other accounts can take first.
    const QString tmpdir = NativePath::Decode(qgetenv("TMPDIR"));
    if (IsPrivateDirectory(tmpdir))
        return WithSeparator(tmpdir);
    const QString runtime = NativePath::Decode(qgetenv("XDG_RUNTIME_DIR"));
    if (IsPrivateDirectory(runtime))
        return WithSeparator(runtime);
    const QString shared =
        tmpdir.startsWith(QLatin1Char('/')) ? WithSeparator(tmpdir) : QStringLiteral("/tmp/");
    return shared + PrivateTempName() + QLatin1Char('/');
#endif
}

QString PrivateTempPrefix()
{
    return QStringLiteral("payroll-updater-");
}

QString PrivateTempName()
{
#ifdef Q_OS_WIN
    return PrivateTempPrefix() + AccountName();
#else
    return PrivateTempPrefix() + QString::number(geteuid());
#endif
}

QString PrepareTempDirectory()
{
#ifdef Q_OS_WIN
    return {};
#else
    QString dir = TempDirectory();
    dir.chop(1);
    if (IsPrivateDirectory(dir))
        return {};
    if (const QString why = PrivateFiles::EnsurePrivateDirectory(dir); !why.isEmpty())
        return QStringLiteral("Working directory %1 refused: %2").arg(dir, why);
    return {};
#endif
}

OwnPlaces OwnWorkingPlaces()
{
    OwnPlaces places;
    const QString system = QStringLiteral("PayrollSys.zip");
    const QString state = StateDirectory();
    places.Directories << state;
    places.Files << state + PathSeparator() + system << TempDirectory() + system;
#ifndef Q_OS_WIN
    // Root's, which the window of an administrator's account meets on the drive.
    places.Directories << QStringLiteral("/var/lib/payroll-update");
    QString window = TempDirectory();
    window.chop(1);
    if (window.endsWith(QLatin1Char('/') + PrivateTempName()))
        places.Directories << window;
#endif
    places.Directories.removeDuplicates();
    return places;
}

QString StateDirectory()
{
    const QString fromEnv = qEnvironmentVariable("PAYROLL_UPDATE_STATE");
    if (!fromEnv.isEmpty())
        return QDir::toNativeSeparators(QDir::cleanPath(fromEnv));
    const QString name = QStringLiteral("payroll-update");
#ifdef Q_OS_WIN
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty())
        return QDir::toNativeSeparators(QDir::cleanPath(local + QLatin1Char('/') + name));
    return TempDirectory() + name + QLatin1Char('-') + AccountName();
#else
    if (geteuid() == 0)
        return QStringLiteral("/var/lib/") + name;
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(state + QLatin1Char('/') + name);
    const QString home = qEnvironmentVariable("HOME");
    if (home.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(home + QStringLiteral("/.local/state/") + name);
    return TempDirectory() + name + QLatin1Char('-') + QString::number(geteuid());
#endif
}

QString UpdateLockPath()
{
    const QString fromEnv = qEnvironmentVariable("PAYROLL_UPDATE_LOCK");
    if (!fromEnv.isEmpty())
        return QDir::toNativeSeparators(QDir::cleanPath(fromEnv));
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("payroll-update");
    QString data = qEnvironmentVariable("ProgramData");
    if (data.isEmpty())
        data = QStringLiteral("C:\\ProgramData");
    return QDir::toNativeSeparators(
        QDir::cleanPath(data + QLatin1Char('/') + name + QStringLiteral("/update.lock")));
#else
    // Root's directory, never the shared /run/lock: nobody else may create or replace the
    // lock there.
    return QStringLiteral("/var/lib/payroll-updater/update.lock");
#endif
}

QString AccountName()
{
#ifdef Q_OS_WIN
    return qEnvironmentVariable("USERNAME");
#else
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty())
        name = qEnvironmentVariable("LOGNAME");
    // A service or a remote run may have neither: the account the process runs as.
    if (name.isEmpty()) {
        if (const passwd *account = getpwuid(geteuid()))
            name = QString::fromLocal8Bit(account->pw_name);
    }
    return name;
#endif
}

QString UpdateHost()
{
    return UpdateSettings::Host().Value;
}

QString UpdateKey()
{
    return UpdateSettings::Key().Value;
}

QString UpdateCaFile()
{
    return UpdateSettings::CaFile().Value;
}

bool IsDriveMount(const QString &mountPoint, const QByteArray &fsType)
{
    // Kernel and runtime filesystems that hold no installed programs.
    static const QByteArray pseudo[] = {
        "proc",        "sysfs",     "devtmpfs", "devpts",     "cgroup",      "cgroup2",
        "mqueue",      "debugfs",   "tracefs",  "securityfs", "pstore",      "bpf",
        "autofs",      "hugetlbfs", "configfs", "fusectl",    "binfmt_misc", "efivarfs",
        "rpc_pipefs",  "nsfs",      "ramfs",    "selinuxfs",  "rootfs",      "fuse.gvfsd-fuse",
        "fuse.portal", "squashfs",
    };
    if (std::find(std::begin(pseudo), std::end(pseudo), fsType) != std::end(pseudo))
        return false;
    if (mountPoint == QLatin1String("/"))
        return true;
    // Runtime trees mount tmpfs and friends; none of them is a drive.
    static const char *const runtimeTrees[] = {"/proc", "/sys", "/dev", "/run"};
    for (const char *tree : runtimeTrees) {
        const QString t = QLatin1String(tree);
        if (mountPoint == t || mountPoint.startsWith(t + QLatin1Char('/')))
            return false;
    }
    return true;
}

QStringList MachineDrives()
{
    QStringList drives;
#ifdef Q_OS_WIN
    for (const QFileInfo &root : QDir::drives())
        drives << root.path().left(1).toUpper();
#else
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        const QString path = volume.rootPath();
        if (IsDriveMount(path, volume.fileSystemType()) && !drives.contains(path))
            drives << path;
    }
    std::sort(drives.begin(), drives.end());
    drives.removeAll(QStringLiteral("/"));
    drives.prepend(QStringLiteral("/"));
#endif
    return drives;
}

QString DefaultDrive()
{
#ifdef Q_OS_WIN
    return QStringLiteral("C");
#else
    return QStringLiteral("/");
#endif
}

QString DriveRoot(const QString &drive)
{
#ifdef Q_OS_WIN
    // A letter, with or without its colon, is the drive; a longer path (a directory chosen
    // in the drive's place) is taken as it is.
    const bool letter = !drive.isEmpty() && drive.size() <= 2 && drive.front().isLetter() &&
                        (drive.size() == 1 || drive.at(1) == QLatin1Char(':'));
    return letter ? drive.left(1) + QLatin1Char(':') : QDir::toNativeSeparators(drive);
#else
    return drive;
#endif
}

void ProcessMessages()
{
    QCoreApplication::processEvents();
}

} // namespace Platform
