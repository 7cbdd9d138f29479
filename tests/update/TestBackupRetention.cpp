#include "update/BackupRetention.h"

#include "files/NativePath.h"

#include "ScopedFileSteps.h"
#include "SystemHelpers.h"
#include "TempTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

// The newest backups of a copy kept, the older ones removed: only the backups a restore
// would take, through the copy's directory, never a link's target or the copy itself.

namespace {

const QString Copy = QStringLiteral("installed/PayrollSys.zip");

/// Backups of `path` from 2020 to 2023, the oldest first.
QStringList Backups(const TempTree &tree)
{
    QStringList backups;
    for (const char *stamp : {"2020101_000", "2021101_000", "2022101_000", "2023101_000"})
        backups << tree.File(Copy + QStringLiteral(".bak") + QLatin1String(stamp), stamp);
    return backups;
}

TEST(BackupRetentionTest, TheNewestStayAndTheOlderGo)
{
    const struct
    {
        int keep;
        bool dryRun;
        int removed; ///< the oldest this many
    } rows[] = {{1, false, 3},
                {2, false, 2},
                {4, false, 0},
                {9, false, 0},
                // Below one keeps one: the backup just made is never removed.
                {0, false, 3},
                {-1, false, 3},
                // A dry run counts the backup a replace would add.
                {1, true, 4},
                {2, true, 3},
                {5, true, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "keep " << row.keep << (row.dryRun ? ", dry run" : ""));
        TempTree tree;
        const QString path = tree.File(Copy, "current");
        const QStringList backups = Backups(tree);
        QStringList log;
        const TBackupRetention kept = KeepNewestBackups(
            path, row.keep, row.dryRun, [&log](const QString &line) { log << line; });
        QStringList expected;
        for (int i = row.removed - 1; i >= 0; --i)
            expected << backups.at(i);
        EXPECT_EQ(kept.Removed, expected);
        EXPECT_TRUE(kept.Errors.isEmpty());
        EXPECT_EQ(log.size(), expected.size());
        for (int i = 0; i < backups.size(); ++i)
            EXPECT_EQ(QFileInfo::exists(backups.at(i)), row.dryRun || i >= row.removed)
                << backups.at(i).toStdString();
        EXPECT_EQ(TempTree::Read(path), QByteArray("current"));
    }
}

TEST(BackupRetentionTest, WhatOnlyLooksLikeABackupStays)
{
    TempTree tree;
    const QString path = tree.File(Copy, "current");
    const QStringList backups = Backups(tree);
    // Older by name than every backup: a directory, and (POSIX) a link to a file elsewhere and
    // a second name of the copy itself, which a replace cut short leaves.
    const QString dir = tree.Dir(Copy + QStringLiteral(".bak2010101_000"));
#ifndef Q_OS_WIN
    const QString target = tree.File(QStringLiteral("elsewhere/file"), "elsewhere");
    const QString link = tree.Link(target, Copy + QStringLiteral(".bak2011101_000"));
    const QString second = path + QStringLiteral(".bak2012101_000");
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()),
              0);
#endif
    const TBackupRetention kept = KeepNewestBackups(path, 1);
    EXPECT_EQ(kept.Removed, (QStringList{backups.at(2), backups.at(1), backups.at(0)}));
    EXPECT_TRUE(QFileInfo(dir).isDir());
#ifndef Q_OS_WIN
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(TempTree::Read(target), QByteArray("elsewhere"));
    EXPECT_TRUE(QFileInfo::exists(second));
#endif
    EXPECT_TRUE(QFileInfo::exists(backups.at(3)));
    EXPECT_EQ(TempTree::Read(path), QByteArray("current"));
}

// A removal that fails is named and leaves the rest to go.
TEST(BackupRetentionTest, ABackupThatCannotBeRemovedIsNamed)
{
    TempTree tree;
    const QString path = tree.File(Copy, "current");
    const QStringList backups = Backups(tree);
    const ScopedFileSteps steps({{"remove", 1}});
    const TBackupRetention kept = KeepNewestBackups(path, 2);
    EXPECT_EQ(kept.Removed, QStringList{backups.at(0)});
    ASSERT_EQ(kept.Errors.size(), 1);
    EXPECT_TRUE(kept.Errors.front().startsWith(QStringLiteral("Cannot remove old backup ") +
                                               NativePath::Shown(backups.at(1))))
        << kept.Errors.front().toStdString();
    EXPECT_TRUE(QFileInfo::exists(backups.at(1)));
}

#ifndef Q_OS_WIN
// In a directory others may write to, another account's file named like an old backup is
// none of the copy's: it stays.
TEST(BackupRetentionTest, AnotherAccountsFileStays)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    TempTree tree;
    const QString shared = tree.Dir(QStringLiteral("installed"));
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString path = tree.File(Copy, "current");
    const QStringList backups = Backups(tree);
    const QString planted = tree.File(Copy + QStringLiteral(".bak2000101_000"), "theirs");
    ASSERT_TRUE(SystemHelpers::GiveTo(planted, SystemHelpers::OtherAccount));
    const TBackupRetention kept = KeepNewestBackups(path, 1);
    EXPECT_EQ(kept.Removed, (QStringList{backups.at(2), backups.at(1), backups.at(0)}));
    EXPECT_EQ(TempTree::Read(planted), QByteArray("theirs"));
}
#endif

} // namespace
