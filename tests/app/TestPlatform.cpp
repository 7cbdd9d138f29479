#include "app/Platform.h"

#include "ScopedEnv.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformTest, DriveMounts)
{
    static const struct
    {
        const char *mount;
        const char *type;
        bool drive;
    } rows[] = {
        {"/", "ext4", true},           {"/", "overlay", true},
        {"/home", "xfs", true},        {"/mnt/share", "nfs4", true},
        {"/media/usb", "vfat", true},  {"/tmp", "tmpfs", true},
        {"/proc", "proc", false},      {"/sys", "sysfs", false},
        {"/dev", "devtmpfs", false},   {"/dev/shm", "tmpfs", false},
        {"/run", "tmpfs", false},      {"/run/user/1000", "tmpfs", false},
        {"/sys/fs/cgroup", "cgroup2", false}, {"/proc/sys/fs/binfmt_misc", "binfmt_misc", false},
        {"/devices", "ext4", true},    {"/running", "ext4", true},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Platform::IsDriveMount(QString::fromLatin1(row.mount), row.type), row.drive)
            << row.mount << " " << row.type;
}

TEST(PlatformTest, TempDirectory)
{
    {
        ScopedEnv env("TMPDIR", QByteArray("/var/tmp"));
        EXPECT_EQ(Platform::TempDirectory(), QStringLiteral("/var/tmp/"));
    }
    {
        ScopedEnv env("TMPDIR", QByteArray("/var/tmp/"));
        EXPECT_EQ(Platform::TempDirectory(), QStringLiteral("/var/tmp/"));
    }
    {
        ScopedEnv env("TMPDIR", std::nullopt);
        EXPECT_EQ(Platform::TempDirectory(), QStringLiteral("/tmp/"));
    }
}

TEST(PlatformTest, AccountName)
{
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
}

TEST(PlatformTest, UpdateHostFromEnvironment)
{
    ScopedEnv host("PAYROLL_UPDATE_HOST", QByteArray(" 127.0.0.1:2121 "));
    EXPECT_EQ(Platform::UpdateHost(), QStringLiteral("127.0.0.1:2121"));
}

TEST(PlatformTest, RootIsAlwaysTheFirstDrive)
{
    const QStringList drives = Platform::MachineDrives();
    ASSERT_FALSE(drives.isEmpty());
    EXPECT_EQ(drives.first(), QStringLiteral("/"));
    EXPECT_EQ(drives.count(QStringLiteral("/")), 1);
    EXPECT_EQ(Platform::DriveRoot(Platform::DefaultDrive()), QStringLiteral("/"));
}

} // namespace
