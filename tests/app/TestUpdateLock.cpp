/*
 * Checks how an update lock is taken, refused and released, and where its file lies. Two lock
 * objects in one process stand in for two updates, both using one path in a temporary directory
 * made afresh for the test. Take answers with an empty string when the lock is held and with the
 * reason when it is not, so the cases compare that text and then ask Held. The cases outside the
 * fixture touch no lock: one turns notes into messages, the other reads the path with and without
 * its environment variable.
 */
#include "app/Platform.h"
#include "files/UpdateLock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The machine-wide lock of an update: one holder at a time, a second one told who holds it,
// a lock whose holder is gone taken over.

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
    // Compared by its start, because the time after "since" is the moment of the first Take and
    // differs from run to run.
    EXPECT_TRUE(refused.startsWith(QStringLiteral("another update is running (process %1, since ")
                                       .arg(QCoreApplication::applicationPid())))
        << refused.toStdString();

    first.Release();
    EXPECT_EQ(second.Take(), QString());
    EXPECT_TRUE(second.Held());
    // The roles are now swapped: the second object holds the lock, so the first is refused in
    // turn.
    EXPECT_FALSE(first.Take().isEmpty());
}

TEST_F(UpdateLockTest, TheNoteOfAHolderThatIsGoneDoesNotHoldTheLock)
{
    // A process that died leaves its note, but the system released its lock.
    QFile stale(Path());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("999999 2020-01-01T00:00:00Z\n");
    stale.close();
    TUpdateLock lock(Path());
    ASSERT_EQ(lock.Take(), QString());
    QFile note(Path());
    ASSERT_TRUE(note.open(QIODevice::ReadOnly));
    // The space after the number makes the id match whole: for process 123, a note starting with
    // "1234 " would fail.
    EXPECT_TRUE(note.readAll().startsWith(QByteArray::number(QCoreApplication::applicationPid()) + ' '));
}

TEST_F(UpdateLockTest, ALockFileThatCannotBeUsedIsSaidSo)
{
    // A directory under the lock's name cannot be opened for writing as a file, whatever rights
    // the account running the test has.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("update.lock")));
    TUpdateLock lock(Path());
    const QString why = lock.Take();
    EXPECT_TRUE(why.startsWith(QStringLiteral("cannot take the update lock "))) << why.toStdString();
    EXPECT_FALSE(lock.Held());
}

TEST(UpdateLockNoteTest, WhatTheSecondUpdateIsTold)
{
    // Notes carry UTC but the message shows local time, so the expected text goes through the
    // local zone too: one hour ahead of UTC, 05:06:07 reads 06:06:07.
    const QString since = QDateTime::fromString(QStringLiteral("2026-03-04T05:06:07Z"), Qt::ISODate)
                              .toLocalTime()
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // What cannot be read from a note is left out of the message: without a time the process still
    // shows, without a number neither does.
    const struct
    {
        const char *note;
        QString text;
    } rows[] = {
        {"4242 2026-03-04T05:06:07Z\n",
         QStringLiteral("another update is running (process 4242, since %1)").arg(since)},
        {"4242\n", QStringLiteral("another update is running (process 4242)")},
        {"", QStringLiteral("another update is running")},
        {"garbage here", QStringLiteral("another update is running")},
    };
    for (const auto &row : rows)
        EXPECT_EQ(TUpdateLock::RunningText(row.note), row.text) << row.note;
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
    EXPECT_TRUE(machine == QStringLiteral("/run/lock/payroll-update.lock") ||
                machine == QStringLiteral("/var/lock/payroll-update.lock"))
        << machine.toStdString();
#endif
    qputenv("PAYROLL_UPDATE_LOCK", saved);
}

} // namespace
