#include "files/NativePath.h"
#include "update/DirectoryReaders.h"
#include "update/DriveSearch.h"
#include "update/Platform.h"

#include "QStringPrinter.h"

#include "ScopedEnv.h"
#include "SystemHelpers.h"
#include "TempTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef Q_OS_WIN
#include <climits>
#include <unistd.h>
#endif

#include <memory>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace {

const QString Name = QStringLiteral("PayrollSys.zip");

// A path as the walk shows it, in the system's separators; Qt's "/" goes in.
QString N(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QStringList N(const QStringList &paths)
{
    QStringList native;
    for (const QString &path : paths)
        native << N(path);
    return native;
}

// What one walk reported through its events.
struct Walked
{
    QStringList log, shown, found;
};

// Runs `search`. With `abortAtShow` N > 0 the abort flag turns true during the Nth OnShow,
// as a click on Abort does while the window pumps messages; with -1 it is true from the start.
Walked Walk(TDriveSearch &search, const QString &start, int abortAtShow = 0,
            const QString &name = Name)
{
    Walked walked;
    bool aborted = abortAtShow < 0;
    search.AbortFlag = &aborted;
    search.OnLog = [&](const QString &line) { walked.log << line; };
    search.OnShow = [&](const QString &text) {
        walked.shown << text;
        if (walked.shown.size() == abortAtShow)
            aborted = true;
    };
    search.OnFound = [&](const QString &path) { walked.found << path; };
    search.Run(start, name);
    return walked;
}

Walked Walk(const QString &start, int abortAtShow = 0, const QString &name = Name)
{
    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    return Walk(search, start, abortAtShow, name);
}

// The subdirectories of `dir` that a walk enters, in the order the file system lists them.
QStringList ListingOrder(const QString &dir)
{
    QStringList names;
    if (DIR *listing = opendir(QFile::encodeName(dir).constData())) {
        while (const dirent *entry = readdir(listing)) {
            const QString name = QFile::decodeName(entry->d_name);
            const QFileInfo info(dir + QLatin1Char('/') + name);
            if (!name.startsWith(QLatin1Char('.')) && info.isDir() && !info.isSymLink())
                names << name;
        }
        closedir(listing);
    }
    return names;
}

TEST(DriveSearchTest, FoundInTheStartDirectory)
{
    TempTree tree;
    const QString hit = tree.File(Name);
    const QString root = tree.Root() + QLatin1Char('/');
    for (const QString &start : {tree.Root(), root, N(tree.Root()), N(root)}) {
        const Walked walked = Walk(start);
        EXPECT_THAT(walked.found, ElementsAre(N(hit)));
        EXPECT_THAT(walked.shown, ElementsAre(N(root), N(root + Name)));
        EXPECT_THAT(walked.log, ElementsAre("Excluding ", "Excluding ", "Excluding "));
    }
}

TEST(DriveSearchTest, BreadthFirstInListingOrder)
{
    TempTree tree;
    for (const char *path :
         {"PayrollSys.zip", "a/PayrollSys.zip", "a/a1/PayrollSys.zip", "a/a2/PayrollSys.zip",
          "b/PayrollSys.zip", "b/b1/PayrollSys.zip", "c/c1/c2/PayrollSys.zip"})
        tree.File(QLatin1String(path));
    tree.File(QStringLiteral("a/readme.txt"));

    // The expected walk, level by level, each directory's subdirectories in listing order.
    QStringList dirs{tree.Root()};
    for (qsizetype i = 0; i < dirs.size(); ++i)
        for (const QString &sub : ListingOrder(dirs[i]))
            dirs << dirs[i] + QLatin1Char('/') + sub;
    QStringList shown, found;
    for (const QString &dir : dirs) {
        shown << dir + QLatin1Char('/') << dir + QLatin1Char('/') + Name;
        if (QFileInfo::exists(dir + QLatin1Char('/') + Name))
            found << dir + QLatin1Char('/') + Name;
    }
    ASSERT_EQ(dirs.size(), 9);

    const Walked walked = Walk(tree.Root());
    EXPECT_THAT(walked.shown, ElementsAreArray(N(shown)));
    EXPECT_THAT(walked.found, ElementsAreArray(N(found)));
    // Whatever the listing order: a shallower copy comes before a deeper one.
    EXPECT_LT(walked.found.indexOf(N(tree.Path(QStringLiteral("b/PayrollSys.zip")))),
              walked.found.indexOf(N(tree.Path(QStringLiteral("a/a1/PayrollSys.zip")))));
    EXPECT_EQ(walked.found.last(), N(tree.Path(QStringLiteral("c/c1/c2/PayrollSys.zip"))));
}

TEST(DriveSearchTest, ExcludedDirectoriesAreWholePathsIgnoringCase)
{
    TempTree tree;
    tree.File(QStringLiteral("Windows/PayrollSys.zip"));
    tree.File(QStringLiteral("Windows/sub/PayrollSys.zip"));
    const QString programFiles = tree.File(QStringLiteral("Program Files/PayrollSys.zip"));
    const QString nested = tree.File(QStringLiteral("keep/Windows/PayrollSys.zip"));

    TDriveSearch search;
    search.Excluded = {TDriveSearch::UpperAscii(tree.Path(QStringLiteral("windows"))),
                       // A trailing separator makes it another path.
                       TDriveSearch::UpperAscii(tree.Path(QStringLiteral("Program Files/"))),
                       QString()};
    const Walked walked = Walk(search, tree.Root());
    EXPECT_THAT(walked.found, UnorderedElementsAre(N(programFiles), N(nested)));
    EXPECT_THAT(walked.shown, Not(Contains(N(tree.Path(QStringLiteral("Windows/"))))));
    EXPECT_THAT(walked.log, ElementsAre(QStringLiteral("Excluding ") + search.Excluded[0],
                                        QStringLiteral("Excluding ") + search.Excluded[1],
                                        QStringLiteral("Excluding ")));
}

TEST(DriveSearchTest, ExclusionsComeFromTheEnvironment)
{
    ScopedEnv windir("windir", QByteArray("C:\\Windows"));
    ScopedEnv programs("ProgramW6432", std::nullopt);
    // Set in the system's 8-bit encoding, which Windows reads the variable back from.
    ScopedEnv programs86("ProgramFiles(x86)",
                         QStringLiteral("/opt/Programme \u00e4x").toLocal8Bit());
    EXPECT_THAT(TDriveSearch::ExcludedFromEnvironment(),
                ElementsAre("C:\\WINDOWS", "", QStringLiteral("/OPT/PROGRAMME \u00e4X")));
    EXPECT_THAT(TDriveSearch().Excluded,
                ElementsAre("C:\\WINDOWS", "", QStringLiteral("/OPT/PROGRAMME \u00e4X")));
}

TEST(DriveSearchTest, DotDirectoriesAreNotEntered)
{
    TempTree tree;
    tree.File(QStringLiteral(".hidden/PayrollSys.zip"));
    tree.File(QStringLiteral(".hidden/sub/PayrollSys.zip"));
    tree.File(QStringLiteral("profile/.config/PayrollSys.zip"));
    const QString visible = tree.File(QStringLiteral("profile/PayrollSys.zip"));
    // A directory of that name is no copy: it is named and left alone.
    const QString directory = tree.Dir(QStringLiteral("odd/PayrollSys.zip"));

    const Walked walked = Walk(tree.Root());
    EXPECT_THAT(walked.found, ElementsAre(N(visible)));
    EXPECT_THAT(
        walked.log,
        Contains(
            QStringLiteral("Skipping %1: a directory, not an installed copy").arg(N(directory))));
    for (const QString &text : walked.shown)
        EXPECT_FALSE(text.contains(QDir::separator() + QLatin1Char('.'))) << qPrintable(text);
}

TEST(DriveSearchTest, TheExtractedFileIsLeftOut)
{
    TempTree tree;
    const QString extracted = tree.File(QStringLiteral("tmp/PayrollSys.zip"));
    const QString installed = tree.File(QStringLiteral("srv/PayrollSys.zip"));

    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    search.SkipFiles = {TDriveSearch::UpperAscii(extracted)};
    EXPECT_THAT(Walk(search, tree.Root()).found, ElementsAre(N(installed)));
}

TEST(DriveSearchTest, NamesMatchAsTheFileSystemDoes)
{
    TempTree tree;
    const QString otherCase = tree.File(QStringLiteral("payrollsys.zip"));
    const QString exact = tree.File(QStringLiteral("x/PayrollSys.zip"));
#ifdef Q_OS_WIN
    // Windows matches names in either case; the hit is named as the file system stores it.
    EXPECT_THAT(Walk(tree.Root()).found, ElementsAre(N(otherCase), N(exact)));
#else
    EXPECT_THAT(Walk(tree.Root()).found, ElementsAre(exact));
#endif
}

TEST(DriveSearchTest, ALinkNamedLikeTheFileIsReportedNotListed)
{
    // A link is no installed copy: a replace would write the payroll file into whatever it
    // names. The search says where it points and lists only the real copies.
    TempTree tree;
    const QString secret = tree.File(QStringLiteral("system/secret"), "root's");
    tree.File(QStringLiteral("a/PayrollSys.zip"));
    tree.Dir(QStringLiteral("b"));
    const SystemHelpers::FileLink link(secret, tree.Path(QStringLiteral("b/PayrollSys.zip")));
    if (!link.Error().isEmpty())
        GTEST_SKIP() << "no symbolic link here: " << link.Error().toStdString();
    const Walked walked = Walk(tree.Root());
    EXPECT_THAT(walked.found, ElementsAre(N(tree.Path(QStringLiteral("a/PayrollSys.zip")))));
    const QString skipped = QStringLiteral("Skipping %1: a symbolic link to ")
                                .arg(N(tree.Path(QStringLiteral("b/PayrollSys.zip"))));
    EXPECT_EQ(walked.log.filter(skipped).size(), 1)
        << qPrintable(walked.log.join(QLatin1Char('\n')));
    EXPECT_TRUE(
        walked.log.filter(skipped).value(0).endsWith(QStringLiteral(", not an installed copy")));
    EXPECT_EQ(TempTree::Read(secret), QByteArray("root's"));
}

TEST(DriveSearchTest, AbortStopsTheWalk)
{
    TempTree tree;
    const QString atRoot = tree.File(Name);
    tree.File(QStringLiteral("a/PayrollSys.zip"));
    tree.File(QStringLiteral("b/PayrollSys.zip"));
    tree.File(QStringLiteral("a/c/PayrollSys.zip"));
    const QString root = N(tree.Root() + QLatin1Char('/'));
    const QString first = root + ListingOrder(tree.Root()).value(0) + QDir::separator();

    // Abort while a directory is shown: its file pass still runs, no directory follows.
    const Walked atFirst = Walk(tree.Root(), 1);
    EXPECT_THAT(atFirst.found, ElementsAre(N(atRoot)));
    EXPECT_THAT(atFirst.shown, ElementsAre(root, root + Name));

    const Walked atPattern = Walk(tree.Root(), 2);
    EXPECT_THAT(atPattern.found, ElementsAre(N(atRoot)));
    EXPECT_EQ(atPattern.shown.size(), 2);

    const Walked atSecond = Walk(tree.Root(), 3);
    EXPECT_THAT(atSecond.found, ElementsAre(N(atRoot), first + Name));
    EXPECT_THAT(atSecond.shown, ElementsAre(root, root + Name, first, first + Name));

    const Walked before = Walk(tree.Root(), -1);
    EXPECT_TRUE(before.found.isEmpty());
    EXPECT_TRUE(before.shown.isEmpty());
    EXPECT_EQ(before.log.size(), 3);
}

#ifdef Q_OS_WIN
TEST(DriveSearchTest, EachJunctionTargetIsEnteredOnce)
{
    // Junctions up the tree, to the directory itself and out of the tree: each target is
    // entered the first time a link leads to it, so the cycles end.
    TempTree tree, outside;
    const QString elsewhere = outside.File(Name);
    const QString inside = tree.File(QStringLiteral("a/PayrollSys.zip"));
    const SystemHelpers::DirectoryLink links[] = {
        {tree.Root(), tree.Path(QStringLiteral("a/up"))},
        {tree.Path(QStringLiteral("a")), tree.Path(QStringLiteral("a/self"))},
        {tree.Root(), tree.Path(QStringLiteral("a/root"))},
        {outside.Root(), tree.Path(QStringLiteral("elsewhere"))},
    };
    for (const auto &link : links)
        ASSERT_EQ(link.Error(), QString());

    const Walked walked = Walk(tree.Root());
    // The start counts as entered; "a" is not a link's target until "self" leads to it.
    EXPECT_THAT(walked.found,
                UnorderedElementsAre(N(inside), N(tree.Path(QStringLiteral("elsewhere/")) + Name),
                                     N(tree.Path(QStringLiteral("a/self/")) + Name)));
    EXPECT_EQ(walked.shown.size(), 2 * 4) << qPrintable(walked.shown.join(QLatin1Char('\n')));
    EXPECT_THAT(walked.shown, Not(Contains(N(tree.Path(QStringLiteral("a/up/"))))));
    EXPECT_THAT(walked.shown, Not(Contains(N(tree.Path(QStringLiteral("a/root/"))))));
    EXPECT_THAT(walked.shown, Not(Contains(N(tree.Path(QStringLiteral("a/self/self/"))))));
    EXPECT_EQ(TempTree::Read(elsewhere), QByteArray("payroll"));
}
#else
TEST(DriveSearchTest, SymbolicLinksToDirectoriesAreNotFollowed)
{
    TempTree tree, outside;
    outside.File(Name);
    const QString inside = tree.File(QStringLiteral("a/PayrollSys.zip"));
    tree.Link(QStringLiteral(".."), QStringLiteral("a/up"));
    tree.Link(QStringLiteral("."), QStringLiteral("a/self"));
    tree.Link(tree.Root(), QStringLiteral("a/root"));
    tree.Link(outside.Root(), QStringLiteral("elsewhere"));

    const Walked walked = Walk(tree.Root());
    EXPECT_THAT(walked.found, ElementsAre(inside));
    const QString root = tree.Root() + QLatin1Char('/');
    EXPECT_THAT(walked.shown, ElementsAre(root, root + Name, root + "a/", root + "a/" + Name));
}
#endif

TEST(DriveSearchTest, OtherMountsAreNotEntered)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "needs /dev/pts mounted below /dev (Linux); mounting a Windows volume in "
                    "a folder needs an administrator";
#endif
    // /dev/pts is a filesystem of its own below /dev, and both hold a "ptmx".
    struct stat dev, pts;
    if (stat("/dev", &dev) != 0 || stat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev ||
        !QFileInfo::exists(QStringLiteral("/dev/ptmx")) ||
        !QFileInfo::exists(QStringLiteral("/dev/pts/ptmx")))
        GTEST_SKIP() << "needs /dev/pts mounted below /dev, each with a ptmx";
    // Both are devices, which the walk names and leaves alone: only the one of /dev is met.
    const Walked walked = Walk(QStringLiteral("/dev"), 0, QStringLiteral("ptmx"));
    EXPECT_TRUE(walked.found.isEmpty());
    EXPECT_THAT(walked.log,
                Contains("Skipping /dev/ptmx: not a regular file, not an installed copy"));
    EXPECT_TRUE(walked.log.filter(QStringLiteral("/dev/pts/ptmx")).isEmpty());
    EXPECT_THAT(walked.shown, Not(Contains("/dev/pts/")));
}

TEST(DriveSearchTest, AStartThatCannotBeListedGivesAnEmptyWalkAndSaysSo)
{
    TempTree tree;
    const QString file = tree.File(QStringLiteral("plain"));
    for (const QString &start : {tree.Path(QStringLiteral("missing")), file}) {
        const Walked walked = Walk(start);
        EXPECT_TRUE(walked.found.isEmpty());
        EXPECT_THAT(walked.shown, ElementsAre(N(start + "/"), N(start + "/" + Name)));
        // The start that cannot be searched is a gap, named with the system's reason.
        ASSERT_EQ(walked.log.size(), 4);
        EXPECT_TRUE(
            walked.log.last().startsWith(QStringLiteral("Cannot search %1: ").arg(N(start))))
            << walked.log.last().toStdString();
    }
}

// The working places of the updater's own tools hold no installed copy: payroll-update's
// working directory and the window's extracted file are left out, wherever the environment
// put them.
TEST(DriveSearchTest, TheToolsOwnWorkingPlacesAreLeftOut)
{
    TempTree tree;
    const QString state = tree.Dir(QStringLiteral("state"));
    const QString temp = tree.Dir(QStringLiteral("temp"));
#ifndef Q_OS_WIN
    ASSERT_EQ(chmod(QFile::encodeName(temp).constData(), 0700), 0);
#endif
    tree.File(QStringLiteral("state/PayrollSys.zip"));
    tree.File(QStringLiteral("state/deeper/PayrollSys.zip"));
    tree.File(QStringLiteral("temp/PayrollSys.zip"));
    const QString installed = tree.File(QStringLiteral("app/PayrollSys.zip"));
    ScopedEnv stateEnv(StateVariable, QDir::toNativeSeparators(state).toUtf8());
    ScopedEnv tempEnv(TempDirVariable, TempDirValue(temp));

    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    const Platform::OwnPlaces own = Platform::OwnWorkingPlaces();
    search.SkipFiles = own.Files;
    search.SkipDirectories = own.Directories;
    search.SkipPrivatePrefix = Platform::PrivateTempPrefix();
    const Walked walked = Walk(search, tree.Root());
    EXPECT_THAT(walked.found, ElementsAre(N(installed)));
}

#ifndef Q_OS_WIN
// In a shared temporary directory each account's own "payroll-updater-N" is a window's
// working directory, not entered; a directory of that name that is not so is searched.
TEST(DriveSearchTest, AnotherAccountsWindowDirectoryIsLeftOut)
{
    TempTree tree;
    const auto privateDir = [&](const QString &name, mode_t mode) {
        const QString dir = tree.Dir(QStringLiteral("tmp/") + name);
        EXPECT_EQ(chmod(QFile::encodeName(dir).constData(), mode), 0);
        return tree.File(QStringLiteral("tmp/") + name + QStringLiteral("/PayrollSys.zip"));
    };
    const QString mine = QStringLiteral("payroll-updater-%1").arg(geteuid());
    privateDir(mine, 0700);
    const QString open = privateDir(mine + QStringLiteral("0"), 0700); // another number
    const QString wide = privateDir(QStringLiteral("payroll-updater-x"), 0700);
    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    search.SkipPrivatePrefix = Platform::PrivateTempPrefix();
    EXPECT_THAT(Walk(search, tree.Root()).found, UnorderedElementsAre(open, wide));
    // Named after the account but open to others: not the window's, searched.
    ASSERT_EQ(chmod(QFile::encodeName(tree.Path(QStringLiteral("tmp/") + mine)).constData(), 0755),
              0);
    EXPECT_EQ(Walk(search, tree.Root()).found.size(), 3);
}

// What the account may not search is named with the system's reason and reported as a gap:
// a directory it may not enter, one it may list but not enter; the rest is searched.
TEST(DriveSearchTest, DirectoriesTheAccountCannotSearchAreNamed)
{
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why << " (root may search everything)";
    TempTree tree;
    ASSERT_EQ(chmod(QFile::encodeName(tree.Root()).constData(), 0755), 0);
    const QString open = tree.File(QStringLiteral("open/PayrollSys.zip"));
    const QString closed = tree.Dir(QStringLiteral("closed"));
    tree.File(QStringLiteral("closed/PayrollSys.zip"));
    const QString listOnly = tree.Dir(QStringLiteral("listonly"));
    tree.File(QStringLiteral("listonly/PayrollSys.zip"));
    tree.Dir(QStringLiteral("listonly/sub"));
    for (const QString &dir : {tree.Path(QStringLiteral("open")), closed, listOnly})
        ASSERT_EQ(chmod(QFile::encodeName(dir).constData(), dir == closed     ? 0700
                                                            : dir == listOnly ? 0744
                                                                              : 0755),
                  0);
    const QString seen = SystemHelpers::AsAccount(SystemHelpers::OtherAccount, [&] {
        TDriveSearch search;
        search.Excluded = {QString(), QString(), QString()};
        search.Readers = 0;
        QStringList lines;
        search.OnLog = [&](const QString &line) {
            if (!line.startsWith(QLatin1String("Excluding")))
                lines << line;
        };
        search.OnFound = [&](const QString &path) { lines << QStringLiteral("found ") + path; };
        search.OnSkipped = [&](const QString &path, const QString &reason) {
            lines << QStringLiteral("skipped ") + path + QStringLiteral(" | ") + reason;
        };
        search.Run(tree.Root(), Name);
        return lines.join(QLatin1Char('\n'));
    });
    const QStringList lines = seen.split(QLatin1Char('\n'));
    EXPECT_THAT(lines, Contains(QStringLiteral("found ") + open)) << seen.toStdString();
    for (const QString &dir : {closed, listOnly}) {
        EXPECT_THAT(lines, Contains(QStringLiteral("Cannot search %1: Permission denied").arg(dir)))
            << seen.toStdString();
        EXPECT_THAT(lines, Contains(QStringLiteral("skipped %1 | Permission denied").arg(dir)))
            << seen.toStdString();
    }
    EXPECT_EQ(lines.filter(QStringLiteral("found ")).size(), 1) << seen.toStdString();
}

// A copy deeper than the system's path limit cannot be reached by its path: the directory
// where the path grows too long is named, not passed over.
TEST(DriveSearchTest, ADirectoryBeyondThePathLimitIsNamed)
{
    TempTree tree;
    int fd = open(QFile::encodeName(tree.Root()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(200, 'd');
    QString deepest = tree.Root();
    for (int level = 0; level < 25; ++level) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deepest += QLatin1Char('/') + QString::fromStdString(part);
    }
    const int copy = openat(fd, "PayrollSys.zip", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(copy, 0);
    close(copy);
    close(fd);
    const struct Cleanup
    {
        QString root;
        ~Cleanup()
        {
            QProcess::execute(QStringLiteral("rm"),
                              {QStringLiteral("-rf"), root + QStringLiteral("/dddd")});
        }
    } cleanup{tree.Root()};

    TDriveSearch search;
    search.Excluded = {QString(), QString(), QString()};
    QStringList skipped;
    search.OnSkipped = [&](const QString &path, const QString &reason) {
        skipped << path + QStringLiteral(" | ") + reason;
    };
    const Walked walked = Walk(search, tree.Root());
    EXPECT_TRUE(walked.found.isEmpty());
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_TRUE(skipped.first().endsWith(QStringLiteral(" | File name too long")));
    EXPECT_TRUE(deepest.startsWith(skipped.first().section(QStringLiteral(" | "), 0, 0)));
    EXPECT_GE(skipped.first().section(QStringLiteral(" | "), 0, 0).size(), PATH_MAX - 200);
    EXPECT_FALSE(
        walked.log.filter(QRegularExpression(QStringLiteral("^Cannot search "))).isEmpty());
}

// Names that are no UTF-8 keep their bytes from the walk on: a folder that starts with
// EF BB BF below a Latin-1 folder is listed byte for byte.
TEST(DriveSearchTest, NameBytesSurviveTheWalk)
{
    TempTree tree;
    const QByteArray root = QFile::encodeName(tree.Root());
    const QByteArray latin = root + "/caf\xE9";
    const QByteArray marked = latin + "/\xEF\xBB\xBF"
                                      "copies";
    ASSERT_EQ(mkdir(latin.constData(), 0755), 0);
    ASSERT_EQ(mkdir(marked.constData(), 0755), 0);
    const int copy = open((marked + "/PayrollSys.zip").constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(copy, 0);
    close(copy);
    const Walked walked = Walk(tree.Root());
    ASSERT_EQ(walked.found.size(), 1);
    EXPECT_EQ(NativePath::Encode(walked.found.first()), marked + "/PayrollSys.zip");
}
#endif

//----------------------------------------------------------------------------
// Directories read ahead of the walk

// Everything one walk reported, in the order it came: "log ", "show " or "found " and the
// text. With `abortAtShow` N > 0 the abort flag turns true during the Nth OnShow; `inside`,
// when set, runs during the OnShow it is given for, as a click would in the window's pump.
QStringList Events(TDriveSearch &search, const QString &start, int abortAtShow = 0,
                   const std::function<void(int show)> &inside = {})
{
    QStringList events;
    bool aborted = false;
    int shows = 0;
    search.AbortFlag = &aborted;
    search.OnLog = [&](const QString &line) { events << QStringLiteral("log ") + line; };
    search.OnShow = [&](const QString &text) {
        events << QStringLiteral("show ") + text;
        if (++shows == abortAtShow)
            aborted = true;
        if (inside)
            inside(shows);
    };
    search.OnFound = [&](const QString &path) { events << QStringLiteral("found ") + path; };
    search.Run(start, Name);
    return events;
}

// A tree wide and deep enough for the readers to run ahead of the walk: 6 directories of 6
// of 6 (258 in all), copies at every depth, two excluded directories, dot directories, a
// link named like the file and directory links up the tree, across it and out of it (not
// followed on POSIX; on Windows each target entered once).
class ReadAheadTree
{
public:
    ReadAheadTree()
    {
        m_tree.File(Name);
        m_tree.File(QStringLiteral(".cache/PayrollSys.zip"));
        for (int a = 0; a < 6; ++a) {
            if (a % 2 == 0)
                m_tree.File(QStringLiteral("d%1/PayrollSys.zip").arg(a));
            for (int b = 0; b < 6; ++b) {
                if ((a + b) % 3 == 0)
                    m_tree.File(QStringLiteral("d%1/e%2/PayrollSys.zip").arg(a).arg(b));
                for (int c = 0; c < 6; ++c) {
                    const QString dir = QStringLiteral("d%1/e%2/f%3").arg(a).arg(b).arg(c);
                    if ((a * b + c) % 5 == 0)
                        m_tree.File(dir + QStringLiteral("/PayrollSys.zip"));
                    else
                        m_tree.Dir(dir);
                }
            }
        }
        m_tree.File(QStringLiteral("d3/.hidden/f/PayrollSys.zip"));
        const QString secret = m_outside.File(QStringLiteral("secret"));
        m_outside.File(Name);
        m_fileLink = std::make_unique<SystemHelpers::FileLink>(
            secret, m_tree.Path(QStringLiteral("d3/e1/PayrollSys.zip")));
        const std::pair<QString, const char *> links[] = {
            {m_tree.Root(), "d0/e0/up"},
            {m_tree.Path(QStringLiteral("d4")), "d5/e5/d4again"},
            {m_tree.Path(QStringLiteral("d4")), "d5/e4/d4once"},
            {m_outside.Root(), "d0/elsewhere"},
        };
        for (const auto &[target, link] : links)
            m_dirLinks.push_back(std::make_unique<SystemHelpers::DirectoryLink>(
                target, m_tree.Path(QLatin1String(link))));
    }

    QString Root() const { return m_tree.Root(); }
    /// Whether the link named like the file could be made here.
    bool FileLinked() const { return m_fileLink->Error().isEmpty(); }

    /// A search of the tree with its exclusions and its extracted file, and `readers`.
    std::unique_ptr<TDriveSearch> Search(int readers) const
    {
        auto search = std::make_unique<TDriveSearch>();
        search->Readers = readers;
        search->Excluded = {TDriveSearch::UpperAscii(N(m_tree.Path(QStringLiteral("d1")))),
                            TDriveSearch::UpperAscii(N(m_tree.Path(QStringLiteral("D2/E3")))),
                            QString()};
        search->SkipFiles = {N(m_tree.Path(QStringLiteral("d4/PayrollSys.zip")))};
        return search;
    }

private:
    TempTree m_tree, m_outside;
    std::unique_ptr<SystemHelpers::FileLink> m_fileLink;
    std::vector<std::unique_ptr<SystemHelpers::DirectoryLink>> m_dirLinks;
};

TEST(ReadAheadTest, ReadersChangeNothingTheWalkReports)
{
    const ReadAheadTree tree;
    // Aborts at the start directory, at its pattern, at the first subdirectory, deep in
    // the first level, in the last level, and never.
    for (const int abortAt : {1, 2, 3, 40, 301, 0}) {
        SCOPED_TRACE(abortAt);
        const QStringList plain = Events(*tree.Search(0), tree.Root(), abortAt);
        if (abortAt == 0) {
            // The whole walk: every directory shown twice, copies at every depth.
            ASSERT_GT(plain.filter(QRegularExpression(QStringLiteral("^show "))).size(), 400);
            ASSERT_GT(plain.filter(QRegularExpression(QStringLiteral("^found "))).size(), 40);
            // Wine lists a Unix symbolic link to a file as a plain file.
            if (tree.FileLinked() && !SystemHelpers::UnderWine()) {
                ASSERT_EQ(plain.filter(QRegularExpression(QStringLiteral("^log Skipping "))).size(),
                          1);
            }
        }
        for (const int readers : {1, 2, 4}) {
            SCOPED_TRACE(readers);
            EXPECT_EQ(Events(*tree.Search(readers), tree.Root(), abortAt), plain);
        }
    }
}

// A search started from inside another one's pump (a click in the window) runs to its own
// end with its own readers; the one outside then goes on as if nothing had happened.
TEST(ReadAheadTest, ASearchInsideAnotherOnesPumpKeepsBothWalks)
{
    const ReadAheadTree tree;
    const QStringList plain = Events(*tree.Search(0), tree.Root());
    const QStringList plainAborted = Events(*tree.Search(0), tree.Root(), 57);
    for (const int insideAt : {1, 2, 100}) {
        SCOPED_TRACE(insideAt);
        QStringList inner, innerAborted;
        const QStringList outer = Events(*tree.Search(2), tree.Root(), 0, [&](int show) {
            if (show != insideAt)
                return;
            inner = Events(*tree.Search(2), tree.Root());
            innerAborted = Events(*tree.Search(3), tree.Root(), 57);
        });
        EXPECT_EQ(outer, plain);
        EXPECT_EQ(inner, plain);
        EXPECT_EQ(innerAborted, plainAborted);
    }
}

DirectoryScan::NativeString ToNative(const QString &path)
{
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(path).toStdWString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

QString FromNative(const DirectoryScan::NativeString &path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(path);
#else
    return QFile::decodeName(QByteArray::fromStdString(path));
#endif
}

// The queue on its own, with small limits on reading ahead, so that the threads are held
// back and woken again all through the walk.
TEST(ReadAheadTest, QueueGivesEachDirectoryBackInItsOrder)
{
    const ReadAheadTree tree;
    // Each directory taken, its subdirectories and whether it holds the file, on one line.
    const auto walk = [&tree](int threads, std::size_t ahead) {
        const DirectoryScan::NativeString start = ToNative(tree.Root() + QLatin1Char('/'));
        DirectoryScan::Walk scan(start);
        TDirectoryReaders queue(scan, ToNative(Name), threads, ahead);
        queue.Push({start});
        QStringList taken;
        while (!queue.Empty()) {
            const TDirectoryReaders::TTaken dir = queue.Take();
            QString line = FromNative(dir.Dir) + (dir.Listing.found ? " +" : " -");
            std::vector<DirectoryScan::NativeString> entered;
            for (const DirectoryScan::Subdirectory &sub : dir.Listing.subdirectories) {
                line += QLatin1Char(' ') + FromNative(sub.name);
                if (scan.Enter(sub))
                    entered.push_back(dir.Dir + sub.name + DirectoryScan::Separator);
            }
            taken << line;
            queue.Push(std::move(entered));
        }
        return taken;
    };
    const QStringList plain = walk(0, 1);
    ASSERT_GT(plain.size(), 250);
    for (const int threads : {1, 3})
        for (const std::size_t ahead : {1, 2, 3, 16}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << ahead << " ahead");
            EXPECT_EQ(walk(threads, ahead), plain);
        }
}

TEST(DriveSearchTest, UpperAsciiChangesOnlyAToZ)
{
    EXPECT_EQ(TDriveSearch::UpperAscii(QStringLiteral("c:\\Program Files (x86)\u00e9\u00df")),
              QStringLiteral("C:\\PROGRAM FILES (X86)\u00e9\u00df"));
    EXPECT_EQ(TDriveSearch::UpperAscii(QString()), QString());
}

} // namespace
