#include "files/UpdateLock.h"
#include "update/Platform.h"

#include "QStringPrinter.h"
#include "SystemHelpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The machine-wide lock of an update: one holder at a time, a second one told which process
// holds it as the system says, a lock whose holder is gone taken over, and nothing another
// account puts at its place waited on, written through or changed.

namespace {

class UpdateLockTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString Path() const { return dir.filePath(QStringLiteral("update.lock")); }
    QTemporaryDir dir;
};

TEST_F(UpdateLockTest, ASecondHolderIsToldWhoHoldsItUntilItIsReleased)
{
    TUpdateLock first(Path());
    TUpdateLock second(Path());
    ASSERT_EQ(first.Take(), QString());
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(first.Take(), QString()) << "taking a lock held already changes nothing";

    const QString refused = second.Take();
    EXPECT_FALSE(second.Held());
    EXPECT_TRUE(second.Busy());
#ifdef Q_OS_WIN
    // The Restart Manager names the holder where it knows one (Wine's does not).
    EXPECT_TRUE(refused.startsWith(QStringLiteral("another update is running")))
        << refused.toStdString();
#else
    // The system's own record of the lock names this process, its program and its start.
    EXPECT_TRUE(
        refused.startsWith(QStringLiteral("another update is running (process %1, %2, since ")
                               .arg(QCoreApplication::applicationPid())
                               .arg(QCoreApplication::applicationName().left(15))))
        << refused.toStdString();
#endif

    first.Release();
    EXPECT_EQ(second.Take(), QString());
    EXPECT_TRUE(second.Held());
    EXPECT_FALSE(first.Take().isEmpty());
}

TEST_F(UpdateLockTest, WhatAnEarlierHolderWroteIsNeitherReadNorChanged)
{
    // A process that died left bytes in the file (an older version's note, or anybody's):
    // the system released its lock, and the lock file is never written.
    QFile stale(Path());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("999999 2020-01-01T00:00:00Z\n");
    stale.close();
    TUpdateLock lock(Path());
    ASSERT_EQ(lock.Take(), QString());
    TUpdateLock second(Path());
    EXPECT_FALSE(second.Take().contains(QLatin1String("999999")));
    QFile note(Path());
    ASSERT_TRUE(note.open(QIODevice::ReadOnly));
    EXPECT_EQ(note.readAll(), QByteArray("999999 2020-01-01T00:00:00Z\n"));
}

#ifndef Q_OS_WIN
// A lock file made by the run is readable by everybody and writable by nobody else, whatever
// the umask; an administrator who narrows it to a group keeps it so.
TEST_F(UpdateLockTest, TheLockFileIsMadeReadableByAllAndKeptAsAnAdministratorSetsIt)
{
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const mode_t umaskBefore = umask(077);
    {
        TUpdateLock lock(Path());
        ASSERT_EQ(lock.Take(), QString());
    }
    umask(umaskBefore);
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(Path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Restricted to a group: only its members (and root) may take it, and a run leaves it so.
    ASSERT_EQ(chmod(QFile::encodeName(Path()).constData(), 0640), 0);
    {
        TUpdateLock lock(Path());
        ASSERT_EQ(lock.Take(), QString());
    }
    ASSERT_EQ(stat(QFile::encodeName(Path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    const QString other = SystemHelpers::AsAccount(SystemHelpers::OtherAccount, [&] {
        TUpdateLock lock(Path());
        return lock.Take();
    });
    EXPECT_EQ(
        other,
        QStringLiteral("cannot take the update lock %1: this account may not open it").arg(Path()));
    // Every other account takes a file of 0644 read-only.
    ASSERT_EQ(chmod(QFile::encodeName(Path()).constData(), 0644), 0);
    EXPECT_EQ(SystemHelpers::AsAccount(SystemHelpers::OtherAccount,
                                       [&] {
                                           TUpdateLock lock(Path());
                                           return lock.Take();
                                       }),
              QString());
}

// What another account puts at the lock's place, or leaves it in, is refused at once with one
// line: never waited on (a FIFO), never written through or changed (a link, a second name of
// another file), never trusted (a file or directory others may change).
TEST_F(UpdateLockTest, WhatAnotherAccountPutsInItsPlaceIsRefusedAtOnce)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    const QByteArray path = QFile::encodeName(Path());
    const QString victim = dir.filePath(QStringLiteral("victim"));
    const QByteArray victimName = QFile::encodeName(victim);
    const auto makeVictim = [&] {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("root's own file");
        file.close();
        ASSERT_EQ(chmod(victimName.constData(), 0600), 0);
    };
    const struct
    {
        const char *name;
        std::function<void()> plant;
        const char *why;
    } rows[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.constData(), 0666), 0); }, "it is a FIFO"},
        {"a directory", [&] { ASSERT_EQ(mkdir(path.constData(), 0777), 0); }, "it is a directory"},
        {"a symbolic link",
         [&] {
             makeVictim();
             ASSERT_EQ(symlink(victimName.constData(), path.constData()), 0);
         },
         "it is a symbolic link"},
        {"a hard link to root's file",
         [&] {
             makeVictim();
             ASSERT_EQ(link(victimName.constData(), path.constData()), 0);
         },
         "it has 2 names (a hard link)"},
        {"another account's file",
         [&] {
             QFile file(Path());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.close();
             ASSERT_EQ(chmod(path.constData(), 0644), 0);
             ASSERT_TRUE(SystemHelpers::GiveTo(Path(), SystemHelpers::OtherAccount));
         },
         "it belongs to another account (uid 65534)"},
        {"a file everybody may write",
         [&] {
             QFile file(Path());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.close();
             ASSERT_EQ(chmod(path.constData(), 0666), 0);
         },
         "it may be written by other accounts (mode 0666)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(victim);
        QDir(Path()).removeRecursively();
        QFile::remove(Path());
        row.plant();
        struct stat before;
        const bool victimThere = lstat(victimName.constData(), &before) == 0;
        TUpdateLock lock(Path());
        EXPECT_EQ(lock.Take(), QStringLiteral("cannot take the update lock %1: %2")
                                   .arg(Path(), QString::fromLatin1(row.why)));
        EXPECT_FALSE(lock.Held());
        EXPECT_FALSE(lock.Busy());
        if (victimThere) {
            struct stat after;
            ASSERT_EQ(lstat(victimName.constData(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode) << "the linked file's mode was changed";
            QFile file(victim);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), QByteArray("root's own file"));
        }
    }
}

// The lock's directory must be root's (or the account's own) and closed to other writers,
// or another account could replace the file between two runs.
TEST_F(UpdateLockTest, ALockInADirectoryOthersMayWriteIsRefused)
{
    const QString shared = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    TUpdateLock lock(shared + QStringLiteral("/update.lock"));
    EXPECT_EQ(lock.Take(),
              QStringLiteral("cannot take the update lock %1/update.lock: its "
                             "directory %1 may be written by other accounts (mode 1777)")
                  .arg(shared));
    EXPECT_FALSE(QFile::exists(shared + QStringLiteral("/update.lock")));
}

// The holder of a lock is who the system says holds it: a note another account writes
// into the file names nobody.
TEST_F(UpdateLockTest, TheHolderIsTheProcessTheSystemNames)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    TUpdateLock mine(Path());
    ASSERT_EQ(mine.Take(), QString());
    const QString seen = SystemHelpers::AsAccount(SystemHelpers::OtherAccount, [&] {
        TUpdateLock lock(Path());
        return lock.Take();
    });
    EXPECT_TRUE(seen.startsWith(QStringLiteral("another update is running (process %1, ")
                                    .arg(QCoreApplication::applicationPid())))
        << seen.toStdString();
}
#endif

TEST_F(UpdateLockTest, ALockFileThatCannotBeUsedIsSaidSo)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("update.lock")));
    TUpdateLock lock(Path());
    const QString why = lock.Take();
    EXPECT_TRUE(why.startsWith(QStringLiteral("cannot take the update lock ")))
        << why.toStdString();
    EXPECT_FALSE(lock.Held());
}

TEST(UpdateLockHolderTest, WhatTheSecondUpdateIsTold)
{
    const QDateTime started =
        QDateTime::fromString(QStringLiteral("2026-03-04T05:06:07Z"), Qt::ISODate);
    const QString since = started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const struct
    {
        TUpdateLock::THolder holder;
        QString text;
    } rows[] = {
        {{4242, QStringLiteral("payroll-update"), started},
         QStringLiteral("another update is running (process 4242, payroll-update, since %1)")
             .arg(since)},
        {{4242, QString(), QDateTime()},
         QStringLiteral("another update is running (process 4242)")},
        {{}, QStringLiteral("another update is running")},
    };
    for (const auto &row : rows)
        EXPECT_EQ(TUpdateLock::RunningText(row.holder), row.text);
}

TEST(UpdateLockPlaceTest, TheEnvironmentNamesTheLockOfEachSimulatedMachine)
{
    const QByteArray saved = qgetenv("PAYROLL_UPDATE_LOCK");
    qputenv("PAYROLL_UPDATE_LOCK", "/somewhere/else/update.lock");
    EXPECT_EQ(Platform::UpdateLockPath(),
              QDir::toNativeSeparators(QStringLiteral("/somewhere/else/update.lock")));
    qunsetenv("PAYROLL_UPDATE_LOCK");
    const QString machine = Platform::UpdateLockPath();
#ifdef Q_OS_WIN
    EXPECT_TRUE(machine.endsWith(QStringLiteral("\\payroll-update\\update.lock")))
        << machine.toStdString();
#else
    EXPECT_EQ(machine, QStringLiteral("/var/lib/payroll-updater/update.lock"));
#endif
    qputenv("PAYROLL_UPDATE_LOCK", saved);
}

} // namespace
