/*
 * Checks the platform queries whose answers depend on the mount table, the environment or the
 * machine's drives. Mount classification and the temporary directory run from tables of inputs and
 * expected results. The tests that read the environment keep ScopedEnv objects alive across the
 * call, so the order and scope of those declarations are part of each case. Windows and the other
 * systems compile different rows and tests, so one build exercises only its own half.
 */
#include "app/Platform.h"

#include "ScopedEnv.h"

#include <gtest/gtest.h>

namespace {

// Mount point and type decide together: tmpfs is a drive at /tmp but not at /dev/shm or /run. The
// /devices and /running rows show that /dev and /run exclude whole path components, not every name
// starting with those letters.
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
    // The result ends in exactly one separator whether or not the variable has one, and an empty
    // value gives the same fallback as an unset one.
    static const struct
    {
        const char *value; ///< nullptr: unset
        const char *directory;
    } rows[] = {
#ifdef Q_OS_WIN
        // TEMP as it is; without it the bare separator, the current drive's root.
        {"C:\\Users\\op\\Temp", "C:\\Users\\op\\Temp\\"},
        {"C:\\Users\\op\\Temp\\", "C:\\Users\\op\\Temp\\"},
        {"D:\\", "D:\\"},
        {nullptr, "\\"},
        {"", "\\"},
#else
        {"/var/tmp", "/var/tmp/"},
        {"/var/tmp/", "/var/tmp/"},
        {nullptr, "/tmp/"},
        {"", "/tmp/"},
#endif
    };
    // The other system's variable is never read.
#ifdef Q_OS_WIN
    ScopedEnv other("TMPDIR", QByteArray("/var/other"));
#else
    ScopedEnv other("TEMP", QByteArray("C:\\Other"));
#endif
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        // A null row must become nullopt: passing it to the optional directly would hold an empty
        // QByteArray, making the unset row a second empty-value row.
        ScopedEnv env(TempDirVariable,
                      row.value ? std::optional<QByteArray>(row.value) : std::nullopt);
        EXPECT_EQ(Platform::TempDirectory(), QString::fromUtf8(row.directory));
    }
}

TEST(PlatformTest, AccountName)
{
#ifdef Q_OS_WIN
    // Both stay set through the two blocks below, so a fallback to either would show up as a wrong
    // name.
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
        // The two values differ so that the result tells which variable wins: USER comes before
        // LOGNAME.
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
        // The real account differs by machine, so only its presence can be checked.
        EXPECT_FALSE(Platform::AccountName().isEmpty());
    }
#endif
}

TEST(PlatformTest, UpdateHostFromEnvironment)
{
    // The surrounding spaces must be trimmed, while the port stays in the value.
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
    // removeDuplicates returns how many entries it removed, so 0 means no letter is repeated; it
    // works on a copy because the list is const.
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
    // Stops the test here, since first() must not be called on an empty list.
    ASSERT_FALSE(drives.isEmpty());
    EXPECT_EQ(drives.first(), QStringLiteral("/"));
    EXPECT_EQ(drives.count(QStringLiteral("/")), 1);
    EXPECT_EQ(Platform::DriveRoot(Platform::DefaultDrive()), QStringLiteral("/"));
}
#endif

} // namespace
