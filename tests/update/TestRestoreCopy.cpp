#include "update/RestoreCopy.h"

#include "files/NativePath.h"
#include "files/TestHooks.h"
#include "update/FileUtils.h"
#include "update/ReplaceCopy.h"

#include "ErrorText.h"
#include "ScopedFileSteps.h"
#include "SystemHelpers.h"
#include "TempTree.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimeZone>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

namespace {

using TOutcome = TRestoreCopy::TOutcome;

const QString Installed = QStringLiteral("installed/PayrollSys.zip");

// Makes the files, each with its metadata changed later than `after` (when valid) and,
// when `inOrder`, later than the file before it; returns the latest change. Change times are
// compared to the millisecond, and a new modification time sets one again (on Windows the
// metadata's change time is the last write): a file made within the same millisecond is
// changed again once the next has come.
QDateTime Make(const TempTree &tree, const QStringList &relatives, const QDateTime &after,
               bool inOrder)
{
    QDateTime latest = after;
    for (const QString &relative : relatives) {
        const QString path = tree.File(relative, relative.toUtf8());
        const QDateTime bound = inOrder ? latest : after;
        for (int tries = 0; bound.isValid() && QFileInfo(path).metadataChangeTime() <= bound;
             ++tries) {
            if (tries == 2000) {
                ADD_FAILURE() << "the change time of " << qPrintable(path) << " does not move";
                break;
            }
            QThread::msleep(2);
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::ReadWrite) &&
                        file.setFileTime(QDateTime::currentDateTimeUtc(),
                                         QFileDevice::FileModificationTime));
        }
        latest = std::max(latest, QFileInfo(path).metadataChangeTime());
    }
    return latest;
}

QDateTime MakeInOrder(const TempTree &tree, const QStringList &relatives)
{
    return Make(tree, relatives, {}, true);
}

QStringList Prefixed(const QString &prefix, const QStringList &suffixes)
{
    QStringList names;
    for (const QString &suffix : suffixes)
        names << prefix + suffix;
    return names;
}

// Names beside the installed file that are not its backups, though they look alike.
const QStringList LookAlikes = {
    QStringLiteral("installed/PayrollSys.zip.bak"),
    QStringLiteral("installed/PayrollSys.zip.bak2021_x"),
    QStringLiteral("installed/PayrollSys.zip.bak2021315"),
    QStringLiteral("installed/PayrollSys.zip.bak_974"),
    QStringLiteral("installed/PayrollSys.zip.bak2021315_974.tmp"),
    QStringLiteral("installed/PayrollSys.zip.bak2021315_974_1"),
    QStringLiteral("installed/PayrollSys.zip.bak2021315_-974"),
    QStringLiteral("installed/PayrollSys.zip.bak\u0662\u0660\u0662\u0661_1"),
    QStringLiteral("installed/PayrollSys.zip.rolledback2021315_974"),
#ifndef Q_OS_WIN // Windows matches names in either case
    QStringLiteral("installed/PayrollSys.zip.BAK2021315_974"),
#endif
    QStringLiteral("installed/PayrollSysXzip.bak2021315_974"),
    QStringLiteral("installed/APayrollSys.zip.bak2021315_974"),
    QStringLiteral("installed/Other.zip.bak2021315_974"),
    QStringLiteral("installed/sub/PayrollSys.zip.bak2021315_974"),
};

// Makes the look-alikes, all changed later than `after` when that is valid.
void MakeLookAlikes(const TempTree &tree, const QDateTime &after = {})
{
    Make(tree, LookAlikes, after, false);
    tree.Dir(QStringLiteral("installed/PayrollSys.zip.bak2099101_000"));
}

TEST(BackupsOfTest, ListsTheBackupNamesOnly)
{
    TempTree tree;
    const QString path = tree.File(Installed, "current");
    MakeLookAlikes(tree);
    const QStringList made = {
        BackupName(path, QDateTime(QDate(2021, 3, 5), QTime(9, 7, 4))),
        BackupName(path, QDateTime(QDate(2021, 12, 31), QTime(23, 59, 59))),
        BackupName(path, QDateTime(QDate(2020, 1, 15), QTime(0, 0, 0))),
    };
    for (const QString &backup : made) {
        QFile file(backup);
        ASSERT_TRUE(file.open(QIODevice::NewOnly)) << qPrintable(backup);
    }
    // Unreadable digits still make a backup's name.
    const QString odd = tree.File(Installed + QStringLiteral(".bak00000000_99999999"));

#ifdef Q_OS_WIN
    // A backup whose name differs in case only is one on Windows; its suffix is kept as
    // the file system stores it.
    const QString otherCase = path + QStringLiteral(".BAK2021316_974");
    tree.File(Installed + QStringLiteral(".BAK2021316_974"));
    EXPECT_THAT(BackupsOf(path),
                UnorderedElementsAreArray({odd, made[2], made[1], made[0], otherCase}));
#else
    EXPECT_THAT(BackupsOf(path), ElementsAreArray({odd, made[2], made[1], made[0]}));
#endif
    EXPECT_THAT(BackupsOf(tree.Path(QStringLiteral("installed/Missing.zip"))),
                ElementsAreArray(QStringList()));
}

TEST(BackupsOfTest, KeepsThePathAsGiven)
{
    TempTree tree;
    tree.File(QStringLiteral("installed/.Payroll+Sys (1).zip.bak202135_974"));
    tree.File(QStringLiteral("installed/.PayrollXSys (1).zip.bak202135_974"));
    const QString path = tree.Path(QStringLiteral("installed/sub/../.Payroll+Sys (1).zip"));
    tree.Dir(QStringLiteral("installed/sub"));
    EXPECT_THAT(BackupsOf(path), ElementsAreArray({path + QStringLiteral(".bak202135_974")}));
}

TEST(BackupTimesTest, EveryReadingOfTheDigits)
{
    // The readings as dates and times, each to be in UTC.
    const struct
    {
        const char *suffix;
        QStringList readings;
    } rows[] = {
        // One reading.
        {"202135_974", {"2021-03-05 09:07:04"}},
        {"20211231_235959", {"2021-12-31 23:59:59"}},
        {"20211010_000", {"2021-10-10 00:00:00"}},
        // "13" is no month, "01" no month either, "00" no hour or minute.
        {"2021131_000", {"2021-01-31 00:00:00"}},
        {"2021101_1000", {"2021-10-01 10:00:00"}},
        {"2021101_10010", {"2021-10-01 10:00:10"}},
        // Only in a leap year.
        {"2020229_000", {"2020-02-29 00:00:00"}},
        // Ambiguous dates, times, or both.
        {"2021115_000", {"2021-01-15 00:00:00", "2021-11-05 00:00:00"}},
        {"2021315_10115", {"2021-03-15 10:01:15", "2021-03-15 10:11:05"}},
        {"2021112_1111",
         {"2021-01-12 01:01:11", "2021-01-12 01:11:01", "2021-01-12 11:01:01",
          "2021-11-02 01:01:11", "2021-11-02 01:11:01", "2021-11-02 11:01:01"}},
        // Digits that are no valid date and time.
        {"2021229_000", {}},
        {"2021431_000", {}},
        {"20211399_000", {}},
        {"2021115_246060", {}},
        {"2021115_00", {}},
        {"2021115_1234567", {}},
        {"202111111_000", {}},
        {"2021_000", {}},
        {"20211_000", {}},
        {"0999115_000", {}},
        // Text of another form.
        {"", {}},
        {"2021115_", {}},
        {"_000", {}},
        {"2021115-000", {}},
        {"2021115_000x", {}},
        {".bak2021115_000", {}},
        {"2021115_000\n", {}},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa5_000", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.suffix);
        QStringList readings;
        for (const QDateTime &reading : BackupTimes(QString::fromUtf8(row.suffix))) {
            readings << reading.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
            EXPECT_EQ(reading.offsetFromUtc(), 0);
        }
        EXPECT_EQ(readings.join(QStringLiteral(", ")).toStdString(),
                  row.readings.join(QStringLiteral(", ")).toStdString());
    }
}

TEST(BackupTimesTest, ReadsWhatBackupNameWrote)
{
    // Every name BackupName writes has the moment it was made among its readings.
    QDateTime when(QDate(2021, 1, 1), QTime(0, 0, 0), QTimeZone::utc());
    const QString path = QStringLiteral("PayrollSys.zip");
    for (int step = 0; step < 2000; ++step, when = when.addSecs(15803)) {
        const QString suffix = BackupName(path, when).mid(path.size() + 4);
        EXPECT_TRUE(BackupTimes(suffix).contains(when)) << qPrintable(suffix);
    }
}

// Backups made in the order given (each one's metadata changed after the one before it),
// with the look-alikes made after them all; `newest` is the one expected, empty for none.
struct NewestCase
{
    const char *name;
    QStringList suffixes;
    QString newest;
};

TEST(NewestBackupTest, ReadingsFirstThenTheLaterChange)
{
    const QString janOrNov15 = QStringLiteral(".bak2021115_000");
    const QString janOrNov11 = QStringLiteral(".bak2021111_000");
    const QString oct2022 = QStringLiteral(".bak2022101_000");
    const QString mar2020 = QStringLiteral(".bak202013_000");
    const QString noDate = QStringLiteral(".bak20211399_000");
    const QString noTime = QStringLiteral(".bak2021_1");
    const NewestCase rows[] = {
        {"none", {}, {}},
        {"one", {mar2020}, mar2020},
        {"later readings win over a later change", {oct2022, janOrNov15, mar2020}, oct2022},
        {"overlapping readings: the later change", {janOrNov11, janOrNov15}, janOrNov15},
        {"overlapping readings, made the other way", {janOrNov15, janOrNov11}, janOrNov11},
        {"the later change among the overlapping, an older one made last",
         {janOrNov15, janOrNov11, mar2020},
         janOrNov11},
        {"none readable loses to a readable one", {janOrNov15, noDate, noTime}, janOrNov15},
        {"none readable: the later change", {noTime, noDate}, noDate},
        {"none readable, made the other way", {noDate, noTime}, noTime},
    };
    for (const NewestCase &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const QString path = tree.File(Installed, "current");
        MakeLookAlikes(tree, MakeInOrder(tree, Prefixed(Installed, row.suffixes)));
        EXPECT_EQ(NewestBackup(path), row.newest.isEmpty() ? QString() : path + row.newest);
    }
}

TEST(NewestBackupTest, AFileWithASecondNameIsNoBackup)
{
    // Two names of one file: another name may be anybody's file (a hard link to root's
    // secrets in a directory a user may write), so neither counts, and both are named.
    TempTree tree;
    const QString path = tree.File(Installed, "current");
    const QString one = tree.File(Installed + QStringLiteral(".bak2021115_000"));
    const QString other = path + QStringLiteral(".bak2021111_000");
    ASSERT_TRUE(SystemHelpers::HardLink(one, other));
    EXPECT_EQ(NewestBackup(path), QString());
    const TBackupListing listing(path);
    EXPECT_THAT(listing.Refused(),
                ElementsAreArray(
                    {QStringLiteral("Skipping backup %1: it has 2 names (a hard link)").arg(other),
                     QStringLiteral("Skipping backup %1: it has 2 names (a hard link)").arg(one)}));
}

// One restore of installed/PayrollSys.zip, which holds "current", with the backups "older"
// (.bak2020...) and "old" ({B}) beside it. In the expected texts {P} stands for the
// installed file, {B} for the backup restored, {S} for the name the file in the place is
// set aside under and {E} for the system's reason.
struct RestoreCase
{
    const char *name;
    /// Changes the tree made for every case before the restore.
    std::function<void(const TempTree &tree, const QString &path, const QString &setAside)> arrange;
    /// Sees each log line as it is raised, before the step it names.
    std::function<void(const QString &line, const QString &path, const QString &backup,
                       const QString &setAside)>
        meddle;
    /// File steps that fail: a step's name and which of its calls.
    std::vector<std::pair<std::string, int>> failing;
    TOutcome outcome;
    QStringList log;
    QString error;
    QString putBackError;
    QByteArray atPath;     ///< what the installed file holds afterwards; null when none
    QByteArray atBackup;   ///< what the backup holds afterwards; null when none
    QByteArray atSetAside; ///< what the set-aside name holds afterwards; null when none
    /// The backup restored, after the installed file's name; null for none.
    QString backup = QStringLiteral(".bak2021115_000");
    /// The set-aside name after the installed file's name; null for none.
    QString setAside = QStringLiteral(".rolledback202136_1000");
};

// A meddler that acts once the line starting with `start` is raised.
std::function<void(const QString &, const QString &, const QString &, const QString &)>
At(const char *start,
   std::function<void(const QString &path, const QString &backup, const QString &setAside)> act)
{
    return [start, act](const QString &line, const QString &path, const QString &backup,
                        const QString &setAside) {
        if (line.startsWith(QLatin1String(start)))
            act(path, backup, setAside);
    };
}

void Put(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::NewOnly)) << qPrintable(path);
    file.write(content);
}

void Overwrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(content);
}

const QStringList Swapped = {QStringLiteral("Restoring {P} from {B}"),
                             QStringLiteral("Renaming {P} to {S}"),
                             QStringLiteral("Copy {B} to {P}")};

TEST(RestoreCopyTest, EveryOutcomeLeavesTheFilesAndTheLogAsTold)
{
    // A name taken, a file or a backup gone, backups that hold the current bytes, steps of
    // the swap that fail: the outcome and the files tell which, the system's words why.
    const RestoreCase rows[] = {
        {"restored",
         nullptr,
         nullptr,
         {},
         TOutcome::Restored,
         Swapped,
         {},
         {},
         "old",
         "old",
         "current"},
        {"no backup",
         [](const TempTree &tree, const QString &path, const QString &) {
             ASSERT_TRUE(QFile::remove(path + QStringLiteral(".bak2021115_000")));
             ASSERT_TRUE(QFile::remove(path + QStringLiteral(".bak202013_000")));
             MakeLookAlikes(tree);
         },
         nullptr,
         {},
         TOutcome::NoBackup,
         {QStringLiteral("No backup of {P} to restore")},
         {},
         {},
         "current",
         {},
         {},
         {},
         {}},
        {"every backup holds the current bytes",
         [](const TempTree &, const QString &path, const QString &) {
             Overwrite(path + QStringLiteral(".bak2021115_000"), "current");
             Overwrite(path + QStringLiteral(".bak202013_000"), "current");
         },
         nullptr,
         {},
         TOutcome::NoBackup,
         {QStringLiteral("No backup of {P} holds another version to restore")},
         {},
         {},
         "current",
         {},
         {},
         {},
         {}},
        // A second restore, or one after a replace that was undone: the newest backup is
        // what the place holds, so the one before it is the earlier version.
        {"the newest backup holds the current bytes",
         [](const TempTree &, const QString &path, const QString &) {
             Overwrite(path + QStringLiteral(".bak2021115_000"), "current");
         },
         nullptr,
         {},
         TOutcome::Restored,
         Swapped,
         {},
         {},
         "older",
         "older",
         "current",
         QStringLiteral(".bak202013_000")},
        {"set-aside name taken by a file",
         [](const TempTree &, const QString &, const QString &setAside) {
             Put(setAside, "earlier");
         },
         nullptr,
         {},
         TOutcome::Restored,
         Swapped,
         {},
         {},
         "old",
         "old",
         "current",
         QStringLiteral(".bak2021115_000"),
         QStringLiteral(".rolledback202136_1000-2")},
        {"installed file gone",
         [](const TempTree &, const QString &path, const QString &) {
             ASSERT_TRUE(QFile::remove(path));
         },
         nullptr,
         {},
         TOutcome::Restored,
         {QStringLiteral("Found backup {B} but no copy at {P}: an interrupted replace left it"),
          QStringLiteral("Restoring {P} from {B}"), QStringLiteral("Copy {B} to {P}")},
         {},
         {},
         "old",
         "old",
         {},
         QStringLiteral(".bak2021115_000"),
         {}},
        {"backup gone before it is read",
         nullptr,
         At("Restoring ", [](const QString &, const QString &backup,
                             const QString &) { ASSERT_TRUE(QFile::remove(backup)); }),
         {},
         TOutcome::CopyFailed,
         {QStringLiteral("Restoring {P} from {B}"),
          QStringLiteral("Error Cannot open file {B} restoring {P}")},
         QStringLiteral("Cannot open file {B}"),
         {},
         "current",
         {},
         {}},
        {"backup turned into a directory before it is read",
         nullptr,
         At("Restoring ",
            [](const QString &, const QString &backup, const QString &) {
                ASSERT_TRUE(QFile::remove(backup));
                ASSERT_TRUE(QDir().mkdir(backup));
            }),
         {},
         TOutcome::CopyFailed,
         {QStringLiteral("Restoring {P} from {B}"),
          QStringLiteral("Error Cannot open file {B} restoring {P}")},
         QStringLiteral("Cannot open file {B}"),
         {},
         "current",
         {},
         {}},
#ifndef Q_OS_WIN
        {"the rename into place refused",
         nullptr,
         nullptr,
         {{"rename-over", 1}},
         TOutcome::CopyFailed,
         Swapped + QStringList{QStringLiteral("Error Cannot create file {P}: {E} restoring {P}")},
         QStringLiteral("Cannot create file {P}: {E}"),
         {},
         "current",
         "old",
         {}},
        {"no hard links, the copy refused: the file goes back",
         nullptr,
         nullptr,
         {{"link", 1}, {"rename", 2}},
         TOutcome::CopyFailedPutBack,
         Swapped + QStringList{QStringLiteral("Error Cannot create file {P}: {E} restoring {P}"),
                               QStringLiteral("Putting back {P} from {S}")},
         QStringLiteral("Cannot create file {P}: {E}"),
         {},
         "current",
         "old",
         {}},
        {"no hard links, nothing goes back",
         nullptr,
         nullptr,
         {{"link", 1}, {"rename", 2}, {"rename", 3}},
         TOutcome::CopyFailedNotPutBack,
         Swapped +
             QStringList{QStringLiteral("Error Cannot create file {P}: {E} restoring {P}"),
                         QStringLiteral("Putting back {P} from {S}"),
                         QStringLiteral("Error Cannot put back {P} from {S}: {E} restoring {P}")},
         QStringLiteral("Cannot create file {P}: {E}"),
         QStringLiteral("Cannot put back {P} from {S}: {E}"),
         {},
         "old",
         "current"},
#endif
    };

    const QDateTime now(QDate(2021, 3, 6), QTime(10, 0, 0));
    for (const RestoreCase &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const QString path = tree.File(Installed, "current");
        const QString newest = path + QStringLiteral(".bak2021115_000");
        const QString older = path + QStringLiteral(".bak202013_000");
        const QString backup = row.backup.isNull() ? QString() : path + row.backup;
        const QString setAside = row.setAside.isNull() ? QString() : path + row.setAside;
        Put(older, "older");
        Put(newest, "old");
        if (row.arrange)
            row.arrange(tree, path, path + QStringLiteral(".rolledback202136_1000"));
        const auto expand = [&](QString text) {
            return text.replace(QStringLiteral("{P}"), path)
                .replace(QStringLiteral("{B}"), backup)
                .replace(QStringLiteral("{S}"), setAside);
        };
        QStringList expectedLog;
        for (const QString &line : row.log)
            expectedLog << expand(line);

        TRestoreCopy restore;
        QStringList log;
        restore.OnLog = [&](const QString &line) {
            log << line;
            if (row.meddle)
                row.meddle(line, path, backup, setAside);
        };
        const ScopedFileSteps steps(row.failing);
        const TRestoreCopy::TResult result = restore.Run(path, now);

        EXPECT_EQ(result.Outcome, row.outcome);
        EXPECT_EQ(result.Backup, backup);
        if (row.outcome == TOutcome::Restored) {
            EXPECT_EQ(result.SetAside, setAside);
        }
        EXPECT_TRUE(ReadsAs(result.Error, expand(row.error))) << qPrintable(result.Error);
        EXPECT_TRUE(ReadsAs(result.PutBackError, expand(row.putBackError)))
            << qPrintable(result.PutBackError);
        EXPECT_TRUE(LinesReadAs(log, expectedLog));
        EXPECT_EQ(TempTree::Read(path), row.atPath);
        if (!backup.isEmpty()) {
            EXPECT_EQ(TempTree::Read(backup), row.atBackup);
        }
        if (!setAside.isEmpty()) {
            EXPECT_EQ(TempTree::Read(setAside), row.atSetAside);
        }
        for (const QString &entry :
             QDir(tree.Path(QStringLiteral("installed"))).entryList(QDir::Files | QDir::Hidden)) {
            EXPECT_FALSE(entry.startsWith(QLatin1Char('.'))) << qPrintable(entry);
        }
    }
}

TEST(RestoreCopyTest, ABackupThatIsALinkIsNeverReadThrough)
{
    // A backup sits where the copy's users may write: a link named like a backup is none,
    // and one put in a backup's place before it is read is not read through (a run as
    // root would copy whatever file it names into their reach).
    for (const bool swappedBeforeTheCopy : {false, true}) {
        SCOPED_TRACE(swappedBeforeTheCopy ? "backup swapped for a link"
                                          : "link named like a backup");
        TempTree tree;
        const QString secret = tree.File(QStringLiteral("system/secret"), "root's");
        const QString path = tree.File(Installed, "current");
        const QString backup = path + QStringLiteral(".bak2021115_000");
        std::optional<SystemHelpers::FileLink> link;
        if (swappedBeforeTheCopy)
            Put(backup, "old");
        else
            link.emplace(secret, backup);
        TRestoreCopy restore;
        restore.OnLog = [&](const QString &line) {
            if (swappedBeforeTheCopy && line.startsWith(QStringLiteral("Restoring "))) {
                ASSERT_TRUE(QFile::remove(backup));
                link.emplace(secret, backup);
            }
        };
        const TRestoreCopy::TResult result =
            restore.Run(path, QDateTime(QDate(2021, 3, 6), QTime(10, 0, 0)));
        if (link && !link->Error().isEmpty())
            GTEST_SKIP() << "no symbolic link here: " << link->Error().toStdString();

        EXPECT_EQ(result.Outcome, swappedBeforeTheCopy ? TOutcome::CopyFailed : TOutcome::NoBackup);
        if (swappedBeforeTheCopy) {
            EXPECT_EQ(result.Error, QStringLiteral("Cannot open file ") + backup);
        }
        EXPECT_EQ(TempTree::Read(path), QByteArray("current"));
        EXPECT_EQ(TempTree::Read(secret), QByteArray("root's"));
    }
}

#ifndef Q_OS_WIN
// Where others may write too (a shared directory of mode 1777), a file named like a backup is
// the copy's backup only when the copy's owner or the running account made it: another
// account's newest-named one is named and passed over.
TEST(RestoreCopyTest, AnotherAccountsBackupIsPassedOver)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    for (const bool usersCopy : {false, true}) {
        SCOPED_TRACE(usersCopy ? "the copy is the other account's" : "the copy is root's");
        TempTree tree;
        const QString shared = tree.Dir(QStringLiteral("shared"));
        ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
        const QString path = tree.File(QStringLiteral("shared/PayrollSys.zip"), "current");
        const QString own = path + QStringLiteral(".bak2021115_000");
        Put(own, "root's old");
        const QString planted = path + QStringLiteral(".bak99991231_235959");
        Put(planted, "the other account's bytes");
        ASSERT_TRUE(SystemHelpers::GiveTo(planted, SystemHelpers::OtherAccount));
        if (usersCopy) {
            ASSERT_TRUE(SystemHelpers::GiveTo(path, SystemHelpers::OtherAccount));
        }
        TRestoreCopy restore;
        QStringList log;
        restore.OnLog = [&](const QString &line) { log << line; };
        const TRestoreCopy::TResult result =
            restore.Run(path, QDateTime(QDate(2021, 3, 6), QTime(10, 0, 0)));
        EXPECT_EQ(result.Outcome, TOutcome::Restored);
        if (usersCopy) {
            // The copy's owner's backup is the copy's.
            EXPECT_EQ(result.Backup, planted);
            EXPECT_EQ(TempTree::Read(path), QByteArray("the other account's bytes"));
        } else {
            EXPECT_EQ(result.Backup, own);
            EXPECT_EQ(TempTree::Read(path), QByteArray("root's old"));
            EXPECT_EQ(log.value(0), QStringLiteral("Skipping backup %1: it belongs to another "
                                                   "account (uid 65534), neither the copy's "
                                                   "owner nor this account")
                                        .arg(planted));
        }
    }
}

// The directory of a copy is opened once and every step goes relative to that handle: a
// user who swaps their directory for a link to a root-only one right after the restore
// opened it (the moment the file layer's hook stands for) redirects nothing; a link of
// theirs already in place is refused.
TEST(RestoreCopyTest, ASwappedDirectoryRedirectsNothing)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "the link in place before" : "swapped once the directory is open");
        TempTree tree;
        const QString shared = tree.Dir(QStringLiteral("shared"));
        ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
        const QString rootOnly = tree.Dir(QStringLiteral("root-only"));
        ASSERT_EQ(chmod(QFile::encodeName(rootOnly).constData(), 0700), 0);
        const QString rootCopy = tree.File(QStringLiteral("root-only/PayrollSys.zip"), "root's");
        Put(rootCopy + QStringLiteral(".bak2021115_000"), "root's old");
        const QString users = tree.Dir(QStringLiteral("shared/d"));
        const QString path = tree.File(QStringLiteral("shared/d/PayrollSys.zip"), "user's current");
        Put(path + QStringLiteral(".bak2021115_000"), "user's old");
        for (const QString &mine : {users, path, path + QStringLiteral(".bak2021115_000")})
            ASSERT_TRUE(SystemHelpers::GiveTo(mine, SystemHelpers::OtherAccount));
        const QString away = shared + QStringLiteral("/d.away");
        const auto swap = [&] {
            ASSERT_TRUE(QFile::rename(users, away));
            ASSERT_TRUE(QFile::link(rootOnly, users));
            ASSERT_TRUE(SystemHelpers::GiveTo(users, SystemHelpers::OtherAccount));
        };
        if (before)
            swap();
        else
            FileTestHooks::AfterDirectoryOpened = [&](const QString &) { swap(); };
        TRestoreCopy restore;
        const TRestoreCopy::TResult result =
            restore.Run(path, QDateTime(QDate(2021, 3, 6), QTime(10, 0, 0)));
        FileTestHooks::AfterDirectoryOpened = nullptr;

        // Root's directory is as it was.
        EXPECT_EQ(TempTree::Read(rootCopy), QByteArray("root's"));
        EXPECT_EQ(QDir(rootOnly).entryList(QDir::Files).size(), 2)
            << QDir(rootOnly).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
        if (before) {
            EXPECT_EQ(result.Outcome, TOutcome::SetAsideFailed);
            EXPECT_EQ(result.Error, QStringLiteral("Cannot open the directory of %1: a symbolic "
                                                   "link of another account (uid 65534) is on "
                                                   "the way: %2")
                                        .arg(path, users));
        } else {
            // The restore took place in the directory it had opened, now named d.away.
            EXPECT_EQ(result.Outcome, TOutcome::Restored);
            EXPECT_EQ(TempTree::Read(away + QStringLiteral("/PayrollSys.zip")),
                      QByteArray("user's old"));
        }
    }
}

// Backups below a folder whose name is no UTF-8 are found and read byte for byte.
TEST(RestoreCopyTest, BackupsBelowALatin1FolderAreRestored)
{
    TempTree tree;
    const QByteArray dir = QFile::encodeName(tree.Root()) + "/caf\xE9";
    ASSERT_EQ(mkdir(dir.constData(), 0755), 0);
    const auto write = [](const QByteArray &name, const QByteArray &content) {
        FILE *file = std::fopen(name.constData(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.constData(), 1, size_t(content.size()), file);
        std::fclose(file);
    };
    write(dir + "/PayrollSys.zip", "current");
    write(dir + "/PayrollSys.zip.bak2021115_000", "old");
    const QString path = NativePath::Decode(dir + "/PayrollSys.zip");
    EXPECT_EQ(BackupsOf(path), QStringList{path + QStringLiteral(".bak2021115_000")});
    TRestoreCopy restore;
    const TRestoreCopy::TResult result =
        restore.Run(path, QDateTime(QDate(2021, 3, 6), QTime(10, 0, 0)));
    EXPECT_EQ(result.Outcome, TOutcome::Restored) << result.Error.toStdString();
    FILE *file = std::fopen((dir + "/PayrollSys.zip").constData(), "r");
    ASSERT_NE(file, nullptr);
    char text[16] = {};
    std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_STREQ(text, "old");
}
#endif

TEST(RestoreCopyTest, AfterTwoUpdatesEachRestoreGoesOneVersionBack)
{
    TempTree tree;
    const QString path = tree.File(Installed, "v1");
    const QString v2 = tree.File(QStringLiteral("tmp/v2/PayrollSys.zip"), "v2");
    const QString v3 = tree.File(QStringLiteral("tmp/v3/PayrollSys.zip"), "v3");
    const QDateTime firstUpdate(QDate(2021, 3, 5), QTime(9, 7, 4));
    const QDateTime secondUpdate(QDate(2021, 3, 5), QTime(9, 7, 4)); // the same second
    const QDateTime first(QDate(2021, 3, 6), QTime(10, 0, 0));
    const QDateTime second(QDate(2021, 3, 6), QTime(10, 0, 1));
    ASSERT_EQ(TReplaceCopy().Run(path, v2, firstUpdate).Outcome, TReplaceCopy::TOutcome::Replaced);
    // The same package again changes nothing, and makes no backup.
    ASSERT_EQ(TReplaceCopy().Run(path, v2, firstUpdate).Outcome, TReplaceCopy::TOutcome::UpToDate);
    const TReplaceCopy::TResult updated = TReplaceCopy().Run(path, v3, secondUpdate);
    ASSERT_EQ(updated.Outcome, TReplaceCopy::TOutcome::Replaced);
    const QString backup1 = BackupName(path, firstUpdate);
    const QString backup2 = backup1 + QStringLiteral("-2");
    EXPECT_EQ(updated.Backup, backup2);
    EXPECT_THAT(BackupsNewestFirst(path), ElementsAreArray({backup2, backup1}));

    TRestoreCopy restore;
    const TRestoreCopy::TResult once = restore.Run(path, first);
    EXPECT_EQ(once.Outcome, TOutcome::Restored);
    EXPECT_EQ(once.Backup, backup2);
    EXPECT_EQ(TempTree::Read(path), QByteArray("v2"));
    EXPECT_EQ(TempTree::Read(RolledBackName(path, first)), QByteArray("v3"));

    const TRestoreCopy::TResult twice = restore.Run(path, second);
    EXPECT_EQ(twice.Outcome, TOutcome::Restored);
    EXPECT_EQ(twice.Backup, backup1);
    EXPECT_EQ(TempTree::Read(path), QByteArray("v1"));
    EXPECT_EQ(TempTree::Read(RolledBackName(path, second)), QByteArray("v2"));
    // The backups stay, and the files set aside are none.
    EXPECT_THAT(BackupsNewestFirst(path), ElementsAreArray({backup2, backup1}));
}

TEST(RolledBackNameTest, SameDigitsAsTheBackupName)
{
    const QString path = QStringLiteral("/Srv/payroll/PAYROLLsys.zip");
    const QDateTime when(QDate(2021, 1, 15), QTime(0, 7, 40));
    EXPECT_EQ(RolledBackName(path, when), path + QStringLiteral(".rolledback2021115_0740"));
    EXPECT_EQ(BackupName(path, when), path + QStringLiteral(".bak2021115_0740"));
}

} // namespace
