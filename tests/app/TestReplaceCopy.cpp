#include "app/ReplaceCopy.h"

#include "app/DriveSearch.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"

#include "ErrorText.h"
#include "SystemHelpers.h"
#include "TempTree.h"

#include <QDateTime>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#ifndef Q_OS_WIN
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
    /// Sees each log line as it is raised, before the step it names: the place to change
    /// the files between two steps, as another program might.
    std::function<void(const QString &line, const QString &path, const QString &backup)> meddle;
    TOutcome outcome;
    QStringList log;
    QString error;
    QString restoreError;
    QByteArray atPath;   ///< what the installed file holds afterwards; null when none
    QByteArray atBackup; ///< what the backup holds afterwards; null when none
};

QString NewCopy(const TempTree &tree, const QString &)
{
    return tree.File(QStringLiteral("tmp/PayrollSys.zip"), "new");
}

// A meddler that acts once the restore is announced.
std::function<void(const QString &, const QString &, const QString &)>
AtRestore(std::function<void(const QString &path, const QString &backup)> act)
{
    return [act](const QString &line, const QString &path, const QString &backup) {
        if (line.startsWith(QStringLiteral("Restoring ")))
            act(path, backup);
    };
}

const QStringList Attempt = {QStringLiteral("Replacing {P}"),
                             QStringLiteral("Renaming {P} to {B}")};
const QStringList CopyAttempt = Attempt + QStringList{QStringLiteral("Copy {S} to {P}")};

TEST(ReplaceCopyTest, EveryOutcomeLeavesTheFilesAndTheLogAsTold)
{
    // The backup name taken, the installed file or the backup gone, a source that opens but
    // cannot be read: the outcome and the files tell which, the system's words why.
    const QString reason = QStringLiteral("{E}");
    const ReplaceCase rows[] = {
        {"replaced", NewCopy, nullptr, TOutcome::Replaced, CopyAttempt, {}, {}, "new", "old"},
        {"backup name taken by a file",
         [](const TempTree &tree, const QString &path) {
             tree.File(QStringLiteral("installed/PayrollSys.zip.bak202135_974"), "older");
             return NewCopy(tree, path);
         },
         nullptr,
         TOutcome::BackupFailed,
         Attempt + QStringList{QStringLiteral("Error Cannot back up {P} as {B}: ") + reason +
                               QStringLiteral(" replacing {P}")},
         QStringLiteral("Cannot back up {P} as {B}: ") + reason,
         {},
         "old",
         "older"},
        {"backup name taken by a directory",
         [](const TempTree &tree, const QString &path) {
             tree.Dir(QStringLiteral("installed/PayrollSys.zip.bak202135_974"));
             return NewCopy(tree, path);
         },
         nullptr,
         TOutcome::BackupFailed,
         Attempt + QStringList{QStringLiteral("Error Cannot back up {P} as {B}: ") + reason +
                               QStringLiteral(" replacing {P}")},
         QStringLiteral("Cannot back up {P} as {B}: ") + reason,
         {},
         "old",
         {}},
        {"installed file gone",
         [](const TempTree &tree, const QString &path) {
             QFile::remove(path);
             return NewCopy(tree, path);
         },
         nullptr,
         TOutcome::BackupFailed,
         Attempt + QStringList{QStringLiteral("Error Cannot back up {P} as {B}: ") + reason +
                               QStringLiteral(" replacing {P}")},
         QStringLiteral("Cannot back up {P} as {B}: ") + reason,
         {},
         {},
         {}},
        {"source missing",
         [](const TempTree &tree, const QString &) {
             return tree.Path(QStringLiteral("tmp/deleted/PayrollSys.zip"));
         },
         nullptr,
         TOutcome::CopyFailedRestored,
         CopyAttempt + QStringList{QStringLiteral("Error Cannot open file {S} replacing {P}"),
                                   QStringLiteral("Restoring {P} from {B}")},
         QStringLiteral("Cannot open file {S}"),
         {},
         "old",
         {}},
        {"source is a directory",
         [](const TempTree &tree, const QString &) {
             return tree.Dir(QStringLiteral("tmp/PayrollSys.zip"));
         },
         nullptr,
         TOutcome::CopyFailedRestored,
         CopyAttempt + QStringList{QStringLiteral("Error Cannot open file {S} replacing {P}"),
                                   QStringLiteral("Restoring {P} from {B}")},
         QStringLiteral("Cannot open file {S}"),
         {},
         "old",
         {}},
        // Opens, and the copy is created, but the first read fails: the part copied goes.
        {"source unreadable",
         [](const TempTree &tree, const QString &) {
             return tree.Path(QStringLiteral("tmp/PayrollSys.zip"));
         },
         nullptr,
         TOutcome::CopyFailedRestored,
         CopyAttempt + QStringList{QStringLiteral("Error Cannot read file {S}: {E} replacing {P}"),
                                   QStringLiteral("Restoring {P} from {B}")},
         QStringLiteral("Cannot read file {S}: {E}"),
         {},
         "old",
         {}},
        // Another program puts a file in the place while the copy fails: the old copy
        // stays under the backup name and is not put over it.
        {"restore refused: the place taken",
         [](const TempTree &tree, const QString &) {
             return tree.Path(QStringLiteral("tmp/deleted/PayrollSys.zip"));
         },
         AtRestore([](const QString &path, const QString &) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::NewOnly));
             file.write("other");
         }),
         TOutcome::CopyFailedNotRestored,
         CopyAttempt + QStringList{QStringLiteral("Error Cannot open file {S} replacing {P}"),
                                   QStringLiteral("Restoring {P} from {B}"),
                                   QStringLiteral("Error Cannot restore {P} from {B}: ") + reason +
                                       QStringLiteral(" replacing {P}")},
         QStringLiteral("Cannot open file {S}"),
         QStringLiteral("Cannot restore {P} from {B}: ") + reason, "other", "old"},
        // Another program takes the name the rename freed before the copy is made: the
        // copy is not written over its file, and both files stay.
        {"a file takes the freed name",
         NewCopy,
         [](const QString &line, const QString &path, const QString &) {
             if (line.startsWith(QStringLiteral("Copy "))) {
                 QFile file(path);
                 ASSERT_TRUE(file.open(QIODevice::NewOnly));
                 file.write("other");
             }
         },
         TOutcome::CopyFailedNotRestored,
         CopyAttempt + QStringList{QStringLiteral("Error Cannot create file {P}: its name was taken "
                                                  "again after the backup, by a file replacing {P}"),
                                   QStringLiteral("Restoring {P} from {B}"),
                                   QStringLiteral("Error Cannot restore {P} from {B}: ") + reason +
                                       QStringLiteral(" replacing {P}")},
         QStringLiteral("Cannot create file {P}: its name was taken again after the backup, by a "
                        "file"),
         QStringLiteral("Cannot restore {P} from {B}: ") + reason, "other", "old"},
        {"restore refused: the backup gone",
         [](const TempTree &tree, const QString &) {
             return tree.Path(QStringLiteral("tmp/deleted/PayrollSys.zip"));
         },
         AtRestore(
             [](const QString &, const QString &backup) { ASSERT_TRUE(QFile::remove(backup)); }),
         TOutcome::CopyFailedNotRestored,
         CopyAttempt + QStringList{QStringLiteral("Error Cannot open file {S} replacing {P}"),
                                   QStringLiteral("Restoring {P} from {B}"),
                                   QStringLiteral("Error Cannot restore {P} from {B}: ") + reason +
                                       QStringLiteral(" replacing {P}")},
         QStringLiteral("Cannot open file {S}"),
         QStringLiteral("Cannot restore {P} from {B}: ") + reason,
         {},
         {}},
    };

    for (const ReplaceCase &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const QString path = tree.File(QStringLiteral("installed/PayrollSys.zip"), "old");
        const QString backup = path + QStringLiteral(".bak202135_974");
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
        replace.OnLog = [&](const QString &line) {
            log << line;
            if (row.meddle)
                row.meddle(line, path, backup);
        };
        const TReplaceCopy::TResult result =
            replace.Run(path, source, QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4)));

        EXPECT_EQ(result.Outcome, row.outcome);
        EXPECT_EQ(result.Backup, backup);
        EXPECT_TRUE(ReadsAs(result.Error, expand(row.error))) << qPrintable(result.Error);
        EXPECT_TRUE(ReadsAs(result.RestoreError, expand(row.restoreError)))
            << qPrintable(result.RestoreError);
        EXPECT_TRUE(LinesReadAs(log, expectedLog));
        EXPECT_EQ(TempTree::Read(path), row.atPath);
        EXPECT_EQ(TempTree::Read(backup), row.atBackup);
    }
}

TEST(ReplaceCopyTest, NothingIsWrittenThroughALink)
{
    // A root run replaces copies in directories their users can write to: a link there,
    // planted in the place of the copy or at the name the backup freed, never redirects
    // the new copy into the file it names.
    const QDateTime when(QDate(2021, 3, 5), QTime(9, 7, 4));
    for (const bool plantedAfterTheBackup : {false, true}) {
        SCOPED_TRACE(plantedAfterTheBackup ? "link put at the freed name"
                                           : "link named like the file");
        TempTree tree;
        const QString secret = tree.File(QStringLiteral("system/secret"), "root's");
        const QString path = tree.Dir(QStringLiteral("installed")) + QStringLiteral("/PayrollSys.zip");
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
            if (plantedAfterTheBackup && line.startsWith(QStringLiteral("Copy ")))
                link.emplace(secret, path);
        };
        const TReplaceCopy::TResult result = replace.Run(path, source, when);
        if (link && !link->Error().isEmpty())
            GTEST_SKIP() << "no symbolic link here: " << link->Error().toStdString();

        EXPECT_EQ(TempTree::Read(secret), QByteArray("root's"));
        if (plantedAfterTheBackup) {
            // The link goes (it is nobody's file) and the old copy comes back.
            EXPECT_EQ(result.Outcome, TOutcome::CopyFailedRestored);
            EXPECT_EQ(result.Error, QStringLiteral("Cannot create file %1: its name was taken "
                                                   "again after the backup, by a symbolic link")
                                        .arg(path));
            EXPECT_EQ(PrivateFiles::KindOf(path), PrivateFiles::TKind::File);
            EXPECT_EQ(TempTree::Read(path), QByteArray("old"));
            EXPECT_FALSE(QFileInfo::exists(backup));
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

#ifndef Q_OS_WIN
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

} // namespace
