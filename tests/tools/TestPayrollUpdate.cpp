/*
 * Runs the built payroll-update and ftpget programs as child processes and judges them from
 * outside, by exit status, stdout, stderr, the --json summary and the files left on disk. The main
 * fixture seeds installed copies in a temporary directory, publishes a package on an FTP server
 * and launches the tool through one runner that sets its environment and parses its summary. Tests
 * that need two runs at once, a signal, another working directory or another account start their
 * own process, some against a scripted or fake server. Server settings and extra environment have
 * to be in place before the server or the run starts.
 */
#include "FakeFtpServer.h"
#include "NoiseBytes.h"
#include "QStringPrinter.h"
#include "ScopedEnv.h"
#include "ScriptedServerProcess.h"
#include "SystemHelpers.h"
#include "TestCertificates.h"
#include "VsftpdServer.h"
#include "WaitUntil.h"
#include "ZipBuilder.h"

#include "files/UpdateLock.h"
#include "sign/Signature.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#ifndef Q_OS_WIN
#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Relative to the server's root, without a leading slash. Tests publish under it, append ".sig"
// for the signature, join it to server.root(), and split it with QFileInfo into the directory and
// file name that ftpget takes as separate arguments.
const QString PackagePath = QStringLiteral("Pub/windows/Release/autoupdate/zpayroll.exe");

/// The size of a drive of its own that only has to be one, not to fill up.
const QString AnySize = QStringLiteral("1m");

// Paths given to the tool and paths expected back in its output both go through here, so that the
// comparisons hold on Windows, where the separator is a backslash. Elsewhere the path comes back
// unchanged.
QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Builds what the server offers: a zip with a stub of 200 bytes, a readme, and the payroll as the
// member PayrollSys.zip. Tests call it again with the same payroll to get the size or bytes they
// expect, and to sign a local file in place of the published one, so equal input has to give equal
// output.
QByteArray Package(const QByteArray &payroll)
{
    return ZipBuilder()
        .Stub(QByteArray(200, 'S'))
        .Add("readme.txt", "release notes")
        .Add(ZipMember{"PayrollSys.zip", payroll, 0, 0, {}, {}, {}})
        .Build();
}

/// Writes `bytes` to `path`, making its directories.
bool Put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return WriteFile(path, bytes);
}

#ifdef Q_OS_WIN
/// Copies the files under `from` to the same places under `to`.
bool CopyTree(const QString &from, const QString &to)
{
    // Hidden files are copied too. Directories are made for the files in them, so an empty
    // directory below `from` has no counterpart below `to`.
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Neither argument may end in a slash: cutting off from.size() characters leaves the slash
        // at the front, so that ".../seed/a/PayrollSys.zip" becomes ".../out" +
        // "/a/PayrollSys.zip".
        const QString copy = to + file.mid(from.size());
        // QFile::copy does not overwrite, so a file already at the target ends the copying with
        // false. What was copied before it stays, which is why the target has to be empty when a
        // run starts.
        if (!QDir().mkpath(QFileInfo(copy).absolutePath()) || !QFile::copy(file, copy))
            return false;
    }
    return true;
}
#endif

// What one run left for the checks. The defaults describe a run without a result: exitStatus stays
// -1 when the process did not end in time or did not exit normally, and `json` is filled only when
// --json was among the arguments and the run was not skipped.
struct RunResult
{
    int exitStatus = -1;
    QByteArray out;
    QString err;
    QJsonObject json;
    bool skipped = false; ///< no private tmpfs could be made here
    qint64 pid = 0;       ///< the process's id, as it was running

    // A missing "copies" field gives an empty array, so a run without a summary counts as one with
    // no copies.
    QJsonArray copies() const { return json.value(QStringLiteral("copies")).toArray(); }
    // Both streams, stdout first, for failure messages and for checks that need not care where a
    // line went: the log is on stdout in a plain run and on stderr with --json.
    QString text() const { return QString::fromUtf8(out) + err; }
};

/// payroll-update against a real FTP server; the installed copies are seeded into a
/// directory and, for runs on a mount of their own, copied onto a fresh tmpfs first.
class PayrollUpdateTest : public ::testing::Test
{
protected:
    // The two copies lie at different depths and hold different bytes, so that a search that stops
    // early or a restore that mixes them up shows. notes.txt has another name and must not be
    // taken for a copy. tmp/ becomes the child's temporary directory, and out/ holds what a drive
    // of its own contained at the end.
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        QDir(work.path()).mkpath(QStringLiteral("tmp"));
        QDir(work.path()).mkpath(QStringLiteral("out"));
        ASSERT_TRUE(Put(Seed(QStringLiteral("a/PayrollSys.zip")), "old a"));
        ASSERT_TRUE(Put(Seed(QStringLiteral("b/deep/PayrollSys.zip")), "old b"));
        ASSERT_TRUE(Put(Seed(QStringLiteral("c/notes.txt")), "not payroll"));
    }

    // A null payroll starts the server without a package, for tests that add files themselves. The
    // test is isNull, so an empty but non-null payroll would still be published. `newPayroll` is
    // set in both cases, as the bytes an updated copy is compared with.
    void StartServer(const QByteArray &payroll)
    {
        newPayroll = payroll;
        if (!payroll.isNull()) {
            ASSERT_TRUE(server.addFile(PackagePath, Package(payroll)));
        }
        VSFTPD_START_OR_SKIP(server);
    }

    // Asks the server for its port at each call, so it belongs after StartServer.
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(server.port()); }
    // An empty `relative` gives the seed directory itself with a slash at its end, which is how
    // most tests name the drive.
    QString Seed(const QString &relative) const
    {
        return work.filePath(QStringLiteral("seed/") + relative);
    }
    // Filled by runs on a drive of their own; a run straight on the seed changes the files that
    // Seed() names instead.
    QString Out(const QString &relative) const
    {
        return work.filePath(QStringLiteral("out/") + relative);
    }

    /// Runs payroll-update with `args`; `tmpfsSize` non-empty runs it on a tmpfs of that size
    /// holding the seed ("@DRIVE@" names it), and the tmpfs is copied to out/ afterwards.
    /// Its working files go to `stateDir`, by default state/ (made private by the run).
    /// Windows has no tmpfs: there the drive of its own is out/ with the seed copied in, and
    /// a run on a drive of limited size is skipped.
    RunResult Run(const QStringList &args, const QString &tmpfsSize = QString(),
                  const QString &stateDir = QString())
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The directory is named to the child but not made here: the tool creates it. The --check
        // test relies on that when it expects state/ to be absent after a check.
        const QString packageDir =
            stateDir.isEmpty() ? work.filePath(QStringLiteral("state")) : stateDir;
        env.insert(QLatin1String(TempDirVariable), Native(work.filePath(QStringLiteral("tmp"))));
        env.insert(QLatin1String(StateVariable), Native(packageDir));
        env.insert(QLatin1String(AccountVariable), QStringLiteral("operator"));
        // The child inherits the environment of whoever runs the tests, so a server set there
        // would reach runs without --host. extraEnv is applied afterwards and can set this
        // variable, or change any of those above.
        env.remove(QStringLiteral("PAYROLL_UPDATE_HOST"));
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        const QString program = SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY);
        // The wrapper takes the front of the command line: with runUnder {"strace", "-f"} the
        // child is strace, with "-f", then payroll-update and its arguments. A run with a tmpfs
        // size does not look at runUnder.
        if (tmpfsSize.isEmpty() && !runUnder.isEmpty()) {
            process.start(runUnder.front(), runUnder.mid(1) + QStringList{program} + args);
        } else if (tmpfsSize.isEmpty()) {
            process.start(program, args);
        } else {
#ifdef Q_OS_WIN
            // A size other than AnySize asks for a drive that fills up, which an ordinary
            // directory cannot stand in for.
            if (tmpfsSize != AnySize) {
                RunResult skipped;
                skipped.skipped = true;
                skipped.err = QStringLiteral("a drive of %1 needs a tmpfs (Linux)").arg(tmpfsSize);
                return skipped;
            }
            const QString drive = Native(work.filePath(QStringLiteral("out")));
            if (!CopyTree(work.filePath(QStringLiteral("seed")),
                          work.filePath(QStringLiteral("out")))) {
                ADD_FAILURE() << "cannot copy the seed to the drive";
                return {};
            }
            env.insert(QLatin1String(StateVariable),
                       Native(QString(packageDir).replace(QStringLiteral("@DRIVE@"), drive)));
            // QProcess holds its own copy of the environment, so the state directory with the
            // drive put in for "@DRIVE@" takes effect only when the environment is set a second
            // time.
            process.setProcessEnvironment(env);
            QStringList driveArgs;
            for (const QString &arg : args)
                driveArgs << QString(arg).replace(QStringLiteral("@DRIVE@"), drive);
            process.start(program, driveArgs);
#else
            // A run on a fresh tmpfs keeps its working files off it unless the test puts them
            // there.
            QStringList wrapped{tmpfsSize,
                                work.filePath(QStringLiteral("seed")),
                                work.filePath(QStringLiteral("out")),
                                QStringLiteral("--"),
                                QStringLiteral("env"),
                                QString::fromLatin1(StateVariable) + QLatin1Char('=') + packageDir,
                                program};
            // The state directory is passed as an argument of env and not through the process
            // environment, because it may contain "@DRIVE@" just as the tool's arguments may. This
            // way both are on the command line that the script receives together with the mount's
            // size.
            process.start(QStringLiteral(ON_TMPFS_SCRIPT), wrapped + args);
#endif
        }
        RunResult result;
        // The id has to be read while the process runs, since QProcess gives 0 for one that has
        // ended. It is the id of the program started directly: with a wrapper, that is the
        // wrapper's.
        if (process.waitForStarted(120000))
            result.pid = process.processId();
        // A program that could not be started ends up here as well as one that hangs. It is killed
        // and waited for, so that no child outlives the test, and exitStatus keeps its -1, which
        // matches no status a test expects.
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "payroll-update did not end";
            return result;
        }
        // A crash or a death by signal gives -1 rather than the number QProcess holds for it, so
        // it cannot pass for an exit status of the tool.
        result.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = QString::fromUtf8(process.readAllStandardError());
        // Both signs are needed: 77 together with "on-tmpfs:" on stderr comes from the wrapper
        // script. A bare 77 would be the tool's own status and is judged as such.
        result.skipped = result.exitStatus == 77 && result.err.contains(QLatin1String("on-tmpfs:"));
        // Checked here for every --json run that goes through this function, so the tests need not
        // repeat it. The checks are EXPECT and not ASSERT, because a fatal assertion returns
        // without a value and this function has one to give.
        if (args.contains(QStringLiteral("--json")) && !result.skipped) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(result.out, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError)
                << "stdout is not one JSON object: " << result.out.toStdString();
            result.json = doc.object();
            // The summary has to repeat the status of the process. A missing field reads as -1,
            // which differs from any normal exit.
            EXPECT_EQ(result.json.value(QStringLiteral("exit_status")).toInt(-1),
                      result.exitStatus);
        }
        return result;
    }

    /// The copy of the summary whose path ends in `relative`, whatever its separators.
    static QJsonObject CopyAt(const RunResult &run, const QString &relative)
    {
        for (const QJsonValue &value : run.copies()) {
            const QString path = value.toObject().value(QStringLiteral("path")).toString();
            // Comparing the end of the path spares the tests from knowing where the drive was
            // mounted. The first match wins, and without a match the caller gets an empty object,
            // whose fields equal no expected text.
            if (QDir::fromNativeSeparators(path).endsWith(relative))
                return value.toObject();
        }
        return {};
    }

    /// The files under out/ whose name starts with `prefix`, beside `relative`.
    QStringList Beside(const QString &relative, const QString &prefix) const
    {
        const QFileInfo file(Out(relative));
        // The star is added here, so `prefix` is the plain start of a name. Backups and files set
        // aside carry a further part chosen during the run, which is why tests look for them by
        // prefix and then count them.
        return QDir(file.absolutePath()).entryList({prefix + QLatin1Char('*')}, QDir::Files);
    }

    // Root of what the fixture writes: seed/, out/, tmp/, state/ and the files single tests add.
    // It is removed with its contents when the fixture goes.
    QTemporaryDir work;
    VsftpdServer server;
    QByteArray newPayroll;
    // Applied last to the child's environment by Run, and kept between the runs of one test until
    // changed or cleared. Tests that start a process of their own build its environment themselves
    // and do not get these.
    QHash<QString, QString> extraEnv;
    /// A program that runs payroll-update (with its arguments before it), when not empty.
    QStringList runUnder;
};

// A macro because GTEST_SKIP returns from the function it stands in, so in a helper it would end
// only the helper. It belongs right after the run and before the exit status is checked, since a
// skipped run has 77 or -1 there.
#define SKIP_WITHOUT_TMPFS(run)                                                                    \
    do {                                                                                           \
        if ((run).skipped)                                                                         \
            GTEST_SKIP() << (run).err.toStdString();                                               \
    } while (0)

// Two runs, each on a drive filled from seed/. Between them the updated tree is made the new seed,
// so that the restore has to work with the backups the update really made and not with ones the
// test invented.
TEST_F(PayrollUpdateTest, UpdateReplacesEveryCopyAndRestorePutsTheOldOnesBack)
{
    StartServer("new payroll system");
    // The server comes from the environment when --host is not given.
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_HOST"), Host());
    const RunResult update = Run(
        {QStringLiteral("--drive"), QStringLiteral("@DRIVE@"), QStringLiteral("--json")}, AnySize);
    SKIP_WITHOUT_TMPFS(update);
    ASSERT_EQ(update.exitStatus, 0) << update.text().toStdString();
    EXPECT_EQ(update.json.value(QStringLiteral("command")).toString(), QStringLiteral("update"));
    EXPECT_EQ(update.json.value(QStringLiteral("server")).toString(), Host());
    EXPECT_EQ(update.json.value(QStringLiteral("package")).toString(),
              Native(work.filePath(QStringLiteral("state/zpayroll.exe"))));
    // Counts the whole downloaded package, stub and readme included, and not just the payroll
    // inside it.
    EXPECT_EQ(update.json.value(QStringLiteral("bytes")).toInteger(), Package(newPayroll).size());
    EXPECT_TRUE(update.json.value(QStringLiteral("error")).isNull());
    ASSERT_EQ(update.copies().size(), 2);
    for (const QString &relative :
         {QStringLiteral("a/PayrollSys.zip"), QStringLiteral("b/deep/PayrollSys.zip")}) {
        SCOPED_TRACE(relative.toStdString());
        const QJsonObject copy = CopyAt(update, relative);
        EXPECT_EQ(copy.value(QStringLiteral("outcome")).toString(), QStringLiteral("replaced"));
        // Asks for a field that is there and null. A field that is missing reads as undefined, for
        // which isNull() is false, so leaving it out of the summary fails here.
        EXPECT_TRUE(copy.value(QStringLiteral("error")).isNull());
        EXPECT_EQ(ReadFile(Out(relative)), newPayroll);
        const QStringList backups = Beside(relative, QStringLiteral("PayrollSys.zip.bak"));
        // Fatal, because first() below needs a list that is not empty.
        ASSERT_EQ(backups.size(), 1);
        // The summary names the backup where the drive was during the run, while the test finds it
        // in out/ afterwards, so only the file name at the end can be compared.
        EXPECT_TRUE(copy.value(QStringLiteral("backup")).toString().endsWith(backups.first()));
        EXPECT_EQ(
            ReadFile(QFileInfo(Out(relative)).absolutePath() + QLatin1Char('/') + backups.first()),
            relative.startsWith(QLatin1Char('a')) ? "old a" : "old b");
    }
    // The log went to stderr, with the window's lines.
    EXPECT_TRUE(update.err.contains(QStringLiteral("Connected 127.0.0.1")));
    EXPECT_TRUE(update.err.contains(QStringLiteral("Extracted ")));
    EXPECT_TRUE(update.err.contains(QStringLiteral("Replacing ")));

    // Restore works on what the update left.
    QDir(work.filePath(QStringLiteral("seed"))).removeRecursively();
    // The drive of the next run is filled from seed/, so the updated tree has to take that name.
    // The old seed is removed first because rename needs the name free, and out/ is made again,
    // empty, to receive the second drive.
    QDir().rename(work.filePath(QStringLiteral("out")), work.filePath(QStringLiteral("seed")));
    QDir(work.path()).mkpath(QStringLiteral("out"));
    const RunResult restore = Run({QStringLiteral("restore"), QStringLiteral("--drive"),
                                   QStringLiteral("@DRIVE@"), QStringLiteral("--json")},
                                  AnySize);
    ASSERT_EQ(restore.exitStatus, 0) << restore.text().toStdString();
    EXPECT_EQ(restore.json.value(QStringLiteral("command")).toString(), QStringLiteral("restore"));
    ASSERT_EQ(restore.copies().size(), 2);
    for (const QString &relative :
         {QStringLiteral("a/PayrollSys.zip"), QStringLiteral("b/deep/PayrollSys.zip")}) {
        SCOPED_TRACE(relative.toStdString());
        EXPECT_EQ(CopyAt(restore, relative).value(QStringLiteral("outcome")).toString(),
                  QStringLiteral("restored"));
        EXPECT_EQ(ReadFile(Out(relative)),
                  relative.startsWith(QLatin1Char('a')) ? "old a" : "old b");
        // Nothing is deleted: the backup stays and the replaced file is kept aside.
        EXPECT_EQ(Beside(relative, QStringLiteral("PayrollSys.zip.bak")).size(), 1);
        // The payroll that the restore took out of its place gets a name of its own beside the
        // copy, so both versions exist after the run.
        const QStringList aside = Beside(relative, QStringLiteral("PayrollSys.zip.rolledback"));
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(
            ReadFile(QFileInfo(Out(relative)).absolutePath() + QLatin1Char('/') + aside.first()),
            newPayroll);
    }
}

// Two updates on one machine at once: the one that holds the lock updates every copy; the
// other says who holds it, exits 1 and changes nothing.
TEST_F(PayrollUpdateTest, TheRateCapComesFromTheCommandLineOrTheEnvironment)
{
    StartServer("new payroll system");
    // A rate that is none on the command line is a usage error; the run does nothing.
    const RunResult refused =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--limit-rate"),
             QStringLiteral("fast"), QStringLiteral("--drive"), Seed(QString())});
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("--limit-rate needs a rate")))
        << refused.text().toStdString();
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");

    // The command line comes before the environment.
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_RATE_LIMIT"), QStringLiteral("4M"));
    // With 4M in the environment and 512k on the command line the cap tells which one won: 512 *
    // 1024 is 524288, while the environment's value would show as 4194304. It is a dry run, so the
    // copies are still old when the last run replaces them.
    const RunResult overridden = Run(
        {QStringLiteral("--host"), Host(), QStringLiteral("--limit-rate"), QStringLiteral("512k"),
         QStringLiteral("--dry-run"), QStringLiteral("--drive"), Seed(QString())});
    ASSERT_EQ(overridden.exitStatus, 0) << overridden.text().toStdString();
    EXPECT_TRUE(overridden.text().contains(
        QStringLiteral("Download rate capped at 524288 bytes per second (from --limit-rate)")))
        << overridden.text().toStdString();

    // From the environment: the log names the cap and where it came from, and the capped
    // download updates every copy.
    const RunResult capped =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--epsv"),
             QStringLiteral("--verbose"), QStringLiteral("--drive"), QStringLiteral("@DRIVE@")},
            AnySize);
    SKIP_WITHOUT_TMPFS(capped);
    ASSERT_EQ(capped.exitStatus, 0) << capped.text().toStdString();
    // 4M is 4 * 1024 * 1024 = 4194304. The same variable was set during the run before, but there
    // --limit-rate came first.
    EXPECT_TRUE(capped.text().contains(QStringLiteral(
        "Download rate capped at 4194304 bytes per second (from PAYROLL_UPDATE_RATE_LIMIT)")))
        << capped.text().toStdString();
    // The FTP commands are in the log because of --verbose, and EPSV is among them because --epsv
    // asks for it.
    EXPECT_TRUE(capped.text().contains(QStringLiteral("> EPSV"))) << capped.text().toStdString();
    EXPECT_EQ(ReadFile(Out(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
}

TEST_F(PayrollUpdateTest, TwoUpdatesAtOnceOneRunsTheOtherSaysWhy)
{
    // The first run's transfer takes a few seconds, so that the second starts while it runs.
    const QString packageFile = work.filePath(QStringLiteral("package.bin"));
    // At 2000 bytes a chunk the transfer takes about 150 chunks; with 20 ms between them that is
    // some 3 seconds, enough for the second process to start and be turned away while the first
    // still downloads.
    const QByteArray payroll(300000, 'n');
    ASSERT_TRUE(Put(packageFile, Package(payroll)));
    ScriptedServerProcess slow;
    ASSERT_TRUE(
        slow.start(QStringLiteral("complete"),
                   {QStringLiteral("--file"), packageFile, QStringLiteral("--chunk"),
                    QStringLiteral("2000"), QStringLiteral("--pause"), QStringLiteral("20")}))
        << slow.errorString().toStdString();
    const QString lockPath = work.filePath(QStringLiteral("update.lock"));
    const QString drive = work.filePath(QStringLiteral("seed"));
    // Run waits for its child to end, so two runs at once need processes started here. Both get
    // the same lock file and the same drive but separate state directories, so that the lock is
    // what stops the second and not a clash over working files.
    const auto start = [&](QProcess &process, const QString &state) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(TempDirVariable), Native(work.filePath(QStringLiteral("tmp"))));
        env.insert(QLatin1String(StateVariable), Native(work.filePath(state)));
        env.insert(QLatin1String(AccountVariable), QStringLiteral("operator"));
        env.insert(QStringLiteral("PAYROLL_UPDATE_LOCK"), Native(lockPath));
        process.setProcessEnvironment(env);
        process.start(SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY),
                      {QStringLiteral("--host"), QString::fromLatin1(slow.hostAndPort()),
                       QStringLiteral("--drive"), Native(drive), QStringLiteral("--json")});
    };
    QProcess first, second;
    start(first, QStringLiteral("state-1"));
    ASSERT_TRUE(first.waitForStarted());
    // The second starts once the first holds the lock: it names the server only then.
    const qint64 firstPid = first.processId();
    QByteArray firstErr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Each read takes what has arrived so far out of the process, and a line may arrive in
            // pieces. The search therefore goes over everything collected, which is also used for
            // the message further down.
            firstErr += first.readAllStandardError();
            return firstErr.contains("Update server ");
        },
        20))
        << "the first run never took the lock";
    start(second, QStringLiteral("state-2"));
    ASSERT_TRUE(second.waitForFinished(60000));
    ASSERT_TRUE(first.waitForFinished(120000));

    const QString secondErr = QString::fromUtf8(second.readAllStandardError());
    EXPECT_EQ(second.exitCode(), 1) << secondErr.toStdString();
    const QStringList lines = secondErr.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // With --json the log goes to stderr, so a second line there would mean that the run went on
    // past the lock.
    ASSERT_EQ(lines.size(), 1) << secondErr.toStdString();
#ifdef Q_OS_WIN
    // The Windows message is checked without the holder's id, which leaves the variable unused
    // there.
    Q_UNUSED(firstPid);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("another update is running")))
        << lines.first().toStdString();
#else
    // The holder as the system names it.
    EXPECT_TRUE(lines.first().startsWith(
        QStringLiteral("another update is running (process %1, payroll-update, since ")
            .arg(firstPid)))
        << lines.first().toStdString();
#endif
    // No package in the second run's state directory: it was turned away before it downloaded
    // anything.
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("state-2/zpayroll.exe"))));

    EXPECT_EQ(first.exitCode(), 0) << (firstErr + first.readAllStandardError()).toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(first.readAllStandardOutput()).object();
    EXPECT_EQ(summary.value(QStringLiteral("delivered_by")).toString(),
              QString::fromLatin1(slow.hostAndPort()));
    // Every copy replaced exactly once, each with the one backup of the run that did it.
    for (const QString &copy :
         {QStringLiteral("a/PayrollSys.zip"), QStringLiteral("b/deep/PayrollSys.zip")}) {
        EXPECT_TRUE(ReadFile(Seed(copy)) == payroll) << copy.toStdString();
        // Two runs that both replaced the copy would leave two backups. One backup, together with
        // the new bytes, shows that a single run did the work.
        EXPECT_EQ(QDir(QFileInfo(Seed(copy)).absolutePath())
                      .entryList({QStringLiteral("PayrollSys.zip.bak*")}, QDir::Files)
                      .size(),
                  1)
            << copy.toStdString();
    }
}

// --wait-lock waits for the update that holds the lock and then runs; once its time is up
// the run says who holds the lock, as without it.
TEST_F(PayrollUpdateTest, WaitLockWaitsForTheUpdateThatHoldsTheLock)
{
    StartServer("new payroll system");
    const QString lockPath = work.filePath(QStringLiteral("update.lock"));
    // The test process is the holder, so it decides when the wait ends: the first run below meets
    // a lock that stays, the second one that is released while it waits.
    TUpdateLock held(lockPath);
    ASSERT_EQ(held.Take(), QString());
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_LOCK"), Native(lockPath));

    // One second of waiting against a lock that is not released: the run has to give up by itself,
    // with the holder's message and the time it waited joined in one error.
    const RunResult gaveUp =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"), Seed(QString()),
             QStringLiteral("--wait-lock"), QStringLiteral("1"), QStringLiteral("--json")});
    EXPECT_EQ(gaveUp.exitStatus, 1) << gaveUp.text().toStdString();
    const QString error = gaveUp.json.value(QStringLiteral("error")).toString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("another update is running")) &&
                error.endsWith(QStringLiteral("; gave up waiting after 1 seconds")))
        << error.toStdString();
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");

    // Started by hand, because Run would block until the child ends and the lock could then not be
    // released while it waits.
    QProcess waiting;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(TempDirVariable), Native(work.filePath(QStringLiteral("tmp"))));
    env.insert(QLatin1String(StateVariable), Native(work.filePath(QStringLiteral("state"))));
    env.insert(QStringLiteral("PAYROLL_UPDATE_LOCK"), Native(lockPath));
    waiting.setProcessEnvironment(env);
    waiting.start(SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY),
                  {QStringLiteral("--host"), Host(), QStringLiteral("--drive"), Seed(QString()),
                   QStringLiteral("--wait-lock"), QStringLiteral("300")});
    // Without --json the log is on stdout, so the line about waiting is looked for there.
    QByteArray out;
    ASSERT_TRUE(WaitUntil(
        [&] {
            out += waiting.readAllStandardOutput();
            return out.contains("Waiting up to 300 seconds for the update lock: another update "
                                "is running");
        },
        60))
        << out.toStdString();
    // Has to come before Release(): once the lock is free the run is supposed to go on, and the
    // text could appear rightly.
    EXPECT_FALSE(out.contains("Connecting to")) << "it went on while the lock was held";
    held.Release();
    ASSERT_TRUE(waiting.waitForFinished(120000));
    out += waiting.readAllStandardOutput();
    EXPECT_EQ(waiting.exitCode(), 0) << out.toStdString();
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("b/deep/PayrollSys.zip"))), newPayroll);
}

#ifndef Q_OS_WIN
// A FIFO at the lock's name ends the run at once with one line: it is never waited on.
TEST_F(PayrollUpdateTest, AFifoAtTheLockIsRefusedNotWaitedOn)
{
    StartServer("new payroll system");
    const QString lockPath = work.filePath(QStringLiteral("update.lock"));
    // Nobody opens the other end, so a plain open for reading or for writing would block. Run
    // would then report after two minutes that the tool did not end.
    ASSERT_EQ(mkfifo(QFile::encodeName(lockPath).constData(), 0666), 0);
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_LOCK"), lockPath);
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--json")});
    EXPECT_EQ(run.exitStatus, 1);
    // Compares the whole of stderr, which with --json also carries the log. Any step logged before
    // the refusal would make this fail.
    EXPECT_EQ(run.err,
              QStringLiteral("cannot take the update lock %1: it is a FIFO\n").arg(lockPath));
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");
}
#endif

TEST_F(PayrollUpdateTest, DryRunListsAndChangesNothing)
{
    StartServer("new payroll system");
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--dry-run")});
    ASSERT_EQ(run.exitStatus, 0) << run.text().toStdString();
    // Without --json the log lines are on stdout.
    const QString out = QString::fromUtf8(run.out);
    // Both %1 take the same path: the backup is named after the copy, with ".bak" and a further
    // part behind it, so the expected text stops at ".bak".
    EXPECT_TRUE(out.contains(QStringLiteral("Would replace %1 (backup %1.bak")
                                 .arg(Native(Seed(QStringLiteral("a/PayrollSys.zip"))))));
    EXPECT_TRUE(out.contains(QStringLiteral("Would replace %1 (backup ")
                                 .arg(Native(Seed(QStringLiteral("b/deep/PayrollSys.zip"))))));
    // An opening brace would show that a JSON summary got into output for which none was asked.
    EXPECT_FALSE(out.contains(QLatin1Char('{')));
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("b/deep/PayrollSys.zip"))), "old b");
    EXPECT_TRUE(QDir(Seed(QStringLiteral("a"))).entryList({QStringLiteral("*.bak*")}).isEmpty());

    // A restore dry run finds no backup for either copy.
    const RunResult restore =
        Run({QStringLiteral("restore"), QStringLiteral("--drive"), Seed(QString()),
             QStringLiteral("--dry-run"), QStringLiteral("--json")});
    // The copies are found but neither can be restored, which gives 2, the same status as an
    // update that has to leave a copy out. The run is also a dry one, so the status tells what a
    // real restore would meet.
    EXPECT_EQ(restore.exitStatus, 2);
    EXPECT_EQ(CopyAt(restore, QStringLiteral("a/PayrollSys.zip")).value(QStringLiteral("outcome")),
              QStringLiteral("no-backup"));
}

TEST_F(PayrollUpdateTest, ACopyThatDoesNotFitIsLeftAsItWasAndNamed)
{
    // 40 KiB of new payroll on a 64 KiB drive: the first copy fits, the second does not.
    StartServer(Noise(40 * 1024));
    // The working files are off the drive by default, and the sizes depend on it: the package
    // alone is over 40 KiB. With the first new copy in place less than 24 KiB of the 64 are free,
    // too little for the second one.
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               QStringLiteral("@DRIVE@"), QStringLiteral("--json")},
                              QStringLiteral("64k"));
    SKIP_WITHOUT_TMPFS(run);
    ASSERT_EQ(run.exitStatus, 2) << run.text().toStdString();
    // Fatal, as the checks below take a/ for the copy that was handled first and b/deep for the
    // one that met the full drive.
    ASSERT_EQ(run.copies().size(), 2);
    const QJsonObject first = CopyAt(run, QStringLiteral("a/PayrollSys.zip"));
    const QJsonObject second = CopyAt(run, QStringLiteral("b/deep/PayrollSys.zip"));
    EXPECT_EQ(first.value(QStringLiteral("outcome")).toString(), QStringLiteral("replaced"));
    EXPECT_EQ(ReadFile(Out(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
    EXPECT_EQ(second.value(QStringLiteral("outcome")).toString(), QStringLiteral("copy-failed"));
    EXPECT_TRUE(second.value(QStringLiteral("error"))
                    .toString()
                    .contains(QStringLiteral("No space left on device")))
        << second.value(QStringLiteral("error")).toString().toStdString();
    // The old copy never left its place, nothing staged stays, and the failure is named
    // in the log.
    EXPECT_EQ(ReadFile(Out(QStringLiteral("b/deep/PayrollSys.zip"))), "old b");
    EXPECT_TRUE(
        Beside(QStringLiteral("b/deep/PayrollSys.zip"), QStringLiteral("PayrollSys.zip.bak"))
            .isEmpty());
    EXPECT_TRUE(Beside(QStringLiteral("b/deep/PayrollSys.zip"), QStringLiteral(".PayrollSys.zip."))
                    .isEmpty());
    // The failure is named in the log with the same path as in the summary, so the two can be
    // matched by text.
    EXPECT_TRUE(run.err.contains(QStringLiteral("Failed: ") +
                                 second.value(QStringLiteral("path")).toString()));
}

TEST_F(PayrollUpdateTest, AFailedDownloadChangesNothing)
{
    // One way for a download to fail. The fields say what is added to the server before the run,
    // which host the run is given, whether it gets a small drive, and how its error has to begin.
    struct Row
    {
        const char *name;
        QString addPath; ///< a file the server gets before the row: the package or another one
        bool closedPort;
        QString tmpfsSize; ///< the package goes to a full tmpfs
        QString error;     ///< the summary's error starts with this; {H} the server, {P} its port
    };
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    // The system picks a free port for the probe. Once the probe is closed, a connection to that
    // port is refused, as long as nothing else takes it in the meantime.
    const quint16 closedPort = probe.serverPort();
    probe.close();

    StartServer(QByteArray());
    // The order matters, because files added for one row stay for the next. At first there is just
    // zpayroll.exe in the login directory and no release directory. The second row's notes.txt
    // creates that directory without a package in it. The last row adds the package, since its
    // download has to begin before the disk can fill up.
    const Row rows[] = {
        // No release directory: the package in the login directory is not taken for it.
        {"directory refused", QStringLiteral("zpayroll.exe"), false, QString(),
         QStringLiteral("Download failed: 127.0.0.1 refused the directory "
                        "/Pub/windows/Release/autoupdate/: 550 Failed to change directory.")},
        {"file refused", QStringLiteral("Pub/windows/Release/autoupdate/notes.txt"), false,
         QString(), QStringLiteral("Download failed: 127.0.0.1 refused zpayroll.exe: 550 ")},
        {"connection refused", QString(), true, QString(),
         QStringLiteral("Download failed: 127.0.0.1 refused the connection on port {P}")},
        {"disk full", PackagePath, false, QStringLiteral("64k"),
         QStringLiteral("Download failed: cannot write ")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.addPath.isEmpty()) {
            ASSERT_TRUE(server.addFile(row.addPath, Package(Noise(256 * 1024))));
        }
        const QString host =
            row.closedPort ? QStringLiteral("127.0.0.1:%1").arg(closedPort) : Host();
        // The row with a drive size also puts the working directory on that drive, so the package,
        // over 256 KiB of it, goes to a place with room for 64. The other rows run on the seed
        // with the default state directory.
        const RunResult run = row.tmpfsSize.isEmpty()
                                  ? Run({QStringLiteral("--host"), host, QStringLiteral("--drive"),
                                         Seed(QString()), QStringLiteral("--json")})
                                  : Run({QStringLiteral("--host"), host, QStringLiteral("--drive"),
                                         QStringLiteral("@DRIVE@"), QStringLiteral("--json")},
                                        row.tmpfsSize, QStringLiteral("@DRIVE@/state"));
        // Goes on to the next row instead of using the skip macro, which would end the test and
        // report it as skipped although other rows were checked.
        if (run.skipped)
            continue;
        EXPECT_EQ(run.exitStatus, 1) << run.text().toStdString();
        const QString error = run.json.value(QStringLiteral("error")).toString();
        // Works on a copy of the text, since replace changes the string in place and the row is
        // const. Rows without {P} are compared as they stand.
        EXPECT_TRUE(error.startsWith(
            QString(row.error).replace(QStringLiteral("{P}"), QString::number(closedPort))))
            << error.toStdString();
        if (!row.tmpfsSize.isEmpty()) {
            EXPECT_TRUE(error.endsWith(QStringLiteral("No space left on device")))
                << error.toStdString();
        }
        // The field is null after a failed download, so a script that reads it is not led to a
        // package that is incomplete or absent.
        EXPECT_TRUE(run.json.value(QStringLiteral("package")).isNull());
        EXPECT_TRUE(run.copies().isEmpty());
        EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");
    }
}

// The log names the server and where that setting came from, once; the command line comes
// before the environment.
TEST_F(PayrollUpdateTest, TheLogSaysWhereTheServerCameFrom)
{
    // No server is needed: the line is logged before the connection is tried. The closed port
    // makes every row end with exit 1 soon after it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString dead = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    const QString other = QStringLiteral("127.0.0.2:21");
    const struct
    {
        QString option;      ///< --host's value; empty: no --host
        QString environment; ///< PAYROLL_UPDATE_HOST; empty: unset
        QString line;
    } rows[] = {
        {dead, QString(), QStringLiteral("Update server %1 (from --host)").arg(dead)},
        {QString(), dead, QStringLiteral("Update server %1 (from PAYROLL_UPDATE_HOST)").arg(dead)},
        {dead, other, QStringLiteral("Update server %1 (from --host)").arg(dead)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line.toStdString());
        // The fixture keeps these variables between runs, so without this the host of one row's
        // environment would still be set in the next.
        extraEnv.clear();
        if (!row.environment.isEmpty())
            extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_HOST"), row.environment);
        QStringList args = {QStringLiteral("--drive"), Seed(QString()), QStringLiteral("--json")};
        if (!row.option.isEmpty())
            args << QStringLiteral("--host") << row.option;
        const RunResult run = Run(args);
        EXPECT_EQ(run.exitStatus, 1) << run.text().toStdString();
        // Counted and not just searched for, since the line has to appear once in the whole log.
        EXPECT_EQ(run.err.count(QStringLiteral("Update server ")), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(row.line)) << run.err.toStdString();
        EXPECT_EQ(run.json.value(QStringLiteral("server")).toString(), row.line.section(' ', 2, 2));
    }
}

TEST_F(PayrollUpdateTest, OnlyASignedPackageIsInstalledWhenAKeyIsSet)
{
    ASSERT_TRUE(Signature::Initialise());
    const Signature::TKeyPair publisher = Signature::GenerateKeyPair();
    StartServer("signed payroll system");
    // The public key travels in the variable as text, with any white space at its ends taken off.
    // That it is set is what makes the runs below demand a signature.
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_KEY"),
                    QString::fromLatin1(Signature::ToText(publisher.Public).trimmed()));
    const QStringList args{QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                           Seed(QString()), QStringLiteral("--json")};

    // No signature on the server: exit 1, nothing installed, the package gone.
    const RunResult unsigned_ = Run(args);
    EXPECT_EQ(unsigned_.exitStatus, 1) << unsigned_.text().toStdString();
    EXPECT_TRUE(unsigned_.json.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("Package signature missing")));
    EXPECT_TRUE(unsigned_.copies().isEmpty());
    // The download itself worked here, so a package file was there at some time. It must be gone
    // after the refusal, or a later step could take it for one that was accepted.
    EXPECT_FALSE(QFile::exists(work.filePath(QStringLiteral("state/zpayroll.exe"))));
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");

    // Signed by the publisher: installed, and the log says it was verified.
    const QString packageFile = work.filePath(QStringLiteral("signed.bin"));
    // The signature is made over a local file, while the server holds a package built earlier. It
    // fits because Package gives the same bytes again for the same payroll.
    ASSERT_TRUE(WriteFile(packageFile, Package(newPayroll)));
    const auto signature = Signature::SignFile(packageFile, publisher.Secret, nullptr);
    // Fatal, as the result is dereferenced in the next statement.
    ASSERT_TRUE(signature);
    ASSERT_TRUE(
        server.addFile(PackagePath + QStringLiteral(".sig"), Signature::ToText(*signature)));
    const RunResult signed_ = Run(args);
    ASSERT_EQ(signed_.exitStatus, 0) << signed_.text().toStdString();
    EXPECT_TRUE(signed_.err.contains(QStringLiteral("Package signature verified")));
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
}

TEST_F(PayrollUpdateTest, AnFtpesServerIsReachedOverTlsAndItsCertificateChecked)
{
    TestCertificates certificates;
    if (!certificates.make())
        GTEST_SKIP() << certificates.errorString().toStdString();
    // Has to come before StartServer, since the server's settings are fixed when it starts.
    server.setTls(certificates, TestCertificates::Localhost);
    StartServer("payroll system over TLS");
    // A skip or a failed ASSERT inside StartServer ends that function and not the test, so the
    // test has to look for both itself before it goes on without a server.
    if (IsSkipped() || HasFatalFailure())
        return;
    const QString ftpes = QStringLiteral("ftpes://localhost:%1/").arg(server.port());
    const QStringList args{QStringLiteral("--host"), ftpes, QStringLiteral("--drive"),
                           Seed(QString()), QStringLiteral("--json")};

    // Without the test authority the server's certificate is not trusted: nothing changes,
    // and nothing is sent in clear (the server demands TLS for the login anyway).
    const RunResult untrusted = Run(args);
    EXPECT_EQ(untrusted.exitStatus, 1) << untrusted.text().toStdString();
    EXPECT_TRUE(untrusted.json.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("Download failed: the certificate of localhost was "
                                               "refused: ")))
        << untrusted.text().toStdString();
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");

    // With it (from the environment), every copy is updated over TLS.
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_CA"), certificates.caFile());
    const RunResult trusted = Run(args);
    ASSERT_EQ(trusted.exitStatus, 0) << trusted.text().toStdString();
    // The version is left open after "TLSv1.", so the check holds whether the two sides agree on
    // 1.2 or 1.3.
    EXPECT_TRUE(trusted.err.contains(QStringLiteral("! TLS: TLSv1."))) << trusted.err.toStdString();
    // FTP protects the control and the data connection separately, so an encrypted login does not
    // show that the package was encrypted too. This line is the evidence for the second.
    EXPECT_TRUE(trusted.err.contains(QStringLiteral("! Data connection protected: TLSv1.")));
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("b/deep/PayrollSys.zip"))), newPayroll);

    // ftpget speaks it too, with --tls and --cacert.
    QProcess ftpget;
    const QString local = work.filePath(QStringLiteral("ftpget.bin"));
    // QFileInfo serves only to split the text: path() gives "Pub/windows/Release/autoupdate" and
    // fileName() gives "zpayroll.exe". Nothing of that name has to exist on this machine.
    ftpget.start(SystemHelpers::BuiltProgram(FTPGET_BINARY),
                 {QStringLiteral("--tls"), QStringLiteral("--cacert"), certificates.caFile(),
                  QStringLiteral("localhost:%1").arg(server.port()), QFileInfo(PackagePath).path(),
                  QFileInfo(PackagePath).fileName(), local});
    ASSERT_TRUE(ftpget.waitForFinished(60000));
    EXPECT_EQ(ftpget.exitCode(), 0) << ftpget.readAllStandardError().toStdString();
    EXPECT_TRUE(ReadFile(local) == Package(newPayroll));
}

TEST(PayrollUpdateStopTest, AnInterruptStopsTheDownloadAndChangesNothing)
{
    // The server never answers SIZE: the download waits until the interrupt.
    FakeFtpServer server;
    server.addFile(QStringLiteral("zpayroll.exe"), QByteArray(1000, 'z'));
    // An empty reply stands for sending none, so the tool sits in the wait for the answer when the
    // interrupt comes.
    server.setReply(QStringLiteral("SIZE"), QByteArray());
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    ASSERT_TRUE(Put(work.filePath(QStringLiteral("drive/PayrollSys.zip")), "old"));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(TempDirVariable), Native(work.path()));
    env.insert(QLatin1String(StateVariable), Native(work.filePath(QStringLiteral("state"))));
    process.setProcessEnvironment(env);
    // Called before start, while the settings of the process can still be changed.
    SystemHelpers::PrepareInterrupt(process);
    process.start(SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY),
                  {QStringLiteral("--host"),
                   QStringLiteral("%1:%2").arg(server.host()).arg(server.port()),
                   QStringLiteral("--drive"), work.filePath(QStringLiteral("drive")),
                   QStringLiteral("--timeout"), QStringLiteral("60"), QStringLiteral("--json"),
                   QStringLiteral("--verbose")});
    QByteArray err;
    // The fake server lives in this thread and answers from its event loop. The wait has to keep
    // that loop turning, or the dialogue would not get as far as SIZE.
    ASSERT_TRUE(WaitUntil(
        [&] {
            err += process.readAllStandardError();
            return err.contains("Command SIZE");
        },
        20))
        << err.toStdString();
    // Gives the reason when the interrupt could not be sent, and an empty text when it was.
    const QString notSent = SystemHelpers::Interrupt(process);
    // No interrupt will end the process in this case, and its own timeout is 60 seconds, so it is
    // killed and waited for before the test is given up as skipped.
    if (!notSent.isEmpty() && SystemHelpers::UnderWine()) {
        process.kill();
        process.waitForFinished(10000);
        GTEST_SKIP() << "Wine delivers no console event that another process sends: "
                     << notSent.toStdString();
    }
    ASSERT_TRUE(notSent.isEmpty()) << notSent.toStdString();
    // Polls the state instead of calling waitForFinished, which would block this thread and the
    // fake server with it. The 10 seconds are well below the tool's --timeout of 60, so a run that
    // merely timed out does not pass.
    ASSERT_TRUE(WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 10))
        << "the interrupt did not end the wait";
    // A normal exit shows that the tool caught the interrupt and finished by itself, with a
    // summary, instead of being ended by it.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const QJsonObject summary = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    EXPECT_EQ(summary.value(QStringLiteral("error")).toString(),
              QStringLiteral("Stopped by an interrupt during the download"));
    EXPECT_EQ(ReadFile(work.filePath(QStringLiteral("drive/PayrollSys.zip"))), "old");
}

#ifndef Q_OS_WIN
// Another account, as root makes it: the nobody user of Debian.
constexpr uid_t Nobody = 65534;

TEST_F(PayrollUpdateTest, LinksOfAnotherAccountInTheSharedTemporaryDirectoryAreNeverFollowed)
{
    // A run as root with TMPDIR unset, as a remote rollout makes it, against a server slow
    // enough that another account can act at every step: it keeps links to a file of root's
    // at the names the package and the extracted file had in the shared directory.
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another account needs root";
    // 160 KiB at 65536 bytes a second last about two and a half seconds, against a thread that
    // tries about once a millisecond. The setting has to be added before the server starts.
    server.addConfig({QStringLiteral("anon_max_rate=65536")});
    StartServer(Noise(160 * 1024));
    const QString shared = work.filePath(QStringLiteral("tmp"));
    // The usual mode of a shared temporary directory: every account may create names in it, and
    // the sticky bit keeps accounts from removing each other's.
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString secret = work.filePath(QStringLiteral("root-only"));
    ASSERT_TRUE(WriteFile(secret, "root's own"));
    // Shared between the two threads and therefore atomic: `done` tells the loop to stop,
    // `planted` tells the test how many links were made.
    std::atomic<bool> done{false};
    std::atomic<int> planted{0};
    std::thread attacker([&] {
        const QByteArray target = QFile::encodeName(secret);
        // Bounded: the run ends within its own two minutes, and so does this loop.
        for (int round = 0; !done && round < 200000; ++round) {
            for (const char *name : {"/zpayroll.exe", "/PayrollSys.zip"}) {
                const QByteArray link = QFile::encodeName(shared) + name;
                // symlink fails while the name is taken, so this succeeds at first and again
                // whenever the name has become free. `planted` counts just the successes.
                if (symlink(target.constData(), link.constData()) == 0) {
                    // lchown changes the link itself. chown would follow it and give root's file
                    // to the other account.
                    lchown(link.constData(), Nobody, Nobody);
                    ++planted;
                }
            }
            // 200000 rounds of at least a millisecond are 200 seconds or more, longer than the 120
            // that Run allows. So the loop lasts as long as the run, and normally `done` is what
            // ends it.
            usleep(1000);
        }
    });
    extraEnv.insert(QStringLiteral("TMPDIR"), shared);
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--json")});
    done = true;
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable terminates the whole program.
    attacker.join();

    ASSERT_EQ(run.exitStatus, 0) << run.text().toStdString();
    EXPECT_GT(planted.load(), 0);
    EXPECT_EQ(ReadFile(secret), "root's own");
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("b/deep/PayrollSys.zip"))), newPayroll);
    EXPECT_EQ(run.json.value(QStringLiteral("package")).toString(),
              work.filePath(QStringLiteral("state/zpayroll.exe")));
    // lstat describes the link, where stat would describe the file behind it. The name in the
    // shared directory has to be a link still, which shows that the tool did not put its package
    // there.
    struct stat st;
    ASSERT_EQ(lstat(QFile::encodeName(shared + QStringLiteral("/zpayroll.exe")).constData(), &st),
              0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PayrollUpdateTest, AWorkingDirectoryOtherAccountsCanReachIsRefused)
{
    StartServer("new payroll system");
    struct Row
    {
        const char *name;
        mode_t mode;
        uid_t owner; ///< -1: the running account
        bool link;   ///< the name is a link to a private directory
        QString reason;
    };
    // Each row spoils one property and leaves the others in order, so that the reason in the
    // message can come only from that one: the mode, then the owner, then the kind of the name.
    const Row rows[] = {
        {"others may write", 0777, uid_t(-1), false,
         QStringLiteral("its mode 0777 lets other accounts in (it must be 0700)")},
        {"others may read", 0755, uid_t(-1), false,
         QStringLiteral("its mode 0755 lets other accounts in (it must be 0700)")},
        {"another owner", 0700, Nobody, false,
         QStringLiteral("it belongs to another account (uid 65534)")},
        {"a link in its place", 0700, uid_t(-1), true,
         QStringLiteral("a symbolic link is in its place")},
    };
    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a directory away needs root. Without it this row is passed over and the others
        // still count.
        if (row.owner != uid_t(-1) && geteuid() != 0)
            continue;
        const QString state = work.filePath(QStringLiteral("state%1").arg(++index));
        // In the link row `state` is the link and "-real" the directory behind it, which is
        // private and belongs to the running account. In the other rows both names are the same
        // directory.
        const QString real = row.link ? state + QStringLiteral("-real") : state;
        ASSERT_TRUE(QDir().mkpath(real));
        // The mode mkpath gives depends on the umask, so it is set exactly here; the expected
        // message names the number.
        ASSERT_EQ(chmod(QFile::encodeName(real).constData(), row.mode), 0);
        if (row.owner != uid_t(-1)) {
            ASSERT_EQ(chown(QFile::encodeName(real).constData(), row.owner, row.owner), 0);
        }
        if (row.link) {
            ASSERT_EQ(
                symlink(QFile::encodeName(real).constData(), QFile::encodeName(state).constData()),
                0);
        }
        const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                                   Seed(QString()), QStringLiteral("--json")},
                                  QString(), state);
        EXPECT_EQ(run.exitStatus, 1) << run.text().toStdString();
        EXPECT_EQ(run.json.value(QStringLiteral("error")).toString(),
                  QStringLiteral("Working directory %1 refused: %2").arg(state, row.reason));
        // Looks into the directory itself and not through the link: the refusal has to come before
        // the tool writes anything there.
        EXPECT_TRUE(QDir(real).isEmpty());
        EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");
    }
}
#endif

TEST_F(PayrollUpdateTest, ASecondRunWithTheSamePackageChangesNothing)
{
    // The play that runs it again reports nothing changed: no copy written, no backup.
    StartServer("new payroll system");
    const QStringList args = {QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                              Seed(QString()), QStringLiteral("--json")};
    const RunResult first = Run(args);
    ASSERT_EQ(first.exitStatus, 0) << first.text().toStdString();
    const QString copy = Seed(QStringLiteral("a/PayrollSys.zip"));
    // Taken after the first run, as the time that the repeated runs must leave as it is.
    const QDateTime written = QFileInfo(copy).lastModified();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const RunResult again = Run(args);
        EXPECT_EQ(again.exitStatus, 0) << again.text().toStdString();
        ASSERT_EQ(again.copies().size(), 2);
        for (const QJsonValue &each : again.copies()) {
            EXPECT_EQ(each.toObject().value(QStringLiteral("outcome")).toString(),
                      QStringLiteral("up-to-date"));
            EXPECT_TRUE(each.toObject().value(QStringLiteral("backup")).isNull());
        }
        EXPECT_TRUE(again.err.contains(Native(copy) + QStringLiteral(" is up to date")));
    }
    // Comparing the bytes would not be enough here, because writing the same payroll again would
    // leave them equal. The modification time would show it.
    EXPECT_EQ(QFileInfo(copy).lastModified(), written);
    // Two files, hidden ones counted: the copy and the backup of the first run. notes.txt is in
    // another directory, so a third file would be a new backup or something staged that was left
    // behind.
    EXPECT_EQ(QDir(Seed(QStringLiteral("a")))
                  .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                  .size(),
              2);
}

/// The outcome of each copy of a summary, by the path below the seed or out/ it ends in.
QMap<QString, QString> Outcomes(const RunResult &run)
{
    // A QMap keeps its keys sorted, so keys() can be compared with a list written in that order,
    // and two summaries compare equal whatever order their copies were listed in.
    QMap<QString, QString> outcomes;
    for (const QJsonValue &value : run.copies()) {
        const QString path =
            QDir::fromNativeSeparators(value.toObject().value(QStringLiteral("path")).toString());
        // The last two parts of the path make the key: ".../seed/b/deep/PayrollSys.zip" becomes
        // "deep/PayrollSys.zip", without the "b". Copies whose last directory has the same name
        // would share one entry.
        outcomes.insert(path.section(QLatin1Char('/'), -2),
                        value.toObject().value(QStringLiteral("outcome")).toString());
    }
    return outcomes;
}

/// Retrievals of the package the server logged.
int PackageRetrievals(const VsftpdServer &server)
{
    // The quotes are part of the text searched for. A fetch of the signature is logged as "RETR
    // zpayroll.exe.sig" and does not match, so the count holds for tests with a publisher key too.
    return int(server.log().count(QStringLiteral("\"RETR zpayroll.exe\"")));
}

// --check asks the server for SIZE and MDTM only (no publisher key set), compares with the
// package the last update left, and never retrieves or changes anything.
TEST_F(PayrollUpdateTest, CheckTellsWhetherEveryCopyHoldsTheServersPackage)
{
    StartServer("new payroll system");
    // The same arguments serve the real update and, with --check added, the checks, so both look
    // at the same server and the same copies.
    const QStringList drive{QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                            Seed(QString()), QStringLiteral("--json")};
    const QStringList check = drive + QStringList{QStringLiteral("--check")};
    const QString a = QStringLiteral("a/PayrollSys.zip");
    const QString b = QStringLiteral("deep/PayrollSys.zip");

    // Nothing downloaded here yet: whether the copies hold the package cannot be known,
    // which is no "up to date".
    const RunResult before = Run(check);
    // A check has three answers: 0 when every copy holds the server's package, 100 when an update
    // is to be had or the state is not known, and 1 when the check itself failed.
    EXPECT_EQ(before.exitStatus, 100) << before.text().toStdString();
    EXPECT_EQ(before.json.value(QStringLiteral("command")).toString(), QStringLiteral("check"));
    EXPECT_TRUE(before.json.value(QStringLiteral("update_available")).toBool());
    // The default is the opposite of what is expected: toBool(true) for a field that must be
    // false, and toBool() for one that must be true. A missing field then fails the test either
    // way.
    EXPECT_FALSE(before.json.value(QStringLiteral("known")).toBool(true));
    EXPECT_EQ(before.json.value(QStringLiteral("package_state")).toString(),
              QStringLiteral("unknown"));
    EXPECT_EQ(Outcomes(before), (QMap<QString, QString>{{a, QStringLiteral("unknown")},
                                                        {b, QStringLiteral("unknown")}}));
    EXPECT_EQ(PackageRetrievals(server), 0);
    // Not even the working directory exists: the check leaves no trace that a later run could take
    // for a downloaded package.
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("state"))));
    EXPECT_EQ(ReadFile(Seed(a)), "old a");

    ASSERT_EQ(Run(drive).exitStatus, 0);
    ASSERT_EQ(PackageRetrievals(server), 1);

    // Every copy holds the package on the server.
    const RunResult current = Run(check);
    EXPECT_EQ(current.exitStatus, 0) << current.text().toStdString();
    EXPECT_FALSE(current.json.value(QStringLiteral("update_available")).toBool(true));
    EXPECT_TRUE(current.json.value(QStringLiteral("known")).toBool());
    EXPECT_EQ(current.json.value(QStringLiteral("package_state")).toString(),
              QStringLiteral("same"));
    EXPECT_TRUE(current.json.value(QStringLiteral("behind")).toArray().isEmpty());
    EXPECT_EQ(Outcomes(current), (QMap<QString, QString>{{a, QStringLiteral("up-to-date")},
                                                         {b, QStringLiteral("up-to-date")}}));
    EXPECT_TRUE(current.err.contains(QStringLiteral("Every copy holds the server's package")))
        << current.err.toStdString();

    // One copy changed since: it is behind, and named.
    ASSERT_TRUE(WriteFile(Seed(a), "new payroll systen"));
    // The altered copy has the length of the right one, and just its last letter differs
    // ("systen"), so comparing sizes would not find it.
    const RunResult oneBehind = Run(check);
    EXPECT_EQ(oneBehind.exitStatus, 100) << oneBehind.text().toStdString();
    EXPECT_TRUE(oneBehind.json.value(QStringLiteral("known")).toBool());
    EXPECT_EQ(Outcomes(oneBehind), (QMap<QString, QString>{{a, QStringLiteral("behind")},
                                                           {b, QStringLiteral("up-to-date")}}));
    const QJsonArray behind = oneBehind.json.value(QStringLiteral("behind")).toArray();
    ASSERT_EQ(behind.size(), 1);
    EXPECT_EQ(behind.first().toString(), Native(Seed(a)));
    // Put back, so that the next check can find the copies behind for one reason only, the new
    // package on the server.
    ASSERT_TRUE(WriteFile(Seed(a), newPayroll));

    // A new package on the server: the copies hold the one before it.
    ASSERT_TRUE(server.addFile(PackagePath, Package("newer payroll system")));
    // The new payroll is two letters longer, so SIZE can tell the packages apart even when both
    // were published within the same second and MDTM, which counts whole seconds, has not moved.
    const RunResult newer = Run(check);
    EXPECT_EQ(newer.exitStatus, 100) << newer.text().toStdString();
    EXPECT_EQ(newer.json.value(QStringLiteral("package_state")).toString(),
              QStringLiteral("different"));
    EXPECT_EQ(Outcomes(newer), (QMap<QString, QString>{{a, QStringLiteral("behind")},
                                                       {b, QStringLiteral("behind")}}));
    // Still the one retrieval of the real update: the four checks so far asked about the package
    // without fetching it.
    EXPECT_EQ(PackageRetrievals(server), 1);
    EXPECT_EQ(ReadFile(Seed(a)), newPayroll);
    EXPECT_EQ(QDir(Seed(QStringLiteral("a"))).entryList(QDir::Files).size(), 2);

    // A server that cannot be reached is a failure, not an answer.
    const RunResult down =
        Run({QStringLiteral("--host"), QStringLiteral("127.0.0.1:1"), QStringLiteral("--drive"),
             Seed(QString()), QStringLiteral("--json"), QStringLiteral("--check")});
    // The status 1 sets a failed check apart from the answers 0 and 100. The summary does not
    // claim an update either, as nothing was learned about one.
    EXPECT_EQ(down.exitStatus, 1) << down.text().toStdString();
    EXPECT_FALSE(down.json.value(QStringLiteral("update_available")).toBool(true));
}

// With a publisher key the server's signature of its package tells whether it is the one
// downloaded here, whatever its modification time.
TEST_F(PayrollUpdateTest, CheckComparesTheSignatureWhenAKeyIsSet)
{
    ASSERT_TRUE(Signature::Initialise());
    const Signature::TKeyPair publisher = Signature::GenerateKeyPair();
    extraEnv.insert(QStringLiteral("PAYROLL_UPDATE_KEY"),
                    QString::fromLatin1(Signature::ToText(publisher.Public).trimmed()));
    // Puts a package and its signature on the server, replacing those that were there. The local
    // file is just what gets signed; the published package is built once more from the same
    // payroll and has the same bytes. False comes back at the first step that fails.
    const auto publish = [&](const QByteArray &payroll) {
        const QString file = work.filePath(QStringLiteral("signed.bin"));
        if (!WriteFile(file, Package(payroll)))
            return false;
        const auto signature = Signature::SignFile(file, publisher.Secret, nullptr);
        return signature && server.addFile(PackagePath, Package(payroll)) &&
               server.addFile(PackagePath + QStringLiteral(".sig"), Signature::ToText(*signature));
    };
    ASSERT_TRUE(publish("signed payroll 1"));
    // Null, because publish has put the package in place already. StartServer also sets newPayroll
    // to the null array, so the payroll is assigned after it.
    StartServer(QByteArray());
    newPayroll = "signed payroll 1";
    const QStringList args{QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                           Seed(QString()), QStringLiteral("--json")};
    const QStringList check = args + QStringList{QStringLiteral("--check")};
    ASSERT_EQ(Run(args).exitStatus, 0);

    const RunResult current = Run(check);
    EXPECT_EQ(current.exitStatus, 0) << current.text().toStdString();
    // The reason shows that the answer came from checking the server's signature against the
    // package kept here, and not from size and time alone.
    EXPECT_TRUE(current.json.value(QStringLiteral("package_reason"))
                    .toString()
                    .contains(QStringLiteral("signature holds")));

    // The same size, another package: the signature tells them apart.
    ASSERT_TRUE(publish("signed payroll 2"));
    const RunResult other = Run(check);
    EXPECT_EQ(other.exitStatus, 100) << other.text().toStdString();
    EXPECT_EQ(other.json.value(QStringLiteral("package_state")).toString(),
              QStringLiteral("different"));
    // The signature files were fetched by the checks, but the package just once, by the update.
    EXPECT_EQ(PackageRetrievals(server), 1);

    // No signature on the server: an update could not install it either.
    ASSERT_TRUE(
        QFile::remove(server.root() + QLatin1Char('/') + PackagePath + QStringLiteral(".sig")));
    const RunResult unsigned_ = Run(check);
    EXPECT_EQ(unsigned_.exitStatus, 1) << unsigned_.text().toStdString();
    EXPECT_TRUE(unsigned_.json.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("Package signature missing")));
}

// --keep N: after each replace the N newest backups of each copy stay; what merely looks
// like a backup (a link, a directory) is left alone.
TEST_F(PayrollUpdateTest, KeepRemovesTheOlderBackupsOfEachCopy)
{
    const QString copy = Seed(QStringLiteral("a/PayrollSys.zip"));
    // Backups of earlier updates, the oldest first.
    const QStringList earlier{copy + QStringLiteral(".bak2020101_000"),
                              copy + QStringLiteral(".bak2021101_000"),
                              copy + QStringLiteral(".bak2022101_000")};
    for (const QString &backup : earlier)
        ASSERT_TRUE(WriteFile(backup, "earlier"));
    // A directory whose name looks like a backup older than the three files. If it were counted as
    // one, it would be among the first to go.
    ASSERT_TRUE(QDir().mkpath(copy + QStringLiteral(".bak2019101_000")));
#ifndef Q_OS_WIN
    const QString target = work.filePath(QStringLiteral("target"));
    ASSERT_TRUE(WriteFile(target, "not a backup"));
    ASSERT_TRUE(QFile::link(target, copy + QStringLiteral(".bak2018101_000")));
#endif
    StartServer("new payroll system");
    const QStringList args{QStringLiteral("--host"),  Host(),
                           QStringLiteral("--drive"), Seed(QString()),
                           QStringLiteral("--json"),  QStringLiteral("--keep"),
                           QStringLiteral("2")};

    // A dry run says what would go, and nothing does.
    const RunResult dry = Run(args + QStringList{QStringLiteral("--dry-run")});
    ASSERT_EQ(dry.exitStatus, 0) << dry.text().toStdString();
    // Three earlier backups and the one this update would make are four, and --keep 2 leaves two,
    // so two go. A dry run that forgot the backup still to be made would name only one.
    EXPECT_EQ(CopyAt(dry, QStringLiteral("a/PayrollSys.zip"))
                  .value(QStringLiteral("removed_backups"))
                  .toArray()
                  .size(),
              2);
    for (const QString &backup : earlier)
        EXPECT_TRUE(QFileInfo::exists(backup));

    const RunResult update = Run(args);
    ASSERT_EQ(update.exitStatus, 0) << update.text().toStdString();
    const QJsonObject a = CopyAt(update, QStringLiteral("a/PayrollSys.zip"));
    const QJsonArray removed = a.value(QStringLiteral("removed_backups")).toArray();
    ASSERT_EQ(removed.size(), 2);
    // The removed backups are listed from the newer to the older: first 2021, then 2020. The two
    // that stay are 2022 and the one just made.
    EXPECT_EQ(removed.at(0).toString(), Native(earlier.at(1)));
    EXPECT_EQ(removed.at(1).toString(), Native(earlier.at(0)));
    EXPECT_FALSE(QFileInfo::exists(earlier.at(0)));
    EXPECT_FALSE(QFileInfo::exists(earlier.at(1)));
    EXPECT_EQ(ReadFile(earlier.at(2)), "earlier");
    // Read through the path in the summary, which shows both that the new backup outlived the
    // removal and that the path leads to it.
    const QString made = a.value(QStringLiteral("backup")).toString();
    EXPECT_EQ(ReadFile(made), "old a");
    EXPECT_TRUE(QFileInfo(copy + QStringLiteral(".bak2019101_000")).isDir());
#ifndef Q_OS_WIN
    EXPECT_TRUE(QFileInfo(copy + QStringLiteral(".bak2018101_000")).isSymLink());
    EXPECT_EQ(ReadFile(target), "not a backup");
#endif
    // The other copy had one backup, the one just made: it stays.
    const QJsonObject b = CopyAt(update, QStringLiteral("deep/PayrollSys.zip"));
    // The field is left out when nothing was removed. It is not an empty array, so a reader of the
    // summary has to ask for it first.
    EXPECT_FALSE(b.contains(QStringLiteral("removed_backups")));
    EXPECT_EQ(QDir(Seed(QStringLiteral("b/deep")))
                  .entryList({QStringLiteral("PayrollSys.zip.bak*")}, QDir::Files)
                  .size(),
              1);

    // Keeping fewer than one would remove the backup just made: refused.
    const RunResult none =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--keep"), QStringLiteral("0")});
    // 64 is the status for a command line that cannot be used, as with ftpget's unusable HOST
    // further down. No drive is given, since the run is meant to end before any search.
    EXPECT_EQ(none.exitStatus, 64);
    EXPECT_TRUE(none.text().contains(QStringLiteral("--keep needs a number of backups")))
        << none.text().toStdString();
}

// --exclude: the directories named are not searched, however they are written; one that is
// no directory is named and leaves nothing out.
TEST_F(PayrollUpdateTest, ExcludedDirectoriesAreNotSearched)
{
    StartServer("new payroll system");
    // A dry run, so that each row finds the same seed. With real updates the second row would meet
    // copies already replaced.
    const QStringList base{QStringLiteral("--host"),  Host(),
                           QStringLiteral("--drive"), Seed(QString()),
                           QStringLiteral("--json"),  QStringLiteral("--dry-run")};
    // Rows differ in how the directory is written and in what is left to find. "c/../b/" is b by
    // another spelling. Leaving out both copies, or the drive itself, ends with 1 like a drive
    // that has none. A directory that does not exist is reported and the search finds everything.
    const struct
    {
        const char *name;
        QStringList excludes;
        int exitStatus;
        // Written as Outcomes builds its keys: the last two parts of the path, in sorted order.
        QStringList found;
        const char *line;
    } rows[] = {
        {"OneDirectory",
         {Seed(QStringLiteral("b"))},
         0,
         {QStringLiteral("a/PayrollSys.zip")},
         "Excluding "},
        {"WrittenAnotherWay",
         {Seed(QStringLiteral("c/../b/"))},
         0,
         {QStringLiteral("a/PayrollSys.zip")},
         "Excluding "},
        {"Two",
         {Seed(QStringLiteral("a")), Seed(QStringLiteral("b/deep"))},
         1,
         {},
         "No copy of PayrollSys.zip found"},
        {"NoSuchDirectory",
         {Seed(QStringLiteral("missing"))},
         0,
         {QStringLiteral("a/PayrollSys.zip"), QStringLiteral("deep/PayrollSys.zip")},
         "Not excluding "},
        {"TheDriveItself", {Seed(QString())}, 1, {}, "Not searching "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QStringList args = base;
        // The option is repeated, once for each directory, as it takes one value at a time.
        for (const QString &dir : row.excludes)
            args << QStringLiteral("--exclude") << dir;
        const RunResult run = Run(args);
        EXPECT_EQ(run.exitStatus, row.exitStatus) << run.text().toStdString();
        EXPECT_EQ(Outcomes(run).keys(), row.found) << run.text().toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.line))) << run.err.toStdString();
    }
}

#ifndef Q_OS_WIN
TEST_F(PayrollUpdateTest, ACopyHeldUnderALockIsLeftAlone)
{
    // The running payroll system holds its file with a record lock: the copy is named with
    // the process that holds it, and left as it is; the other copy is replaced.
    StartServer("new payroll system");
    const QString held = Seed(QStringLiteral("a/PayrollSys.zip"));
    // The test process itself is the holder, which is why the expected message names getpid(). The
    // object lives to the end of the test and keeps the lock during the run.
    const SystemHelpers::FileHeldLocked lock(held, true);
    ASSERT_EQ(lock.Error(), QString());
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--json")});
    EXPECT_EQ(run.exitStatus, 2) << run.text().toStdString();
    const QString inUse = QStringLiteral("in use by process %1").arg(getpid());
    // Without this flag a summary that lacks the held copy would pass, because none of the checks
    // inside the loop would run.
    bool named = false;
    for (const QJsonValue &each : run.copies()) {
        const QJsonObject copy = each.toObject();
        if (copy.value(QStringLiteral("path")).toString() == Native(held)) {
            named = true;
            EXPECT_EQ(copy.value(QStringLiteral("outcome")).toString(), QStringLiteral("in-use"));
            EXPECT_EQ(copy.value(QStringLiteral("error")).toString(), inUse);
        }
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Skipping %1: %2").arg(Native(held), inUse)));
    // Read only after the run: a process loses its record locks on a file as soon as it closes any
    // descriptor of that file, so reading the copy earlier would have released it.
    EXPECT_EQ(ReadFile(held), "old a");
    EXPECT_TRUE(QDir(Seed(QStringLiteral("a"))).entryList({QStringLiteral("*.bak*")}).isEmpty());
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("b/deep/PayrollSys.zip"))), newPayroll);
}

TEST_F(PayrollUpdateTest, ACopyKeepsItsOwnerGroupAndMode)
{
    // Root replaces the copy of the payroll system's own account, readable by its group only.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another account";
    StartServer("new payroll system");
    const QString copy = Seed(QStringLiteral("a/PayrollSys.zip"));
    const QByteArray name = QFile::encodeName(copy);
    // Given away together with a mode that differs from the usual one, so that a new file simply
    // created by root would be noticed by its owner, its group and its mode.
    ASSERT_EQ(chown(name.constData(), 65534, 65534), 0);
    ASSERT_EQ(chmod(name.constData(), 0640), 0);
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--json")});
    ASSERT_EQ(run.exitStatus, 0) << run.text().toStdString();
    EXPECT_EQ(ReadFile(copy), newPayroll);
    struct stat st;
    ASSERT_EQ(stat(name.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // st_mode also holds the file type. The mask 07777 leaves the permissions with the setuid,
    // setgid and sticky bits, so one of those added by mistake would show as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Interrupts that come in the middle of a large copy, made to come at one exact call of the
// copy by strace's signal injection (the second of its 4 MiB blocks).
TEST_F(PayrollUpdateTest, InterruptsDuringALargeCopyLeaveEveryCopyWhole)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_SKIP() << "strace is not installed";
    const struct
    {
        const char *name;
        // The payroll of 24 MiB takes six calls at 4 MiB each, so the second and the third fall
        // within one copy. "when=2" sends one signal and "when=2..3" sends one at each of the two
        // calls.
        const char *inject;
        int exitStatus;
        // Tells the rows apart: after one signal the copy in progress is finished, after two it is
        // given up. The copy that comes second keeps its old bytes in both.
        bool firstReplaced;
        QStringList lines;
    } rows[] = {
        // The session's terminal closing: the copy in progress ends, nothing after it.
        {"SIGHUP",
         "inject=copy_file_range:signal=SIGHUP:when=2",
         2,
         true,
         {QStringLiteral("Interrupted: stopping after the current copy")}},
        // A second SIGTERM gives the copy in progress up: the old copy stays.
        {"SIGTERM twice",
         "inject=copy_file_range:signal=SIGTERM:when=2..3",
         2,
         false,
         {QStringLiteral("Interrupted: stopping after the current copy"),
          QStringLiteral("Interrupted again: the current copy is given up, the installed file "
                         "stays as it was")}},
    };
    StartServer(Noise(24 * 1024 * 1024));
    // The leak check of a sanitizer build cannot run under a tracer.
    extraEnv.insert(QStringLiteral("ASAN_OPTIONS"),
                    QStringLiteral("detect_leaks=0:abort_on_error=1"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one seed, so the bytes and the backups of the row before are undone.
        // Otherwise a copy that is already new would be up to date and would not be written at
        // all.
        ASSERT_TRUE(WriteFile(Seed(QStringLiteral("a/PayrollSys.zip")), "old a"));
        ASSERT_TRUE(WriteFile(Seed(QStringLiteral("b/deep/PayrollSys.zip")), "old b"));
        for (const QString &dir : {QStringLiteral("a"), QStringLiteral("b/deep")})
            for (const QString &backup : QDir(Seed(dir)).entryList({QStringLiteral("*.bak*")}))
                QFile::remove(Seed(dir) + QLatin1Char('/') + backup);
        // Run puts this in front of the tool. -f follows its threads and children, and -qq with -o
        // /dev/null keeps strace's own lines out of the stderr that is checked. strace ends with
        // the status of the program it traced, so the exit status is still the tool's.
        runUnder = {QStringLiteral("strace"),
                    QStringLiteral("-f"),
                    QStringLiteral("-qq"),
                    QStringLiteral("-o"),
                    QStringLiteral("/dev/null"),
                    QStringLiteral("-e"),
                    QStringLiteral("trace=copy_file_range"),
                    QStringLiteral("-e"),
                    QString::fromLatin1(row.inject)};
        const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                                   Seed(QString()), QStringLiteral("--json")});
        EXPECT_EQ(run.exitStatus, row.exitStatus) << run.text().toStdString();
        for (const QString &line : row.lines)
            EXPECT_TRUE(run.err.contains(line)) << qPrintable(line);
        // Every copy holds one whole version, and nothing staged is left beside it.
        const QString first = run.copies().isEmpty()
                                  ? QString()
                                  : run.copies().first().toObject().value("path").toString();
        for (const QString &relative :
             {QStringLiteral("a/PayrollSys.zip"), QStringLiteral("b/deep/PayrollSys.zip")}) {
            const QString path = Seed(relative);
            const QByteArray bytes = ReadFile(path);
            // Which copy was handled first is taken from the summary and not assumed from the
            // directory names.
            const bool isFirst = Native(path) == first;
            if (isFirst && row.firstReplaced)
                EXPECT_EQ(bytes, newPayroll) << qPrintable(relative);
            else
                EXPECT_EQ(bytes, relative.startsWith(QLatin1Char('a')) ? "old a" : "old b")
                    << qPrintable(relative);
            // What is staged has a name that begins with a dot, so it is listed only with
            // QDir::Hidden.
            EXPECT_TRUE(
                QDir(QFileInfo(path).absolutePath())
                    .entryList({QStringLiteral(".PayrollSys.zip.*")}, QDir::Files | QDir::Hidden)
                    .isEmpty());
        }
    }
}
#endif

// What the search met on the drives: a directory named like the file is no copy, drives
// that overlap give each copy once, and a relative drive counts from where the tool started.
TEST_F(PayrollUpdateTest, EachCopyOnceFromDrivesAsGiven)
{
    StartServer("new payroll system");
    // Has the name of a copy but is a directory. The run must report it, leave it as it is, and
    // still count as a full success.
    ASSERT_TRUE(QDir().mkpath(Seed(QStringLiteral("c/PayrollSys.zip"))));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(TempDirVariable), Native(work.filePath(QStringLiteral("tmp"))));
    env.insert(QLatin1String(StateVariable), Native(work.filePath(QStringLiteral("state"))));
    process.setProcessEnvironment(env);
    // Run has no parameter for the working directory, so this test starts the process itself. The
    // relative drives "seed" and "./seed/" then count from here.
    process.setWorkingDirectory(work.path());
    process.start(SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY),
                  {QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                   QStringLiteral("seed"), QStringLiteral("--drive"),
                   Native(Seed(QStringLiteral("b"))), QStringLiteral("--drive"),
                   Native(QStringLiteral("./seed/")), QStringLiteral("--json")});
    ASSERT_TRUE(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(out).object();
    const QJsonArray copies = summary.value(QStringLiteral("copies")).toArray();
    // Two copies, although three drives were given and the one in b/deep can be reached through
    // each of them.
    ASSERT_EQ(copies.size(), 2) << out.toStdString();
    for (const QJsonValue &copy : copies)
        EXPECT_EQ(copy.toObject().value(QStringLiteral("outcome")).toString(),
                  QStringLiteral("replaced"));
    // "seed" and "./seed/" fall together, while seed/b stays a drive of its own even though it
    // lies inside the first.
    EXPECT_EQ(summary.value(QStringLiteral("drives")).toArray().size(), 2)
        << "the same drive twice is one";
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("b/deep/PayrollSys.zip"))), newPayroll);
    // A copy handled twice would have left a second backup beside it.
    EXPECT_EQ(QDir(Seed(QStringLiteral("b/deep")))
                  .entryList({QStringLiteral("PayrollSys.zip.bak*")}, QDir::Files)
                  .size(),
              1);
    EXPECT_TRUE(err.contains(QStringLiteral("Skipping %1: a directory, not an installed copy")
                                 .arg(Native(Seed(QStringLiteral("c/PayrollSys.zip"))))))
        << err.toStdString();
    EXPECT_TRUE(QFileInfo(Seed(QStringLiteral("c/PayrollSys.zip"))).isDir());
}

#ifndef Q_OS_WIN
// A copy the search cannot reach makes the outcome incomplete: every copy it found is
// updated, and the run exits 2 with the gap in "skipped". As root, a directory deeper than
// the system's path limit is such a gap.
TEST_F(PayrollUpdateTest, APlaceTheSearchCannotReachMakesTheRunIncomplete)
{
    StartServer("new payroll system");
    QDir().mkpath(Seed(QStringLiteral("deep")));
    int fd =
        open(QFile::encodeName(Seed(QStringLiteral("deep"))).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(250, 'd');
    // Twenty names of 250 letters with their slashes are 20 * 251 = 5020 characters, more than the
    // 4096 that Linux takes in one path. No single path can name the bottom, so each level is made
    // and opened relative to the descriptor of the one above.
    for (int level = 0; level < 20; ++level) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent is closed before the new descriptor is checked, so a failed assertion leaves
        // none open.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    // A file with the name of a copy, at a depth the search does not reach. It must not be counted
    // among the copies, and the run must not pass for complete.
    const int copy = openat(fd, "PayrollSys.zip", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(copy, 0);
    close(copy);
    close(fd);
    // Its destructor runs on every way out of the test from here on, failed assertions included,
    // and before the fixture removes `work`. rm goes down such a tree step by step, where a call
    // with the whole path would be refused.
    const struct Cleanup
    {
        QString dir;
        ~Cleanup() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir}); }
    } cleanup{Seed(QStringLiteral("deep"))};

    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--json")});
    EXPECT_EQ(run.exitStatus, 2) << run.text().toStdString();
    // The two copies of the seed are found and updated in spite of the gap; the file at the bottom
    // of the deep tree is not listed.
    EXPECT_EQ(run.copies().size(), 2);
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), newPayroll);
    const QJsonArray skipped = run.json.value(QStringLiteral("skipped")).toArray();
    ASSERT_EQ(skipped.size(), 1) << run.out.toStdString();
    const QJsonObject gap = skipped.first().toObject();
    // Only the start is compared, because how far the search gets before the limit depends on the
    // length of the temporary directory's own path.
    EXPECT_TRUE(
        gap.value(QStringLiteral("path")).toString().startsWith(Seed(QStringLiteral("deep/ddd"))));
    EXPECT_EQ(gap.value(QStringLiteral("reason")).toString(), QStringLiteral("File name too long"));
    EXPECT_TRUE(
        run.err.contains(QStringLiteral("Search incomplete: 1 place could not be searched")))
        << run.err.toStdString();
}

// Run by an operator's own account, what that account may not enter is named and makes the
// outcome incomplete; a drive given in bytes that are no UTF-8 is searched as given.
TEST_F(PayrollUpdateTest, DirectoriesTheAccountCannotEnterAreListedAsSkipped)
{
    // The text says why no other account can be used here, and it is empty when one can.
    if (const std::string why = SystemHelpers::NoOtherAccount(); !why.empty())
        GTEST_SKIP() << why;
    StartServer("new payroll system");
    // The byte E9 alone is not valid UTF-8, so the name is kept as bytes and the tree is made with
    // system calls, not with Qt's string paths. The shell command below writes the same byte as
    // octal 351: 3 * 64 + 5 * 8 + 1 = 233 = 0xE9.
    const QByteArray drive = QFile::encodeName(work.filePath(QStringLiteral("drive"))) + "\xE9";
    ASSERT_EQ(mkdir(drive.constData(), 0755), 0);
    ASSERT_EQ(mkdir((drive + "/open").constData(), 0755), 0);
    // Mode 0700 and owned by the account of the test, so the other account can see the directory
    // but not enter it.
    ASSERT_EQ(mkdir((drive + "/closed").constData(), 0700), 0);
    for (const QByteArray &copy :
         {drive + "/open/PayrollSys.zip", drive + "/closed/PayrollSys.zip"}) {
        const int fd = open(copy.constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // The operator's own places: its working directory and its lock.
    const QString own = work.filePath(QStringLiteral("operator"));
    ASSERT_TRUE(QDir().mkdir(own));
    ASSERT_TRUE(SystemHelpers::GiveTo(own, SystemHelpers::OtherAccount));
    // QTemporaryDir makes its directory private to its owner. Without this the other account could
    // not even pass through it to the drive.
    ASSERT_EQ(chmod(QFile::encodeName(work.path()).constData(), 0755), 0);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(TempDirVariable), own);
    env.insert(QLatin1String(StateVariable), own + QStringLiteral("/state"));
    // Both runs' usual places belong to someone else here, so the lock is put where the other
    // account may create it.
    env.insert(QStringLiteral("PAYROLL_UPDATE_LOCK"), own + QStringLiteral("/update.lock"));
    process.setProcessEnvironment(env);
    // Has to be called before start, as the account is chosen for a process that is yet to be
    // made.
    SystemHelpers::StartAsAccount(process, SystemHelpers::OtherAccount);
    // The drive's bytes go through a shell, as an administrator's script passes them.
    process.start(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral(
             "exec \"$0\" --host \"$1\" --drive \"$2$(printf '\\351')\" --dry-run --json"),
         SystemHelpers::BuiltProgram(PAYROLL_UPDATE_BINARY), Host(),
         work.filePath(QStringLiteral("drive"))});
    ASSERT_TRUE(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 2) << err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(out).object();
    // The doubled backslash makes this the four characters \xE9. JSON is UTF-8 text and cannot
    // carry the lone byte, so the tool writes it out in this form, in the summary and in the log
    // alike.
    const QString shown = work.filePath(QStringLiteral("drive")) + QStringLiteral("\\xE9");
    const QJsonArray copies = summary.value(QStringLiteral("copies")).toArray();
    ASSERT_EQ(copies.size(), 1) << out.toStdString() << err.toStdString();
    EXPECT_EQ(copies.first().toObject().value(QStringLiteral("path")).toString(),
              shown + QStringLiteral("/open/PayrollSys.zip"));
    EXPECT_EQ(copies.first().toObject().value(QStringLiteral("outcome")).toString(),
              QStringLiteral("would-replace"));
    const QJsonArray skipped = summary.value(QStringLiteral("skipped")).toArray();
    ASSERT_EQ(skipped.size(), 1) << out.toStdString();
    EXPECT_EQ(skipped.first().toObject().value(QStringLiteral("path")).toString(),
              shown + QStringLiteral("/closed"));
    EXPECT_EQ(skipped.first().toObject().value(QStringLiteral("reason")).toString(),
              QStringLiteral("Permission denied"));
    EXPECT_TRUE(
        err.contains(QStringLiteral("Cannot search %1/closed: Permission denied").arg(shown)))
        << err.toStdString();
}
#endif

TEST_F(PayrollUpdateTest, NothingToUpdateIsNoSuccess)
{
    StartServer("new payroll system");
    // A drive without copies, and a drive that does not exist: exit 1, nothing touched.
    QDir(work.path()).mkpath(QStringLiteral("empty"));
    // The drive exists but has no copy in it. For whoever started the run that is a failure, since
    // nothing was updated.
    const RunResult none = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                                work.filePath(QStringLiteral("empty")), QStringLiteral("--json")});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_TRUE(none.json.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("No copy of PayrollSys.zip found")));
    // The missing drive stands before a good one that has copies. The copies there stay old all
    // the same: one drive that does not exist stops the whole run instead of being passed over.
    const RunResult missing =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
             work.filePath(QStringLiteral("no-such-drive")), QStringLiteral("--drive"),
             Seed(QString()), QStringLiteral("--json")});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_TRUE(missing.json.value(QStringLiteral("error"))
                    .toString()
                    .contains(QStringLiteral("no such directory")));
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");
}

TEST_F(PayrollUpdateTest, LogFileGetsEveryLineTimeStamped)
{
    StartServer("new payroll system");
    const QString logFile = work.filePath(QStringLiteral("update.log"));
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--log"), logFile});
    ASSERT_EQ(run.exitStatus, 0) << run.text().toStdString();
    // Carriage returns are removed so that the end-of-line anchor of the pattern holds on Windows
    // as well.
    const QStringList lines = QString::fromUtf8(ReadFile(logFile))
                                  .remove(QLatin1Char('\r'))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // ISO 8601 with the zone's offset, the severity, the process.
    const QRegularExpression stamped(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d "
                       "(info|notice|warning|error) payroll-update\\[%1\\]: ")
            .arg(run.pid));
    for (const QString &line : lines)
        EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
    // Without --json the log lines are on stdout, so the file has to hold just as many lines as
    // were printed there: none left out and none added.
    EXPECT_EQ(lines.size(), QString::fromUtf8(run.out).count(QLatin1Char('\n')));
    // The summary of the copies comes last: a line for a copy, then the line with the totals,
    // which the next checks look at.
    EXPECT_TRUE(lines.at(lines.size() - 2).contains(QStringLiteral("Copy ")));
    EXPECT_TRUE(lines.last().contains(QStringLiteral(" notice payroll-update[")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(": Done: 2 copies replaced, 0 up to date")))
        << lines.last().toStdString();
}

// Folders deep enough to put a copy, the run's working files and its log beyond the 260
// characters of a classic Windows path: the copy is updated and restored, the download and
// the extraction land there, and every line names the paths in their ordinary form.
TEST_F(PayrollUpdateTest, PathsBeyondTheClassicLimitAreUpdatedAndRestored)
{
    StartServer("new payroll system");
    QString deep;
    // Five levels of 60 letters with a slash each add 5 * 61 = 305 characters, more than 260 on
    // their own, while no single name comes near the usual limit of 255. The letters run from k to
    // o, one for each level.
    for (int level = 0; level < 5; ++level)
        deep += QLatin1Char('/') + QString(60, QChar(u'k' + level));
    const QString relative = QStringLiteral("long") + deep + QStringLiteral("/PayrollSys.zip");
    // A third copy beside the two of the seed, which is why the summary is expected to list three.
    ASSERT_TRUE(Put(Seed(relative), "old deep"));
    const QString state = work.filePath(QStringLiteral("state") + deep);
    const QString logFile =
        work.filePath(QStringLiteral("log") + deep + QStringLiteral("/run.log"));
    // The directory for the log is made here, while the one for the working files is left for the
    // tool to make.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(logFile).absolutePath()));
    // Guards the premise: if the path were shorter, the test would pass without having tried a
    // long one.
    ASSERT_GT(Seed(relative).size(), 300);

    const RunResult update =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"), Seed(QString()),
             QStringLiteral("--json"), QStringLiteral("--log"), logFile},
            QString(), state);
    ASSERT_EQ(update.exitStatus, 0) << update.text().toStdString();
    ASSERT_EQ(update.copies().size(), 3);
    const QJsonObject copy = [&] {
        for (const QJsonValue &value : update.copies())
            if (QDir::fromNativeSeparators(
                    value.toObject().value(QStringLiteral("path")).toString())
                    .endsWith(relative))
                return value.toObject();
        return QJsonObject();
    }();
    EXPECT_EQ(copy.value(QStringLiteral("outcome")).toString(), QStringLiteral("replaced"));
    EXPECT_EQ(ReadFile(Seed(relative)), newPayroll);
    const QStringList backups =
        QDir(QFileInfo(Seed(relative)).absolutePath())
            .entryList({QStringLiteral("PayrollSys.zip.bak*")}, QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(update.json.value(QStringLiteral("package"))
                    .toString()
                    .startsWith(QDir::toNativeSeparators(state)));
    EXPECT_TRUE(ReadFile(logFile).contains("Replacing "));

    const RunResult restore = Run({QStringLiteral("restore"), QStringLiteral("--drive"),
                                   Seed(QString()), QStringLiteral("--json")},
                                  QString(), state);
    ASSERT_EQ(restore.exitStatus, 0) << restore.text().toStdString();
    EXPECT_EQ(ReadFile(Seed(relative)), "old deep");
    // In the source this is the escaped form of the four characters \\?\, the prefix with which
    // Windows takes long paths. It may serve in system calls, but it must not get into the output
    // or the log file.
    for (const RunResult *run : {&update, &restore})
        EXPECT_FALSE(run->text().contains(QLatin1String("\\\\?\\"))) << run->text().toStdString();
    EXPECT_FALSE(ReadFile(logFile).contains("\\\\?\\"));
}

} // namespace

namespace {

#ifndef Q_OS_WIN
// A link at the log's name in a shared directory is refused as a usage error, in one line,
// before anything else happens: root's run never appends to the file it leads to.
TEST_F(PayrollUpdateTest, ALogLinkIsRefusedBeforeAnythingHappens)
{
    StartServer("new payroll system");
    const QString shared = work.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    // World-writable with the sticky bit, like /tmp: a place where another account may have
    // created the name before the run.
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString victim = work.filePath(QStringLiteral("root-only"));
    ASSERT_TRUE(Put(victim, "root's own file\n"));
    const QString log = shared + QStringLiteral("/update.log");
    ASSERT_TRUE(QFile::link(victim, log));
    SystemHelpers::GiveTo(log, SystemHelpers::OtherAccount);
    const RunResult run = Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                               Seed(QString()), QStringLiteral("--log"), log});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, QStringLiteral("payroll-update: cannot open the log file %1: it is a "
                                      "symbolic link\n")
                           .arg(log));
    // Not one step was logged on stdout, so the refusal came before the run began its work.
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(ReadFile(victim), "root's own file\n");
    EXPECT_EQ(ReadFile(Seed(QStringLiteral("a/PayrollSys.zip"))), "old a");
}
#endif

// What each stream gets of a whole run, as scripts and cron see it: the steps and the outcome
// on stdout, nothing on stderr when nothing went wrong; --verbose adds the FTP dialogue, -q
// leaves both streams empty.
TEST_F(PayrollUpdateTest, EachStreamGetsItsShareOfARun)
{
    StartServer("new payroll system");
    // A row gives the options, the texts stdout must have and the texts it must not. "Excluding "
    // with a line end right after it would be a line about exclusions although none were given.
    const struct
    {
        const char *name;
        QStringList options;
        std::vector<const char *> outHas;
        std::vector<const char *> outLacks;
    } rows[] = {
        {"default: the steps and the outcome",
         {},
         {"Connected 127.0.0.1", "zpayroll.exe downloaded", "Found ", "Replacing ",
          "Done: 2 copies replaced, 0 up to date\n"},
         {"Command ", "FTP < ", "Excluding \n"}},
        {"--verbose: the FTP dialogue too",
         {QStringLiteral("--verbose")},
         {"Command RETR zpayroll.exe", "FTP < 226", "Done: 2 copies replaced"},
         {}},
        {"-q: errors only", {QStringLiteral("-q")}, {}, {"Connected", "Done:"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The copies are made old again for every row. After the first row they would otherwise be
        // up to date, and the line "Done: 2 copies replaced, 0 up to date" would not come.
        ASSERT_TRUE(Put(Seed(QStringLiteral("a/PayrollSys.zip")), "old a"));
        ASSERT_TRUE(Put(Seed(QStringLiteral("b/deep/PayrollSys.zip")), "old b"));
        RunResult run = Run(QStringList{QStringLiteral("--host"), Host(), QStringLiteral("--drive"),
                                        Seed(QString())} +
                            row.options);
        // One of the expected texts ends in a line feed, so Windows line ends are changed first.
        // That is also why this result is not const.
        run.out.replace("\r\n", "\n");
        EXPECT_EQ(run.exitStatus, 0) << run.text().toStdString();
        EXPECT_EQ(run.err, QString()) << "nothing went wrong";
        for (const char *text : row.outHas)
            EXPECT_TRUE(run.out.contains(text)) << text << "\n" << run.out.toStdString();
        for (const char *text : row.outLacks)
            EXPECT_FALSE(run.out.contains(text)) << text << "\n" << run.out.toStdString();
        // A row that expects no text at all expects an empty stdout, which is stricter than the
        // few words it must lack.
        if (row.outHas.empty()) {
            EXPECT_EQ(run.out, QByteArray());
        }
    }

    // A failure: the steps on stdout, the failure on stderr too.
    const RunResult failed =
        Run({QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(server.port()),
             QStringLiteral("--drive"), work.filePath(QStringLiteral("c")),
             QStringLiteral("--retry-for"), QStringLiteral("0")});
    // The drive is "c" directly below the work directory, which does not exist: the seed's c is in
    // seed/. The run therefore ends over its drive and not over a failed download.
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_TRUE(failed.err.startsWith(QStringLiteral("Drive "))) << failed.err.toStdString();
}

#ifndef Q_OS_WIN
// On a terminal the download shows its rate and the time left, and the search the copies
// found so far: the run is on a pseudo-terminal, against a server that keeps the rate low
// enough for a few redraws.
TEST_F(PayrollUpdateTest, ATerminalShowsRateTimeLeftAndCopiesFound)
{
    // In vsftpd the setting counts bytes a second, so 400000 bytes of payroll at 200000 last about
    // two seconds, time enough for the progress line to be redrawn.
    server.addConfig({QStringLiteral("anon_max_rate=200000")});
    StartServer(Noise(400000));
    // The script starts the tool on a pseudo-terminal and passes on what it prints. With -c the
    // tool's path is sys.argv[1] and its arguments follow. On Linux reading fails with an OSError
    // once the tool's side is closed, so that ends the loop like an empty read. The tool's exit
    // status is handed on, so the check on it still means the tool.
    runUnder = {QStringLiteral("python3"), QStringLiteral("-c"), QStringLiteral(R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b''
while True:
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    out += data
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
sys.exit(os.waitstatus_to_exitcode(status))
)")};
    const RunResult run =
        Run({QStringLiteral("--host"), Host(), QStringLiteral("--drive"), Seed(QString())});
    ASSERT_EQ(run.exitStatus, 0) << run.text().toStdString();
    const QString shown = QString::fromUtf8(run.out);
    // "[#####.....]  40%  160 of 400 kbytes  199 kB/s  0:02 left", redrawn in place.
    const QRegularExpression progress(QStringLiteral(
        "\r\\[[#.]{30}\\] +\\d+%  \\d+ of \\d+ kbytes  \\d+ kB/s  \\d+:\\d\\d left\x1b\\[K"));
    // A progress line begins with a carriage return, which goes back to the start of the line, and
    // ends with ESC [ K, which clears what a longer line before it left. The bar between the
    // brackets is 30 characters wide.
    EXPECT_TRUE(progress.match(shown).hasMatch()) << run.out.toStdString();
    // The count is of copies found so far, so the drawing that is seen may say 1 or 2, with "copy"
    // or "copies" to match.
    EXPECT_TRUE(shown.contains(QRegularExpression(
        QStringLiteral("\rSearching: \\d+ directories, [12] cop(y|ies) found\x1b\\[K"))))
        << run.out.toStdString();
    // Each line once: stdout and stderr are the same terminal.
    EXPECT_EQ(shown.count(QStringLiteral("Done: 2 copies replaced")), 1);
}
#endif

// ftpget with "-" writes the file to stdout and its lines to stderr; the null device takes
// the download and keeps nothing.
TEST_F(PayrollUpdateTest, FtpgetWritesToStdoutOrToTheNullDevice)
{
    StartServer(Noise(70000));
    const QByteArray expected = Package(newPayroll);
    const QString nullDevice =
#ifdef Q_OS_WIN
        QStringLiteral("NUL");
#else
        QStringLiteral("/dev/null");
#endif
    for (const QString &local : {QStringLiteral("-"), nullDevice}) {
        SCOPED_TRACE(local.toStdString());
        // The length of the argument only serves to give each pass its own directory: "-" makes
        // ftpget-1, "/dev/null" makes ftpget-9 and "NUL" makes ftpget-3.
        const QString cwd =
            work.filePath(QStringLiteral("ftpget-") + QString::number(local.size()));
        ASSERT_TRUE(QDir().mkpath(cwd));
        QProcess ftpget;
        ftpget.setWorkingDirectory(cwd);
        ftpget.start(
            SystemHelpers::BuiltProgram(FTPGET_BINARY),
            {Host(), QFileInfo(PackagePath).path(), QFileInfo(PackagePath).fileName(), local});
        ASSERT_TRUE(ftpget.waitForFinished(60000));
        EXPECT_EQ(ftpget.exitCode(), 0);
        const QByteArray out = ftpget.readAllStandardOutput();
        const QByteArray err = ftpget.readAllStandardError();
        // With "-" the file itself is on stdout, so a single log line there would spoil it; the
        // whole stream is compared and the log is looked for on stderr. With the null device
        // stdout is free, and the log is there.
        if (local == QLatin1String("-")) {
            EXPECT_TRUE(out == expected) << out.size() << " bytes of " << expected.size();
            EXPECT_TRUE(err.contains("Connected 127.0.0.1")) << err.toStdString();
        } else {
            EXPECT_EQ(err, QByteArray());
            EXPECT_TRUE(out.contains("Connected 127.0.0.1")) << out.toStdString();
        }
        // A file called "-" or "NUL", or a partial one kept beside it, would turn up in the
        // working directory.
        EXPECT_TRUE(QDir(cwd).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            << "nothing left where it ran";
    }
#ifndef Q_OS_WIN
    // A tool that removed its target or moved a finished file onto it would, run as root, leave a
    // regular file or nothing at this name.
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the null device is still one";
#endif
}

// An older file lies at the local path before each case, so the end state shows how far the run
// got: it is still there when the command line was refused, and gone without a replacement when
// the download had begun and failed.
TEST(FtpgetTest, ADownloadThatDoesNotCountLeavesNoFile)
{
    const struct
    {
        const char *name;
        QStringList hostArgs; ///< "@" stands for the fake server's host:port
        // Prepares the fake server before the program starts. An empty function leaves it without
        // files, which is what makes it refuse missing.bin.
        std::function<void(FakeFtpServer &)> setUp;
        const char *error;
        bool oldFileStays; ///< the run failed before it touched the local path
        // The default stands for a failed download. Only the case with an unusable HOST gives a
        // value of its own, 64.
        int exitStatus = 1;
    } cases[] = {
        {"a file the server refuses",
         {QStringLiteral("@")},
         [](FakeFtpServer &) {},
         "ftpget: Download failed: 127.0.0.1 refused missing.bin: 550",
         false},
        {"a transfer cut short",
         {QStringLiteral("@")},
         [](FakeFtpServer &server) {
             server.addFile(QStringLiteral("missing.bin"), QByteArray(100000, 'c'));
             // The failure comes after 30000 of the 100000 bytes, so part of the file has arrived
             // by then, and that part must not stay at the local path.
             server.transfer().failAfter = 30000;
         },
         "ftpget: Download failed: 127.0.0.1 refused missing.bin: 426",
         false},
        // A HOST it cannot use is a bad value on the command line.
        {"a server setting it cannot use",
         {QStringLiteral("ftps://@")},
         [](FakeFtpServer &) {},
         "ftpget: implicit TLS (ftps://) is not offered",
         true,
         64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer server;
        c.setUp(server);
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        const QString local = work.filePath(QStringLiteral("package.bin"));
        ASSERT_TRUE(WriteFile(local, "an older file"));
        QStringList args;
        for (const QString &arg : c.hostArgs)
            args << QString(arg).replace(QLatin1Char('@'),
                                         QStringLiteral("127.0.0.1:%1").arg(server.port()));
        args << QStringLiteral("/") << QStringLiteral("missing.bin") << local;
        QProcess process;
        process.start(SystemHelpers::BuiltProgram(FTPGET_BINARY), args);
        // The fake server answers from this thread's event loop.
        ASSERT_TRUE(WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 30));
        EXPECT_EQ(process.exitCode(), c.exitStatus);
        const QString error = QString::fromUtf8(process.readAllStandardError()).trimmed();
        EXPECT_TRUE(error.startsWith(QLatin1String(c.error))) << error.toStdString();
        if (c.oldFileStays)
            EXPECT_EQ(ReadFile(local), "an older file");
        else
            EXPECT_FALSE(QFile::exists(local)) << ReadFile(local).size() << " bytes left";
    }
}

// A directory the server refuses ends the download: the file of that name in the login
// directory is never fetched in its place.
TEST(FtpgetTest, ARefusedDirectoryEndsTheDownload)
{
    VsftpdServer server;
    ASSERT_TRUE(server.addFile(QStringLiteral("zpayroll.exe"), "from the login directory"));
    VSFTPD_START_OR_SKIP(server);
    QTemporaryDir work;
    const QString local = work.filePath(QStringLiteral("got.bin"));
    QProcess process;
    process.start(SystemHelpers::BuiltProgram(FTPGET_BINARY),
                  {QStringLiteral("127.0.0.1:%1").arg(server.port()),
                   QStringLiteral("/Pub/missing/"), QStringLiteral("zpayroll.exe"), local});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()).trimmed(),
              QStringLiteral("ftpget: Download failed: 127.0.0.1 refused the directory "
                             "/Pub/missing/: 550 Failed to change directory."));
    EXPECT_FALSE(QFile::exists(local));
}

// An interrupt in the middle of the transfer leaves no file at LOCALPATH; with --continue the
// part received stays as LOCALPATH.partial for the next run, and nothing at LOCALPATH.
TEST(FtpgetTest, AnInterruptLeavesNoFileAtTheLocalPath)
{
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--continue" : "plain");
        ScriptedServerProcess server;
        // The transfer stops after 100000 bytes and waits there for the interrupt.
        ASSERT_TRUE(server.start(QStringLiteral("complete"),
                                 {QStringLiteral("--size"), QStringLiteral("300000"),
                                  QStringLiteral("--chunk"), QStringLiteral("10000"),
                                  QStringLiteral("--stall-at"), QStringLiteral("100000"),
                                  QStringLiteral("--stall-ms"), QStringLiteral("120000")}))
            << server.errorString().toStdString();
        QTemporaryDir work;
        const QString local = work.filePath(QStringLiteral("got.bin"));
        const QString partial = local + QStringLiteral(".partial");
        QProcess process;
        SystemHelpers::PrepareInterrupt(process);
        // The server's stall and the tool's timeout are both 120 seconds, longer than the waits of
        // 60 and 30 seconds below. What ends the run in time can therefore only be the interrupt.
        QStringList args{QStringLiteral("--timeout"),
                         QStringLiteral("120"),
                         QString::fromLatin1(server.hostAndPort()),
                         QStringLiteral("/"),
                         QStringLiteral("zpayroll.exe"),
                         local};
        if (keep)
            args.prepend(QStringLiteral("--continue"));
        process.start(SystemHelpers::BuiltProgram(FTPGET_BINARY), args);
        // With --continue the bytes go to the .partial file, without it straight to the local
        // path. Bytes in that file show that the transfer is under way, so the interrupt comes in
        // the middle of it.
        const QString written = keep ? partial : local;
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo(written).size() > 0; }, 60))
            << "the transfer never reached the stall";
#ifdef Q_OS_WIN
        const QString notSent = SystemHelpers::Interrupt(process);
        if (!notSent.isEmpty() && SystemHelpers::UnderWine()) {
            process.kill();
            process.waitForFinished(10000);
            GTEST_SKIP() << "Wine delivers no console event that another process sends: "
                         << notSent.toStdString();
        }
        ASSERT_TRUE(notSent.isEmpty()) << notSent.toStdString();
#else
        ASSERT_EQ(::kill(pid_t(process.processId()), SIGINT), 0);
#endif
        ASSERT_TRUE(process.waitForFinished(30000)) << "the interrupt did not end ftpget";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
        const QString error = QString::fromUtf8(process.readAllStandardError()).trimmed();
        EXPECT_TRUE(error.startsWith(QStringLiteral("ftpget: interrupted"))) << error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(local));
        // The partial file exists in just one of the two modes: it is kept when it can be
        // continued, and a plain run must not leave one.
        EXPECT_EQ(QFileInfo::exists(partial), keep);
        if (keep) {
            // How much was kept depends on when the interrupt came, so the length is taken from
            // the file and its bytes are compared with that much of the payload's beginning.
            EXPECT_EQ(ReadFile(partial), ScriptedPayload(300000).left(QFileInfo(partial).size()));
        }
    }
}

#ifndef Q_OS_WIN
// A partial download that has another name (a hard link to someone's file) is never continued:
// the other name keeps its bytes, and the download starts afresh.
TEST(FtpgetTest, APartialDownloadWithAnotherNameIsNotContinued)
{
    ScriptedServerProcess server;
    ASSERT_TRUE(server.start(QStringLiteral("complete"),
                             {QStringLiteral("--size"), QStringLiteral("50000")}))
        << server.errorString().toStdString();
    QTemporaryDir work;
    const QString local = work.filePath(QStringLiteral("got.bin"));
    const QString other = work.filePath(QStringLiteral("other-name"));
    ASSERT_TRUE(Put(other, QByteArray(1000, 'x')));
    // Two names for one and the same file: writing through the .partial name would change the
    // bytes under the other one.
    ASSERT_TRUE(SystemHelpers::HardLink(other, local + QStringLiteral(".partial")));
    // The note names the 50000 bytes that the server's file has, and the partial file holds fewer,
    // so the size gives no reason against resuming.
    ASSERT_TRUE(
        Put(local + QStringLiteral(".partial.info"), "size 50000\nmodified 20250101120000\n"));
    QProcess process;
    process.start(SystemHelpers::BuiltProgram(FTPGET_BINARY),
                  {QStringLiteral("--continue"), QString::fromLatin1(server.hostAndPort()),
                   QStringLiteral("/"), QStringLiteral("zpayroll.exe"), local});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QByteArray out = process.readAllStandardOutput();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // Three things together show a fresh start: no resuming in the log, the other name's 1000
    // bytes as they were, and a complete file from the first byte on.
    EXPECT_FALSE(out.contains("Resuming at")) << out.toStdString();
    EXPECT_EQ(ReadFile(other), QByteArray(1000, 'x'));
    EXPECT_TRUE(ReadFile(local) == ScriptedPayload(50000));
}
#endif

TEST(FtpgetTest, TakesIpv6LiteralsAsTheWindowDoes)
{
    // A port nobody listens on, on the IPv6 loopback: the refusal proves the literal was
    // taken as an IPv6 address, with or without brackets and port.
    QTcpServer probe;
    // Serves two ends: it finds a port that will refuse connections once the probe is closed, and
    // it shows whether this machine has an IPv6 loopback at all.
    if (!probe.listen(QHostAddress::LocalHostIPv6))
        GTEST_SKIP() << "no IPv6 loopback here";
    const quint16 port = probe.serverPort();
    probe.close();
    const QString expected =
        QStringLiteral("ftpget: Download failed: ::1 refused the connection on port %1").arg(port);
    // The bare address cannot carry a port, since its own colons would make that ambiguous; it
    // comes with --port. Inside brackets the address ends clearly, so a port may follow or be
    // given by the option.
    const QStringList forms[] = {
        {QStringLiteral("--port"), QString::number(port), QStringLiteral("::1")},
        {QStringLiteral("--port"), QString::number(port), QStringLiteral("[::1]")},
        {QStringLiteral("[::1]:%1").arg(port)},
    };
    for (const QStringList &form : forms) {
        SCOPED_TRACE(form.join(QLatin1Char(' ')).toStdString());
        QProcess process;
        process.start(SystemHelpers::BuiltProgram(FTPGET_BINARY),
                      form + QStringList{QStringLiteral("/"), QStringLiteral("f"),
                                         QDir::temp().filePath(QStringLiteral("ftpget-v6.out"))});
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 1);
        // One expected text for all three forms: the message names the address without brackets
        // and the port in the same way, however they were written.
        EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()).trimmed(), expected);
    }
}

} // namespace

namespace {

// Two runs with the same local path against two servers. Of 3 MiB the first brings 2 MiB = 2097152
// bytes, although its control connection is already gone at 1 MiB. The second has to ask for the
// rest from that offset and end with the whole file.
TEST(FtpgetResumeTest, AControlConnectionLostInTheTransferIsContinuedNextTime)
{
    // The control connection is reset at 1 MiB; the data connection brings 2 MiB and ends.
    constexpr qint64 size = 3 * 1024 * 1024;
    constexpr qint64 cut = 2 * 1024 * 1024;
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString local = work.filePath(QStringLiteral("zpayroll.exe"));
    // Runs ftpget --continue to its end and gives its exit code, or -1 after killing one that
    // hangs; in that case the two texts keep what they held before. The local path is the same in
    // every call, so a later run finds what an earlier one kept.
    const auto ftpget = [&](const ScriptedServerProcess &server, QString *out, QString *err) {
        QProcess process;
        process.start(SystemHelpers::BuiltProgram(FTPGET_BINARY),
                      {QStringLiteral("--continue"), QStringLiteral("--port"),
                       QString::number(server.port()), server.host(), QStringLiteral("/pub"),
                       QStringLiteral("zpayroll.exe"), local});
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        *out = QString::fromUtf8(process.readAllStandardOutput());
        *err = QString::fromUtf8(process.readAllStandardError());
        return process.exitCode();
    };

    QString out, err;
    {
        // The block ends this server before the next one starts. The second run thus talks to
        // another process, and what connects the two runs is the partial file on disk.
        ScriptedServerProcess cutting;
        ASSERT_TRUE(cutting.start(QStringLiteral("reset-in-transfer"),
                                  {QStringLiteral("--size"), QString::number(size),
                                   QStringLiteral("--reset-at"), QString::number(1024 * 1024),
                                   QStringLiteral("--fail-at"), QString::number(cut),
                                   QStringLiteral("--chunk"), QStringLiteral("65536"),
                                   QStringLiteral("--pause"), QStringLiteral("2")}))
            << cutting.errorString().toStdString();
        EXPECT_EQ(ftpget(cutting, &out, &err), 1) << out.toStdString() << err.toStdString();
    }
    // The line names the control connection, not the data's end.
    EXPECT_TRUE(err.contains(QStringLiteral("the control connection to 127.0.0.1 was lost during "
                                            "the transfer of zpayroll.exe")))
        << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("! Control connection lost during the transfer")))
        << out.toStdString();
    // Every byte the data connection brought is kept for the next run.
    EXPECT_EQ(QFileInfo(local + QStringLiteral(".partial")).size(), cut);

    ScriptedServerProcess whole;
    ASSERT_TRUE(
        whole.start(QStringLiteral("complete"), {QStringLiteral("--size"), QString::number(size)}))
        << whole.errorString().toStdString();
    EXPECT_EQ(ftpget(whole, &out, &err), 0) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Resuming at %1 of %2 bytes").arg(cut).arg(size)))
        << out.toStdString();
    // The server's own record of the command, which shows that the rest was really asked for from
    // the offset, and not that the whole file was fetched and its first part dropped.
    EXPECT_TRUE(whole.report().commands.contains(QStringLiteral("REST %1").arg(cut)));
    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == ScriptedPayload(size)) << "the continued file differs";
}

} // namespace
