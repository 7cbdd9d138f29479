#include "update/Platform.h"

#include "QStringPrinter.h"
#include "ScopedEnv.h"
#include "SystemHelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

TEST(PlatformTest, DriveMounts)
{
    static const struct
    {
        const char *mount;
        const char *type;
        bool drive;
    } rows[] = {
        {"/", "ext4", true},
        {"/", "overlay", true},
        {"/home", "xfs", true},
        {"/mnt/share", "nfs4", true},
        {"/media/usb", "vfat", true},
        {"/tmp", "tmpfs", true},
        {"/proc", "proc", false},
        {"/sys", "sysfs", false},
        {"/dev", "devtmpfs", false},
        {"/dev/shm", "tmpfs", false},
        {"/run", "tmpfs", false},
        {"/run/user/1000", "tmpfs", false},
        {"/sys/fs/cgroup", "cgroup2", false},
        {"/proc/sys/fs/binfmt_misc", "binfmt_misc", false},
        {"/devices", "ext4", true},
        {"/running", "ext4", true},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Platform::IsDriveMount(QString::fromLatin1(row.mount), row.type), row.drive)
            << row.mount << " " << row.type;
}

#ifdef Q_OS_WIN
TEST(PlatformTest, TempDirectory)
{
    static const struct
    {
        const char *value; ///< nullptr: unset
        const char *directory;
    } rows[] = {
        // TEMP as it is; without it the bare separator, the current drive's root.
        {"C:\\Users\\op\\Temp", "C:\\Users\\op\\Temp\\"},
        {"C:\\Users\\op\\Temp\\", "C:\\Users\\op\\Temp\\"},
        {"D:\\", "D:\\"},
        {nullptr, "\\"},
        {"", "\\"},
    };
    // The other system's variable is never read.
    ScopedEnv other("TMPDIR", QByteArray("/var/other"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        ScopedEnv env(TempDirVariable,
                      row.value ? std::optional<QByteArray>(row.value) : std::nullopt);
        EXPECT_EQ(Platform::TempDirectory(), QString::fromUtf8(row.directory));
        EXPECT_EQ(Platform::PrepareTempDirectory(), QString());
    }
}
#else
// The window's working files live where only the operator's account may go, as TEMP is on
// Windows: TMPDIR or XDG_RUNTIME_DIR when private, else a directory of its own in the shared
// temporary directory.
TEST(PlatformTest, TheWindowsWorkingDirectoryIsPrivateToTheAccount)
{
    QTemporaryDir top;
    const auto make = [&](const char *name, mode_t mode) {
        const QString dir = top.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(QDir().mkdir(dir));
        EXPECT_EQ(chmod(QFile::encodeName(dir).constData(), mode), 0);
        return dir;
    };
    const QString own = make("own", 0700);
    const QString shared = make("shared", 01777);
    const QString wide = make("wide", 0755);
    const QString runtime = make("runtime", 0700);
    const QString name = Platform::PrivateTempName();
    EXPECT_EQ(name, QStringLiteral("payroll-updater-%1").arg(geteuid()));
    ScopedEnv other("TEMP", QByteArray("C:\\Other"));
    const struct
    {
        std::optional<QString> tmpdir, runtime;
        QString directory;
    } rows[] = {
        {own, runtime, own + QLatin1Char('/')},
        {own + QLatin1Char('/'), std::nullopt, own + QLatin1Char('/')},
        {shared, runtime, runtime + QLatin1Char('/')},
        {shared, wide, shared + QLatin1Char('/') + name + QLatin1Char('/')},
        {shared, std::nullopt, shared + QLatin1Char('/') + name + QLatin1Char('/')},
        {std::nullopt, std::nullopt, QStringLiteral("/tmp/") + name + QLatin1Char('/')},
        {QStringLiteral("relative"), std::nullopt,
         QStringLiteral("/tmp/") + name + QLatin1Char('/')},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE((row.tmpdir.value_or(QStringLiteral("unset")) + QLatin1Char(' ') +
                      row.runtime.value_or(QStringLiteral("unset")))
                         .toStdString());
        ScopedEnv tmpdir("TMPDIR", row.tmpdir ? std::optional<QByteArray>(row.tmpdir->toUtf8())
                                              : std::nullopt);
        ScopedEnv xdg("XDG_RUNTIME_DIR", row.runtime
                                             ? std::optional<QByteArray>(row.runtime->toUtf8())
                                             : std::nullopt);
        EXPECT_EQ(Platform::TempDirectory(), row.directory);
    }

    // The directory of its own is made private; one that exists otherwise is refused.
    ScopedEnv tmpdir("TMPDIR", shared.toUtf8());
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    const QString mine = shared + QLatin1Char('/') + name;
    const QByteArray mineName = QFile::encodeName(mine);
    EXPECT_EQ(Platform::PrepareTempDirectory(), QString());
    struct stat st;
    ASSERT_EQ(lstat(mineName.constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Platform::PrepareTempDirectory(), QString()) << "a second time it is there";

    ASSERT_EQ(chmod(mineName.constData(), 0755), 0);
    EXPECT_EQ(Platform::PrepareTempDirectory(),
              QStringLiteral("Working directory %1 refused: its mode 0755 lets other accounts in "
                             "(it must be 0700)")
                  .arg(mine));
    ASSERT_EQ(rmdir(mineName.constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(own).constData(), mineName.constData()), 0);
    EXPECT_EQ(
        Platform::PrepareTempDirectory(),
        QStringLiteral("Working directory %1 refused: a symbolic link is in its place").arg(mine));
    ASSERT_EQ(unlink(mineName.constData()), 0);
    if (!SystemHelpers::NoOtherAccount().empty())
        return;
    ASSERT_EQ(mkdir(mineName.constData(), 0700), 0);
    ASSERT_TRUE(SystemHelpers::GiveTo(mine, SystemHelpers::OtherAccount));
    EXPECT_EQ(Platform::PrepareTempDirectory(),
              QStringLiteral("Working directory %1 refused: it belongs to another account (uid "
                             "65534)")
                  .arg(mine));
}
#endif

TEST(PlatformTest, AccountName)
{
#ifdef Q_OS_WIN
    ScopedEnv user("USER", QByteArray("posix-name"));
    ScopedEnv logname("LOGNAME", QByteArray("other"));
    {
        ScopedEnv name("USERNAME", QByteArray("operator"));
        EXPECT_EQ(Platform::AccountName(), QStringLiteral("operator"));
    }
    {
        // USERNAME alone names the operator on Windows.
        ScopedEnv name("USERNAME", std::nullopt);
        EXPECT_EQ(Platform::AccountName(), QString());
    }
#else
    {
        ScopedEnv user("USER", QByteArray("operator"));
        ScopedEnv logname("LOGNAME", QByteArray("other"));
        EXPECT_EQ(Platform::AccountName(), QStringLiteral("operator"));
    }
    {
        ScopedEnv user("USER", std::nullopt);
        ScopedEnv logname("LOGNAME", QByteArray("other"));
        EXPECT_EQ(Platform::AccountName(), QStringLiteral("other"));
    }
    {
        // Without either (a service, a remote run) the process's own account is used.
        ScopedEnv user("USER", std::nullopt);
        ScopedEnv logname("LOGNAME", std::nullopt);
        EXPECT_FALSE(Platform::AccountName().isEmpty());
    }
#endif
}

TEST(PlatformTest, UpdateHostFromEnvironment)
{
    ScopedEnv host("PAYROLL_UPDATE_HOST", QByteArray(" 127.0.0.1:2121 "));
    EXPECT_EQ(Platform::UpdateHost(), QStringLiteral("127.0.0.1:2121"));
}

#ifdef Q_OS_WIN
TEST(PlatformTest, DrivesAreLettersAndCIsTheDefault)
{
    const QStringList drives = Platform::MachineDrives();
    EXPECT_TRUE(drives.contains(QStringLiteral("C"))) << qPrintable(drives.join(' '));
    for (const QString &drive : drives)
        EXPECT_TRUE(drive.size() == 1 && drive[0] >= QLatin1Char('A') &&
                    drive[0] <= QLatin1Char('Z'))
            << qPrintable(drive);
    EXPECT_EQ(QStringList(drives).removeDuplicates(), 0);
    EXPECT_EQ(Platform::DefaultDrive(), QStringLiteral("C"));
    // A search starts on the drive itself, letter and colon.
    EXPECT_EQ(Platform::DriveRoot(Platform::DefaultDrive()), QStringLiteral("C:"));
    EXPECT_EQ(Platform::DriveRoot(QStringLiteral("Z")), QStringLiteral("Z:"));
}
#else
TEST(PlatformTest, RootIsAlwaysTheFirstDrive)
{
    const QStringList drives = Platform::MachineDrives();
    ASSERT_FALSE(drives.isEmpty());
    EXPECT_EQ(drives.first(), QStringLiteral("/"));
    EXPECT_EQ(drives.count(QStringLiteral("/")), 1);
    EXPECT_EQ(Platform::DriveRoot(Platform::DefaultDrive()), QStringLiteral("/"));
}
#endif

} // namespace
