#include "update/ReplaceCopy.h"

#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "update/DriveSearch.h"
#include "update/FileUtils.h"
#include "update/RestoreCopy.h"

#include "ErrorText.h"
#include "ScopedFileSteps.h"
#include "SystemHelpers.h"
#include "TempTree.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using TOutcome = TReplaceCopy::TOutcome;

// One run on installed/PayrollSys.zip, which holds "old". In the expected texts {P} stands
// for that file, {B} for its backup, {S} for the source and {E} for the system's reason.
struct ReplaceCase
{
    const char *name;
    /// Sets up the tree around the installed file; returns the source.
    std::function<QString(const TempTree &tree, const QString &path)> arrange;
    /// File steps that fail: a step's name and which of its calls.
    std::vector<std::pair<std::string, int>> failing;
    TOutcome outcome;
    QStringList log;
    QString error;
    QString restoreError;
    QByteArray atPath;   ///< what the installed file holds afterwards; null when none
    QByteArray atBackup; ///< what the backup holds afterwards; null when none
    /// The backup's name after the installed file's; null for none made.
    QString backup = QStringLiteral(".bak202135_974");
};

QString NewCopy(const TempTree &tree, const QString &)
{
    return tree.File(QStringLiteral("tmp/PayrollSys.zip"), "new");
}

const QStringList Swapped = {QStringLiteral("Replacing {P}"), QStringLiteral("Renaming {P} to {B}"),
                             QStringLiteral("Copy {S} to {P}")};

TEST(ReplaceCopyTest, EveryOutcomeLeavesTheFilesAndTheLogAsTold)
{
    // The backup name taken, the installed file or the source gone, a source that opens
    // but cannot be read, steps of the swap that fail: the outcome and the files tell
    // which, the system's words why. Whatever fails, the place holds a whole file.
    const QString reason = QStringLiteral("{E}");
    const ReplaceCase rows[] = {
        {"replaced", NewCopy, {}, TOutcome::Replaced, Swapped, {}, {}, "new", "old"},
        {"up to date",
         [](const TempTree &tree, const QString &) {
             return tree.File(QStringLiteral("tmp/PayrollSys.zip"), "old");
         },
         {},
         TOutcome::UpToDate,
         {QStringLiteral("Replacing {P}"), QStringLiteral("{P} is up to date")},
         {},
         {},
         "old",
         {},
         {}},
        {"backup name taken by a file",
         [](const TempTree &tree, const QString &path) {
             tree.File(QStringLiteral("installed/PayrollSys.zip.bak202135_974"), "older");
             return NewCopy(tree, path);
         },
         {},
         TOutcome::Replaced,
         Swapped,
         {},
         {},
         "new",
         "old",
         QStringLiteral(".bak202135_974-2")},
        {"backup name taken by a directory",
         [](const TempTree &tree, const QString &path) {
             tree.Dir(QStringLiteral("installed/PayrollSys.zip.bak202135_974"));
             return NewCopy(tree, path);
         },
         {},
         TOutcome::Replaced,
         Swapped,
         {},
         {},
         "new",
         "old",
         QStringLiteral(".bak202135_974-2")},
        {"installed file gone",
         [](const TempTree &tree, const QString &path) {
             QFile::remove(path);
             return NewCopy(tree, path);
         },
         {},
         TOutcome::CopyFailed,
         {QStringLiteral("Replacing {P}"), QStringLiteral("Error No file at {P} replacing {P}")},
         QStringLiteral("No file at {P}"),
         {},
         {},
         {},
         {}},
        // A swap cut short where the system has no hard links left the backup alone.
        {"only the backup left",
         [](const TempTree &tree, const QString &path) {
             QFile::rename(path, path + QStringLiteral(".bak202135_974"));
             return NewCopy(tree, path);
         },
         {},
         TOutcome::Replaced,
         {QStringLiteral("Replacing {P}"),
          QStringLiteral(
              "Found backup {B} but no copy at {P}: an interrupted replace is completed"),
          QStringLiteral("Copy {S} to {P}")},
         {},
         {},
         "new",
         "old"},
        {"source missing",
         [](const TempTree &tree, const QString &) {
             return tree.Path(QStringLiteral("tmp/deleted/PayrollSys.zip"));
         },
         {},
         TOutcome::CopyFailed,
         {QStringLiteral("Replacing {P}"),
          QStringLiteral("Error Cannot open file {S} replacing {P}")},
         QStringLiteral("Cannot open file {S}"),
         {},
         "old",
         {}},
        {"source is a directory",
         [](const TempTree &tree, const QString &) {
             return tree.Dir(QStringLiteral("tmp/PayrollSys.zip"));
         },
         {},
         TOutcome::CopyFailed,
         {QStringLiteral("Replacing {P}"),
          QStringLiteral("Error Cannot open file {S} replacing {P}")},
         QStringLiteral("Cannot open file {S}"),
         {},
         "old",
         {}},
        // Opens, but the first read fails: the staged copy goes.
        {"source unreadable",
         [](const TempTree &tree, const QString &) {
             return tree.Path(QStringLiteral("tmp/PayrollSys.zip"));
         },
         {},
         TOutcome::CopyFailed,
         {QStringLiteral("Replacing {P}"),
          QStringLiteral("Error Cannot read file {S}: {E} replacing {P}")},
         QStringLiteral("Cannot read file {S}: {E}"),
         {},
         "old",
         {}},
        {"the staged copy cannot be written",
         NewCopy,
         {{"write", 1}},
         TOutcome::CopyFailed,
         {QStringLiteral("Replacing {P}"),
          QStringLiteral("Error Cannot write file {E} replacing {P}")},
         QStringLiteral("Cannot write file {E}"),
         {},
         "old",
         {}},
        {"the staged copy cannot be flushed",
         NewCopy,
         {{"sync", 1}},
         TOutcome::CopyFailed,
         {QStringLiteral("Replacing {P}"),
          QStringLiteral("Error Cannot write file {E} replacing {P}")},
         QStringLiteral("Cannot write file {E}"),
         {},
         "old",
         {}},
#ifndef Q_OS_WIN
        {"the rename into place refused: the second name goes",
         NewCopy,
         {{"rename-over", 1}},
         TOutcome::CopyFailed,
         Swapped + QStringList{QStringLiteral("Error Cannot create file {P}: {E} replacing {P}")},
         QStringLiteral("Cannot create file {P}: {E}"),
         {},
         "old",
         {}},
        // Without hard links the old copy is renamed; the new one follows at once.
        {"no hard links: renamed",
         NewCopy,
         {{"link", 1}},
         TOutcome::Replaced,
         Swapped,
         {},
         {},
         "new",
         "old"},
        {"no hard links, the new copy refused: the old one goes back",
         NewCopy,
         {{"link", 1}, {"rename", 2}},
         TOutcome::CopyFailedRestored,
         Swapped + QStringList{QStringLiteral("Error Cannot create file {P}: {E} replacing {P}"),
                               QStringLiteral("Restoring {P} from {B}")},
         QStringLiteral("Cannot create file {P}: {E}"),
         {},
         "old",
         {}},
        {"no hard links, nothing goes back",
         NewCopy,
         {{"link", 1}, {"rename", 2}, {"rename", 3}},
         TOutcome::CopyFailedNotRestored,
         Swapped +
             QStringList{QStringLiteral("Error Cannot create file {P}: {E} replacing {P}"),
                         QStringLiteral("Restoring {P} from {B}"),
                         QStringLiteral("Error Cannot restore {P} from {B}: {E} replacing {P}")},
         QStringLiteral("Cannot create file {P}: {E}"),
         QStringLiteral("Cannot restore {P} from {B}: {E}"),
         {},
         "old"},
        {"the folder cannot be flushed",
         NewCopy,
         {{"sync-directory", 1}},
         TOutcome::ReplacedNotFlushed,
         Swapped +
             QStringList{QStringLiteral("Error Cannot flush the folder of {P}: {E} replacing {P}")},
         QStringLiteral("Cannot flush the folder of {P}: {E}"),
         {},
         "new",
         "old"},
#endif
    };
    Q_UNUSED(reason);

    for (const ReplaceCase &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const QString path = tree.File(QStringLiteral("installed/PayrollSys.zip"), "old");
        const QString backup = row.backup.isNull() ? QString() : path + row.backup;
        const QString source = row.arrange(tree, path);
        std::optional<SystemHelpers::UnreadableFile> unreadable;
        if (row.error.startsWith(QStringLiteral("Cannot read file "))) {
            tree.Dir(QStringLiteral("tmp"));
            unreadable.emplace(source);
            ASSERT_EQ(unreadable->Error(), QString());
        }
        const auto expand = [&](QString text) {
            return text.replace(QStringLiteral("{P}"), path)
                .replace(QStringLiteral("{B}"), backup)
                .replace(QStringLiteral("{S}"), source);
        };
        QStringList expectedLog;
        for (const QString &line : row.log)
            expectedLog << expand(line);

        TReplaceCopy replace;
        QStringList log;
        replace.OnLog = [&](const QString &line) { log << line; };
        const ScopedFileSteps steps(row.failing);
        const TReplaceCopy::TResult result =
            replace.Run(path, source, QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4)));

        EXPECT_EQ(result.Outcome, row.outcome);
        EXPECT_EQ(result.Backup, backup);
        EXPECT_TRUE(ReadsAs(result.Error, expand(row.error))) << qPrintable(result.Error);
        EXPECT_TRUE(ReadsAs(result.RestoreError, expand(row.restoreError)))
            << qPrintable(result.RestoreError);
        EXPECT_TRUE(LinesReadAs(log, expectedLog));
        EXPECT_EQ(TempTree::Read(path), row.atPath);
        if (!backup.isEmpty()) {
            EXPECT_EQ(TempTree::Read(backup), row.atBackup);
        }
        // No staged copy is left behind, whatever happened.
        for (const QString &entry :
             QDir(tree.Path(QStringLiteral("installed"))).entryList(QDir::Files | QDir::Hidden)) {
            EXPECT_FALSE(entry.startsWith(QLatin1Char('.'))) << qPrintable(entry);
        }
    }
}

TEST(ReplaceCopyTest, NothingIsWrittenThroughALink)
{
    // A root run replaces copies in directories their users can write to: a link there,
    // named like the copy or put in its place just before the new copy is renamed in,
    // never redirects the new copy into the file it names.
    const QDateTime when(QDate(2021, 3, 5), QTime(9, 7, 4));
    for (const bool plantedAfterTheBackup : {false, true}) {
        SCOPED_TRACE(plantedAfterTheBackup ? "link put at the freed name"
                                           : "link named like the file");
        TempTree tree;
        const QString secret = tree.File(QStringLiteral("system/secret"), "root's");
        const QString path =
            tree.Dir(QStringLiteral("installed")) + QStringLiteral("/PayrollSys.zip");
        const QString backup = path + QStringLiteral(".bak202135_974");
        const QString source = NewCopy(tree, path);
        std::optional<SystemHelpers::FileLink> link;
        if (plantedAfterTheBackup)
            tree.File(QStringLiteral("installed/PayrollSys.zip"), "old");
        else
            link.emplace(secret, path);
        TReplaceCopy replace;
        QStringList log;
        replace.OnLog = [&](const QString &line) {
            log << line;
            if (plantedAfterTheBackup && line.startsWith(QStringLiteral("Copy "))) {
                QFile::remove(path);
                link.emplace(secret, path);
            }
        };
        const TReplaceCopy::TResult result = replace.Run(path, source, when);
        if (link && !link->Error().isEmpty())
            GTEST_SKIP() << "no symbolic link here: " << link->Error().toStdString();

        EXPECT_EQ(TempTree::Read(secret), QByteArray("root's"));
        if (plantedAfterTheBackup) {
            // The rename replaces the link itself (it is nobody's file), never what it names.
            EXPECT_EQ(result.Outcome, TOutcome::Replaced);
            EXPECT_EQ(PrivateFiles::KindOf(path), PrivateFiles::TKind::File);
            EXPECT_EQ(TempTree::Read(path), QByteArray("new"));
            EXPECT_EQ(TempTree::Read(backup), QByteArray("old"));
        } else {
            EXPECT_EQ(result.Outcome, TOutcome::BackupFailed);
            EXPECT_EQ(result.Error,
                      QStringLiteral("Cannot back up %1 as %2: it is a symbolic link, not an "
                                     "installed copy")
                          .arg(path, backup));
            EXPECT_EQ(PrivateFiles::KindOf(path), PrivateFiles::TKind::Link);
            EXPECT_EQ(PrivateFiles::KindOf(backup), PrivateFiles::TKind::Missing);
        }
    }
}

#ifdef Q_OS_WIN
TEST(ReplaceCopyTest, AReadOnlyCopyStaysReadOnly)
{
    // The payroll system's file is often marked read-only: the new copy is too, and the
    // backup keeps the mark as the old file had it.
    TempTree tree;
    const QString path = tree.File(QStringLiteral("installed/PayrollSys.zip"), "old");
    const QString source = NewCopy(tree, path);
    const auto wide = [](const QString &p) {
        return reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(p).utf16());
    };
    ASSERT_TRUE(SetFileAttributesW(wide(path), FILE_ATTRIBUTE_READONLY));
    const TReplaceCopy::TResult result =
        TReplaceCopy().Run(path, source, QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4)));
    ASSERT_EQ(result.Outcome, TOutcome::Replaced) << qPrintable(result.Error);
    EXPECT_EQ(TempTree::Read(path), QByteArray("new"));
    EXPECT_EQ(TempTree::Read(result.Backup), QByteArray("old"));
    EXPECT_TRUE(GetFileAttributesW(wide(path)) & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(GetFileAttributesW(wide(result.Backup)) & FILE_ATTRIBUTE_READONLY);
    // The tree goes with the test: the marks go first.
    SetFileAttributesW(wide(path), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(wide(result.Backup), FILE_ATTRIBUTE_NORMAL);
}
#else
TEST(ReplaceCopyTest, ACopyUnderANameThatIsNoUtf8IsFoundAndReplaced)
{
    // Old shares keep Latin-1 names: "caf\xE9" is no UTF-8. The bytes of the name go from
    // the walk to the rename and the copy unchanged.
    TempTree tree;
    const QByteArray dir = QFile::encodeName(tree.Root()) + "/caf\xE9";
    const QByteArray file = dir + "/PayrollSys.zip";
    ASSERT_EQ(mkdir(dir.constData(), 0755), 0);
    {
        const int fd = open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "old", 3), 3);
        close(fd);
    }
    const QString source = NewCopy(tree, QString());

    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    search.SkipFiles = {source};
    QStringList found;
    search.OnFound = [&](const QString &path) { found << path; };
    search.Run(tree.Root(), QStringLiteral("PayrollSys.zip"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(NativePath::Encode(found.first()), file);

    QStringList log;
    TReplaceCopy replace;
    replace.OnLog = [&](const QString &line) { log << line; };
    const TReplaceCopy::TResult result =
        replace.Run(found.first(), source, QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4)));
    EXPECT_EQ(result.Outcome, TOutcome::Replaced) << qPrintable(log.join(QLatin1Char('\n')));
    const auto readBytes = [](const QByteArray &name) {
        QByteArray bytes(16, '\0');
        const int fd = open(name.constData(), O_RDONLY);
        const ssize_t got = fd < 0 ? -1 : ::read(fd, bytes.data(), size_t(bytes.size()));
        if (fd >= 0)
            close(fd);
        return got < 0 ? QByteArray() : bytes.left(got);
    };
    EXPECT_EQ(readBytes(file), QByteArray("new"));
    EXPECT_EQ(readBytes(file + ".bak202135_974"), QByteArray("old"));
    // The log shows the byte escaped.
    EXPECT_TRUE(log.first().endsWith(QStringLiteral("/caf\\xE9/PayrollSys.zip")))
        << qPrintable(log.first());
    // Qt cannot name these files to remove them with the tree.
    unlink(file.constData());
    unlink((file + ".bak202135_974").constData());
    rmdir(dir.constData());
}
#endif

// Deep folders of a share put an installed copy beyond the 260 characters of a classic
// Windows path: it is found, replaced with its backup made, and restored all the same, and
// every log line names it as the operator knows it.
TEST(ReplaceCopyTest, ACopyBeyondTheClassicPathLimitIsFoundReplacedAndRestored)
{
    TempTree tree;
    QString deep = QStringLiteral("installed");
    for (int level = 0; level < 5; ++level)
        deep += QLatin1Char('/') + QString(60, QChar(u'a' + level));
    tree.File(deep + QStringLiteral("/PayrollSys.zip"), "old");
    const QString source = NewCopy(tree, QString());

    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    search.SkipFiles = {source};
    QStringList found, log;
    search.OnFound = [&](const QString &path) { found << path; };
    search.OnLog = [&](const QString &line) { log << line; };
    search.Run(tree.Root(), QStringLiteral("PayrollSys.zip"));
    ASSERT_EQ(found.size(), 1) << qPrintable(log.join(QLatin1Char('\n')));
    const QString path = found.first();
    EXPECT_GT(path.size(), 300) << qPrintable(path);
    EXPECT_EQ(QDir::fromNativeSeparators(path),
              tree.Path(deep + QStringLiteral("/PayrollSys.zip")));

    TReplaceCopy replace;
    replace.OnLog = [&](const QString &line) { log << line; };
    const QDateTime updated(QDate(2021, 3, 5), QTime(9, 7, 4));
    const TReplaceCopy::TResult replaced = replace.Run(path, source, updated);
    ASSERT_EQ(replaced.Outcome, TOutcome::Replaced) << qPrintable(log.join(QLatin1Char('\n')));
    EXPECT_EQ(replaced.Backup, BackupName(path, updated));
    EXPECT_EQ(TempTree::Read(path), QByteArray("new"));
    EXPECT_EQ(TempTree::Read(replaced.Backup), QByteArray("old"));

    TRestoreCopy restore;
    restore.OnLog = [&](const QString &line) { log << line; };
    const QDateTime restored(QDate(2021, 3, 6), QTime(10, 0, 0));
    const TRestoreCopy::TResult back = restore.Run(path, restored);
    ASSERT_EQ(back.Outcome, TRestoreCopy::TOutcome::Restored)
        << qPrintable(log.join(QLatin1Char('\n')));
    EXPECT_EQ(TempTree::Read(path), QByteArray("old"));
    EXPECT_EQ(TempTree::Read(RolledBackName(path, restored)), QByteArray("new"));

    EXPECT_TRUE(log.contains(QStringLiteral("Replacing ") + NativePath::Shown(path)))
        << qPrintable(log.join(QLatin1Char('\n')));
    for (const QString &line : log)
        EXPECT_FALSE(line.contains(QLatin1String("\\\\?\\"))) << qPrintable(line);
}

} // namespace
