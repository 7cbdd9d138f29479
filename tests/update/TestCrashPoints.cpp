// What a replace or a restore of three copies leaves when the process is killed, or a call
// fails, at each file-system step it takes: every installed path holds one whole version
// (old or new), never nothing, an empty file or a part; the next run repairs and reports
// the rest, and a restore never installs a broken file. The steps are the file layer's
// named points (FileSteps); a test hook kills or fails at exactly one of them.

#include "files/FileSteps.h"
#include "update/PackageExtract.h"
#include "update/ReplaceCopy.h"
#include "update/RestoreCopy.h"

#include "ScopedFileSteps.h"
#include "TempTree.h"
#include "ZipBuilder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#ifndef Q_OS_WIN
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const QStringList Places = {QStringLiteral("a/PayrollSys.zip"),
                            QStringLiteral("b/deep/PayrollSys.zip"),
                            QStringLiteral("c/PayrollSys.zip")};

/// Bytes that differ from copy to copy and make several blocks of a copy.
QByteArray Bytes(char seed, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + (i * 7) % 251);
    return bytes;
}

/// Three installed copies of an old version and the new file beside them.
struct Installation
{
    Installation()
    {
        for (int i = 0; i < Places.size(); ++i) {
            old << Bytes(char('a' + i), 64 * 1024 + i);
            copies << tree.File(Places[i], old.back());
        }
        source = tree.File(QStringLiteral("tmp/PayrollSys.zip"), fresh);
    }

    TempTree tree;
    QStringList copies;
    QList<QByteArray> old;
    QByteArray fresh = Bytes('n', 9 * 1024 * 1024); // three blocks of the copy
    QString source;
    QDateTime now = QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4));

    void ReplaceAll(QStringList *outcomes = nullptr) const
    {
        TReplaceCopy replace;
        for (const QString &copy : copies) {
            const TReplaceCopy::TOutcome outcome = replace.Run(copy, source, now).Outcome;
            if (outcomes)
                *outcomes << QString::number(int(outcome));
        }
    }
    void RestoreAll(QStringList *outcomes = nullptr) const
    {
        TRestoreCopy restore;
        for (const QString &copy : copies) {
            const TRestoreCopy::TOutcome outcome = restore.Run(copy, now.addDays(1)).Outcome;
            if (outcomes)
                *outcomes << QString::number(int(outcome));
        }
    }

    /// Why the place of copy `i` holds no whole version; empty when it holds one. With
    /// `mayLackCopy`, a place with no file is whole too when a backup holds the old version.
    QString Broken(int i, bool mayLackCopy = false) const
    {
        const QString &copy = copies[i];
        if (!QFileInfo::exists(copy)) {
            if (mayLackCopy && !NewestBackup(copy).isEmpty() &&
                TempTree::Read(NewestBackup(copy)) == old[i])
                return {};
            return QStringLiteral("%1 is missing").arg(Places[i]);
        }
        const QByteArray bytes = TempTree::Read(copy);
        if (bytes != old[i] && bytes != fresh)
            return QStringLiteral("%1 holds %2 bytes of neither version")
                .arg(Places[i])
                .arg(bytes.size());
        // Every backup is a whole old version.
        for (const QString &backup : BackupsOf(copy))
            if (TempTree::Read(backup) != old[i])
                return QStringLiteral("%1 is no whole old version").arg(backup);
        return {};
    }

    /// Staged files left beside the copies.
    QStringList Staged() const
    {
        QStringList left;
        for (const QString &copy : copies)
            for (const QString &entry : QFileInfo(copy).dir().entryList(
                     {QStringLiteral(".PayrollSys.zip.*")}, QDir::Files | QDir::Hidden))
                left << entry;
        return left;
    }
};

/// How many file steps `work` takes.
int StepsOf(const std::function<void()> &work)
{
    const ScopedFileSteps steps;
    work();
    return int(steps.Taken().size());
}

#ifndef Q_OS_WIN
/// Runs `work` in a child process killed just before its `step`th file step (after all of
/// them when `step` is beyond the last). True when the child ended there.
::testing::AssertionResult KilledAt(int step, const std::function<void()> &work,
                                    const FileSteps::THook &also = {})
{
    const pid_t child = fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "no fork";
    if (child == 0) {
        int taken = 0;
        FileSteps::SetHook([&](const char *name) {
            if (++taken == step)
                _exit(9);
            return also && also(name);
        });
        work();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return ::testing::AssertionFailure() << "the child did not end by itself";
    return ::testing::AssertionSuccess();
}

void EveryCrashPointOfTheReplaceLeavesWholeCopies(bool withoutHardLinks)
{
    const FileSteps::THook noLinks = [withoutHardLinks](const char *name) {
        return withoutHardLinks && std::string(name) == "link";
    };
    int steps = 0;
    {
        const Installation probe;
        const ScopedFileSteps recorded;
        FileSteps::SetHook([&](const char *name) {
            ++steps;
            return noLinks(name);
        });
        probe.ReplaceAll();
    }
    ASSERT_GT(steps, 3 * 6);
    ::testing::Test::RecordProperty("crash_points", steps + 1);
    for (int step = 1; step <= steps + 1; ++step) {
        SCOPED_TRACE(step);
        const Installation site;
        ASSERT_TRUE(KilledAt(
            step, [&] { site.ReplaceAll(); }, noLinks));
        for (int i = 0; i < Places.size(); ++i)
            EXPECT_EQ(site.Broken(i, withoutHardLinks), QString());

        // The next run completes what was cut short, each copy reported.
        QStringList outcomes;
        site.ReplaceAll(&outcomes);
        for (int i = 0; i < Places.size(); ++i) {
            EXPECT_EQ(TempTree::Read(site.copies[i]), site.fresh) << qPrintable(Places[i]);
            EXPECT_TRUE(outcomes[i] == QString::number(int(TReplaceCopy::TOutcome::Replaced)) ||
                        outcomes[i] == QString::number(int(TReplaceCopy::TOutcome::UpToDate)))
                << qPrintable(outcomes[i]);
            EXPECT_EQ(TempTree::Read(NewestBackup(site.copies[i])), site.old[i])
                << "the old version is kept: " << qPrintable(Places[i]);
            EXPECT_EQ(site.Broken(i), QString());
        }
        EXPECT_EQ(site.Staged(), QStringList());
    }
}

TEST(CrashPointTest, AKillAtAnyStepOfAReplaceLeavesWholeCopiesAndTheNextRunCompletes)
{
    EveryCrashPointOfTheReplaceLeavesWholeCopies(false);
}

TEST(CrashPointTest, WithoutHardLinksAKillLeavesAWholeCopyOrItsBackupAndTheNextRunCompletes)
{
    EveryCrashPointOfTheReplaceLeavesWholeCopies(true);
}

TEST(CrashPointTest, AKillAtAnyStepOfTheExtractionLeavesTheOldFileOrTheNewWhole)
{
    // The package holds the new file; an older extraction of another one is in place.
    const QByteArray fresh = Bytes('n', 256 * 1024);
    const QByteArray older = "an earlier extraction";
    const auto prepare = [&](const TempTree &tree) {
        const QString package = tree.File(QStringLiteral("tmp/zpayroll.exe"),
                                          ZipBuilder().Add("PayrollSys.zip", fresh).Build());
        tree.File(QStringLiteral("tmp/PayrollSys.zip"), older);
        return package;
    };
    int steps = 0;
    {
        const TempTree tree;
        const QString package = prepare(tree);
        steps = StepsOf([&] { ExtractSystemFile(package, nullptr); });
    }
    ASSERT_GE(steps, 3);
    for (int step = 1; step <= steps + 1; ++step) {
        SCOPED_TRACE(step);
        const TempTree tree;
        const QString package = prepare(tree);
        const QString extracted = tree.Path(QStringLiteral("tmp/PayrollSys.zip"));
        ASSERT_TRUE(KilledAt(step, [&] { ExtractSystemFile(package, nullptr); }));
        const QByteArray bytes = TempTree::Read(extracted);
        EXPECT_TRUE(bytes == older || bytes == fresh) << bytes.size() << " bytes";
        // The next extraction clears what the killed one left.
        EXPECT_EQ(ExtractSystemFile(package, nullptr).Error, QString());
        EXPECT_EQ(TempTree::Read(extracted), fresh);
        EXPECT_EQ(QDir(tree.Path(QStringLiteral("tmp")))
                      .entryList({QStringLiteral(".PayrollSys.zip.*")}, QDir::Files | QDir::Hidden),
                  QStringList());
    }
}

TEST(CrashPointTest, AKillAtAnyStepOfARestoreNeverInstallsABrokenFile)
{
    int steps = 0;
    {
        const Installation probe;
        probe.ReplaceAll();
        steps = StepsOf([&] { probe.RestoreAll(); });
    }
    ASSERT_GT(steps, 3 * 6);
    ::testing::Test::RecordProperty("crash_points", steps + 1);
    for (int step = 1; step <= steps + 1; ++step) {
        SCOPED_TRACE(step);
        const Installation site;
        site.ReplaceAll();
        ASSERT_TRUE(KilledAt(step, [&] { site.RestoreAll(); }));
        for (int i = 0; i < Places.size(); ++i)
            EXPECT_EQ(site.Broken(i), QString());
        // A second restore finishes: every copy holds its old version again.
        site.RestoreAll();
        for (int i = 0; i < Places.size(); ++i)
            EXPECT_EQ(TempTree::Read(site.copies[i]), site.old[i]) << qPrintable(Places[i]);
        EXPECT_EQ(site.Staged(), QStringList());
    }
}
#endif

TEST(CrashPointTest, AFailedExtractionLeavesNoStagedFile)
{
    // The rename over the extracted file refused, or any earlier step: nothing stays. (A
    // name that cannot be created is tried again under others.)
    const QByteArray fresh = Bytes('n', 256 * 1024);
    std::vector<std::pair<std::string, int>> noName;
    for (int call = 1; call <= 8; ++call)
        noName.emplace_back("create", call);
    const std::vector<std::vector<std::pair<std::string, int>>> rows = {
        noName, {{"sync", 1}}, {{"rename-over", 1}}};
    for (const auto &failing : rows) {
        SCOPED_TRACE(failing.front().first);
        const TempTree tree;
        const QString package = tree.File(QStringLiteral("tmp/zpayroll.exe"),
                                          ZipBuilder().Add("PayrollSys.zip", fresh).Build());
        const ScopedFileSteps steps(failing);
        EXPECT_NE(ExtractSystemFile(package, nullptr).Error, QString());
        EXPECT_EQ(QDir(tree.Path(QStringLiteral("tmp")))
                      .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("zpayroll.exe")});
    }
}

TEST(CrashPointTest, AFailureAtAnyStepLeavesWholeCopiesAndTheNextRunCompletes)
{
    // The same points, each call failing once instead (a full disk, an I/O error): this
    // one also runs where processes cannot be forked.
    int steps = 0;
    {
        const Installation probe;
        steps = StepsOf([&] { probe.ReplaceAll(); });
    }
    ASSERT_GT(steps, 3 * 6);
    ::testing::Test::RecordProperty("failure_points", steps);
    for (int step = 1; step <= steps; ++step) {
        SCOPED_TRACE(step);
        const Installation site;
        {
            int taken = 0;
            const ScopedFileSteps guard;
            FileSteps::SetHook([&](const char *) { return ++taken == step; });
            site.ReplaceAll();
        }
        for (int i = 0; i < Places.size(); ++i)
            EXPECT_EQ(site.Broken(i), QString());
        EXPECT_EQ(site.Staged(), QStringList());
        site.ReplaceAll();
        for (int i = 0; i < Places.size(); ++i)
            EXPECT_EQ(TempTree::Read(site.copies[i]), site.fresh) << qPrintable(Places[i]);
    }
}

} // namespace
