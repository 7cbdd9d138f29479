/*
 * Exercises copying a file, renaming it and naming its backup, with real files in a temporary tree
 * for the first two. The copy tests share a fixture and check two things after a failure: the
 * exact message, caught through a helper that turns a thrown error into text, and what is left on
 * disk. Conditions that are hard to provoke, such as a cut-off write or a full disk, are set up
 * through a process limit or in a forked child with its own mounts, which reports back over a
 * pipe. Those parts are skipped on Windows. The rename tests read a boolean and a reason string,
 * and the backup name tests touch no file.
 */
#include "update/FileUtils.h"

#include "SystemHelpers.h"
#include "TempTree.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Bytes that differ from block to block, so a block written twice or dropped shows.
QByteArray Pattern(qint64 size)
{
    // The loop sets every byte, so the array needs no initial value. The i / 8192 term is what
    // makes blocks differ: 131 * 8192 is a multiple of 256, so without it every 8192-byte block
    // would be identical. With it, block 0 starts with 0 and block 1 starts with 1.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 8192) & 0xff);
    return bytes;
}

// Runs `copy` and returns the message of the EFileError subclass E it throws; fails the
// test when it throws nothing or something else.
template <class E, class F> QString MessageOf(F copy)
{
    // ADD_FAILURE records the failure but does not stop the test, so the wrong cases return an
    // empty string and the caller carries on with its clean-up. The handler for E has to come
    // first, because std::exception would catch it too.
    try {
        copy();
    } catch (const E &error) {
        return error.Message();
    } catch (const std::exception &error) {
        ADD_FAILURE() << "unexpected error kind: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

// Used for the expected text of create errors, which show the destination with the platform's
// separators. Open, read and write errors are compared with the path unchanged.
QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

#ifndef Q_OS_WIN
// Limits the size of files this process writes, so that a write past it is cut short.
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        // Only the soft limit is lowered. The hard limit keeps its old value, so the destructor
        // can raise the soft one again without privileges.
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN); // a failed write instead of a kill
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~ScopedFileSizeLimit()
    {
        // The limit is lifted before the signal handler returns, so at no moment can a write past
        // the limit kill the process.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};
#endif

class CopyFileToTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so names such as "src" and "dst" can
    // be reused without one test seeing another's files.
    TempTree tree;
};

TEST_F(CopyFileToTest, CopiesEverySize)
{
    // Sizes around the 8192-byte block: a whole number of blocks ends on an empty read.
    static const qint64 sizes[] = {0, 1, 8191, 8192, 8193, 2 * 8192, 2 * 8192 + 1, 5 * 8192};
    for (qint64 size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray content = Pattern(size);
        const QString source = tree.File(QStringLiteral("src-%1").arg(size), content);
        const QString destination = tree.Path(QStringLiteral("dst-%1").arg(size));
        CopyFileTo(source, destination);
        EXPECT_EQ(TempTree::Read(destination), content);
        EXPECT_EQ(TempTree::Read(source), content);
    }
}

TEST_F(CopyFileToTest, ReplacesALongerFile)
{
    // Five bytes replace 20000; if the old file were not truncated, its tail would follow the new
    // text.
    const QString source = tree.File(QStringLiteral("new"), "short");
    const QString destination = tree.File(QStringLiteral("old"), Pattern(20000));
    CopyFileTo(source, destination);
    EXPECT_EQ(TempTree::Read(destination), QByteArray("short"));
}

TEST_F(CopyFileToTest, IntoAnExistingDirectory)
{
    // When the destination is a directory, the copy goes inside it under the source's own file
    // name, with or without a trailing slash on the directory.
    const QString source = tree.File(QStringLiteral("tmp/PayrollSys.zip"), "new");
    const QString dir = tree.Dir(QStringLiteral("install"));
    CopyFileTo(source, dir);
    EXPECT_EQ(TempTree::Read(dir + QStringLiteral("/PayrollSys.zip")), QByteArray("new"));

    const QString other = tree.Dir(QStringLiteral("other"));
    CopyFileTo(source, other + QLatin1Char('/'));
    EXPECT_EQ(TempTree::Read(other + QStringLiteral("/PayrollSys.zip")), QByteArray("new"));
}

TEST_F(CopyFileToTest, RelativeDestinationCountsFromTheCurrentDirectory)
{
    const QString source = tree.File(QStringLiteral("src"), "new");
    tree.Dir(QStringLiteral("work/sub"));
    // The current directory belongs to the whole process, so it is put back before the results are
    // checked. The error is kept as a string for the same reason.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tree.Path(QStringLiteral("work"))));
    CopyFileTo(source, QStringLiteral("sub/../copy"));
    // The expected message holds the absolute, cleaned path: "missing/./copy" becomes
    // work/missing/copy under the tree.
    const QString message =
        MessageOf<EFCreateError>([&] { CopyFileTo(source, QStringLiteral("missing/./copy")); });
    QDir::setCurrent(cwd);
    EXPECT_EQ(TempTree::Read(tree.Path(QStringLiteral("work/copy"))), QByteArray("new"));
    EXPECT_EQ(message, QStringLiteral("Cannot create file ") +
                           Native(tree.Path(QStringLiteral("work/missing/copy"))));
}

TEST_F(CopyFileToTest, UnreadableSource)
{
    const QString destination = tree.Path(QStringLiteral("dst"));
    // The message names the source as the caller gave it.
    EXPECT_EQ(MessageOf<EFOpenError>(
                  [&] { CopyFileTo(QStringLiteral("no/such/PayrollSys.zip"), destination); }),
              QStringLiteral("Cannot open file no/such/PayrollSys.zip"));
    const QString dir = tree.Dir(QStringLiteral("a-directory"));
    EXPECT_EQ(MessageOf<EFOpenError>([&] { CopyFileTo(dir, destination); }),
              QStringLiteral("Cannot open file ") + dir);
    const QString locked = tree.File(QStringLiteral("locked"));
    SystemHelpers::FileLockedAway lock(locked);
    // The lock may not be obtainable on every system, in which case this one check is left out and
    // the rest of the test still counts.
    if (lock.Error().isEmpty()) {
        EXPECT_EQ(MessageOf<EFOpenError>([&] { CopyFileTo(locked, destination); }),
                  QStringLiteral("Cannot open file ") + locked);
    }
    // None of the failed copies above may have created the destination.
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST_F(CopyFileToTest, ReadErrorLeavesNoDestination)
{
    // The source opens, but reading it fails; the message names the system's reason.
    const QString source = tree.Path(QStringLiteral("unreadable"));
    const SystemHelpers::UnreadableFile unreadable(source);
    ASSERT_EQ(unreadable.Error(), QString());
    const QString prefix = QStringLiteral("Cannot read file ") + source + QStringLiteral(": ");
    const QString fresh = tree.Path(QStringLiteral("fresh"));
    const QString existing = tree.File(QStringLiteral("existing"), Pattern(100));
    // A destination that existed before the copy is expected to be gone as well, not restored: by
    // the time the read fails, its old content is already given up.
    for (const QString &destination : {fresh, existing}) {
        const QString message = MessageOf<EReadError>([&] { CopyFileTo(source, destination); });
        EXPECT_TRUE(message.startsWith(prefix)) << qPrintable(message);
        EXPECT_GT(message.size(), prefix.size()) << "no reason given";
        EXPECT_FALSE(QFileInfo::exists(destination)) << qPrintable(destination);
    }
}

TEST_F(CopyFileToTest, ShortWriteLeavesNoDestination)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows has no limit on the size of the files a process writes";
#else
    const QString source = tree.File(QStringLiteral("src"), Pattern(3 * 8192));
    const QString destination = tree.Path(QStringLiteral("dst"));
    QString message;
    {
        // The second block crosses the limit: the kernel takes part of it, then nothing.
        ScopedFileSizeLimit limit(8192 + 100);
        message = MessageOf<EWriteError>([&] { CopyFileTo(source, destination); });
    }
    EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot write file ") + destination + ": "))
        << qPrintable(message);
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_EQ(TempTree::Read(source), Pattern(3 * 8192));
#endif
}

#ifndef Q_OS_WIN

// Writes all of `text` to `fd`, then ends the process without running any exit handler:
// how a forked child hands back its finding.
[[noreturn]] void ReportAndExit(int fd, const QByteArray &text)
{
    // A pipe may take only part of the text, so the loop continues from what was accepted and
    // retries after a signal. If writing fails, the exit status is still 0 and the parent notices
    // from the incomplete report.
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t put = write(fd, text.constData() + done, size_t(text.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += put;
    }
    _exit(0);
}

QByteArray Reason(const char *what, int error)
{
    return QByteArray(what) + ": " + std::strerror(error);
}

bool WriteProcFile(const char *name, const QByteArray &text)
{
    const int fd = open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel accepts an ID map in a single write only, so a partial write counts as failure
    // and is not continued.
    const bool written = write(fd, text.constData(), size_t(text.size())) == text.size();
    close(fd);
    return written;
}

// In a forked child: enters a mount namespace of its own (through a user namespace when a
// plain one is refused), mounts a 64 KiB tmpfs on `mountPoint`, fills one page of it so
// that the room left is no whole number of copy blocks, and copies `source` (larger than
// the room) into it. Reports "skip\nREASON" when it cannot set that up, else
// "copied\nMESSAGE\nleft|gone": the error's message and whether a destination remains.
[[noreturn]] void CopyOntoASmallDisk(int fd, const QString &source, const QString &mountPoint)
{
    // Read before entering a user namespace: until a map is written there, these calls return the
    // overflow IDs and not the real ones.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Saved as text at once, because the second unshare may overwrite errno.
        const QByteArray plain = Reason("unshare(CLONE_NEWNS)", errno);
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ReportAndExit(fd, "skip\n" + plain + "; " +
                                  Reason("unshare(CLONE_NEWUSER | CLONE_NEWNS)", errno));
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied. A map such as "0 1000 1" makes outer user 1000 appear as user 0 inside, for a
        // range of one ID.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            ReportAndExit(fd, "skip\n" + Reason("mapping the user namespace", errno));
    }
    // Nothing mounted here reaches the namespace the test runs in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ReportAndExit(fd, "skip\n" + Reason("making the mounts private", errno));
    const QByteArray point = QFile::encodeName(mountPoint);
    if (mount("tmpfs", point.constData(), "tmpfs", 0, "size=64k") != 0)
        ReportAndExit(fd, "skip\n" + Reason("mounting a tmpfs", errno));

    // Of 65536 bytes, 4096 go to the filler and 61440 remain, which is seven and a half blocks of
    // 8192. The flush moves the data out of QFile's buffer, so the space is really taken before
    // the copy starts.
    QFile filler(mountPoint + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly) || filler.write(Pattern(4096)) != 4096 ||
        !filler.flush())
        ReportAndExit(fd, "skip\nCannot fill the tmpfs: " + filler.errorString().toUtf8());
    filler.close();

    const QString destination = mountPoint + QStringLiteral("/PayrollSys.zip");
    // Stays in place if the copy unexpectedly succeeds, and then fails the parent's message
    // comparison.
    QByteArray message = "no error";
    try {
        CopyFileTo(source, destination);
    } catch (const std::exception &error) {
        message = error.what();
    }
    ReportAndExit(fd,
                  "copied\n" + message + "\n" + (QFileInfo::exists(destination) ? "left" : "gone"));
}

#endif

TEST_F(CopyFileToTest, FullDiskNamesTheReason)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "a small disk of its own needs a tmpfs in a private mount namespace (Linux)";
#else
    const QString source = tree.File(QStringLiteral("src"), Pattern(256 * 1024));
    const QString mountPoint = tree.Dir(QStringLiteral("small"));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    const pid_t child = fork();
    // The child never returns from this branch, so it cannot run the rest of the test a second
    // time.
    if (child == 0) {
        close(fds[0]);
        CopyOntoASmallDisk(fds[1], source, mountPoint);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    ASSERT_GE(child, 0) << std::strerror(errno);

    QByteArray report;
    char chunk[512];
    // Reads to the end before waiting for the child; waiting first could block both if the report
    // filled the pipe.
    for (;;) {
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        report.append(chunk, got);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    const QList<QByteArray> lines = report.split('\n');
    if (lines.value(0) == "skip")
        GTEST_SKIP() << "no private tmpfs: " << lines.value(1).toStdString();
    // A report cut short, or an empty one, splits into fewer than three lines and stops the test
    // here.
    ASSERT_EQ(lines.size(), 3) << report.toStdString();
    EXPECT_EQ(lines[0], "copied");
    // The disk fills halfway through a block: the rest of it is written again, and that
    // write names the reason.
    const QString expected = QStringLiteral("Cannot write file ") + mountPoint +
                             QStringLiteral("/PayrollSys.zip: No space left on device");
    EXPECT_EQ(lines[1].toStdString(), expected.toStdString());
    EXPECT_FALSE(lines[1].contains("only"));
    EXPECT_EQ(lines[2], "gone");
    EXPECT_EQ(TempTree::Read(source), Pattern(256 * 1024));
#endif
}

TEST_F(CopyFileToTest, UncreatableDestination)
{
    const QString source = tree.File(QStringLiteral("src"), "new");
    const QString file = tree.File(QStringLiteral("plain-file"));
    const QString inMissingDir = tree.Path(QStringLiteral("missing/dst"));
    const QString underAFile = file + QStringLiteral("/dst");
    // One destination lacks its parent directory, the other has a plain file where a directory is
    // needed.
    for (const QString &destination : {inMissingDir, underAFile}) {
        EXPECT_EQ(MessageOf<EFCreateError>([&] { CopyFileTo(source, destination); }),
                  QStringLiteral("Cannot create file ") + Native(destination));
    }
    EXPECT_EQ(TempTree::Read(file), QByteArray("payroll"));
}

TEST_F(CopyFileToTest, OntoItselfIsRefused)
{
    // Creating the destination would empty the source before it is read.
    const QString source = tree.File(QStringLiteral("PayrollSys.zip"), "keep me");
    const QString hardLink = tree.Path(QStringLiteral("hard.zip"));
    ASSERT_TRUE(SystemHelpers::HardLink(source, hardLink));
    // The hard link is a different path to the same file, so comparing names would not catch it.
    // The tree's root is a directory holding the source, so the copy would land on the source
    // itself.
    QStringList destinations{source, hardLink, tree.Root(),
                             tree.Path(QStringLiteral("sub/../PayrollSys.zip"))};
#ifdef Q_OS_WIN
    destinations << tree.Path(QStringLiteral("PAYROLLSYS.ZIP"));
#else
    destinations << tree.Link(source, QStringLiteral("link.zip"));
#endif
    // Needed before the loop, as "sub/.." resolves on Unix only if sub exists.
    tree.Dir(QStringLiteral("sub"));
    for (const QString &destination : destinations) {
        EXPECT_EQ(MessageOf<EFCreateError>([&] { CopyFileTo(source, destination); }),
                  QStringLiteral("Cannot create file ") +
                      Native(QDir::cleanPath(destination == tree.Root() ? source : destination)))
            << qPrintable(destination);
    }
    EXPECT_EQ(TempTree::Read(source), QByteArray("keep me"));
}

TEST(RenameFileTest, NeverReplaces)
{
    TempTree tree;
    const QString from = tree.File(QStringLiteral("PayrollSys.zip"), "old");
    const QString taken = tree.File(QStringLiteral("PayrollSys.zip.bak2021315_1234"), "older");
    QString exists;
    EXPECT_FALSE(RenameFile(from, taken, &exists));
    EXPECT_FALSE(exists.isEmpty()) << "the system's reason";
    EXPECT_EQ(TempTree::Read(from), QByteArray("old"));
    EXPECT_EQ(TempTree::Read(taken), QByteArray("older"));
    // Not even a name that differs in case only, which names the same file on Windows.
    const QString otherCase = tree.Path(QStringLiteral("PAYROLLSYS.ZIP.BAK2021315_1234"));
    // On a case-sensitive file system this name does not exist and the check is skipped.
    if (QFileInfo::exists(otherCase)) {
        EXPECT_FALSE(RenameFile(from, otherCase));
        EXPECT_EQ(TempTree::Read(taken), QByteArray("older"));
    }

    const QString to = tree.Path(QStringLiteral("PayrollSys.zip.bak2021315_1235"));
    EXPECT_TRUE(RenameFile(from, to));
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_EQ(TempTree::Read(to), QByteArray("old"));

    QString missing;
    // The source was renamed away just above, so this fails for a missing file, and the reason
    // must differ from the one for a taken name.
    EXPECT_FALSE(RenameFile(from, tree.Path(QStringLiteral("again")), &missing));
    EXPECT_FALSE(missing.isEmpty()) << "the system's reason";
    EXPECT_NE(missing, exists);
}

TEST(BackupNameTest, DateAndTimeWithoutLeadingZeros)
{
    static const struct
    {
        int year, month, day, hour, minute, second;
        const char *suffix;
    } rows[] = {
        {2021, 3, 5, 9, 7, 4, ".bak202135_974"},
        {2021, 1, 15, 0, 0, 0, ".bak2021115_000"},
        {2021, 12, 31, 23, 59, 59, ".bak20211231_235959"},
        // Different moments can share a name.
        {2021, 3, 15, 10, 1, 15, ".bak2021315_10115"},
        {2021, 3, 15, 10, 11, 5, ".bak2021315_10115"},
    };
    const QString path = QStringLiteral("/Srv/payroll/PAYROLLsys.zip");
    for (const auto &row : rows) {
        // The 999 milliseconds must neither appear in the name nor round the second up. In the
        // first row, 2021, 3, 5 gives "202135" and 9:07:04 gives "974".
        const QDateTime when(QDate(row.year, row.month, row.day),
                             QTime(row.hour, row.minute, row.second, 999));
        EXPECT_EQ(BackupName(path, when), path + QLatin1String(row.suffix)) << row.suffix;
    }
}

} // namespace
