/*
 * Runs the built payroll-sign as a separate process and checks its keygen, sign and verify
 * commands by exit status, by output and by the files they leave. Each test works in a temporary
 * directory of the fixture: Keygen makes a key pair there, Sign writes FILE.sig beside a file, and
 * Verify reads the file and that signature back with a public key. The steps depend on each other
 * in this order. The failure tests first bring about a good state, or one with a single thing
 * wrong, so that a refusal has one cause. Status 1 stands for an operation that failed and 64 for
 * a wrong command line.
 */
#include "NoiseBytes.h"
#include "SystemHelpers.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace {

// `out` stays in bytes because it is compared with the bytes of key files; `err` is decoded for
// searching and for failure messages.
struct RunResult
{
    int exitStatus = -1; ///< -1 when the tool crashed or did not end
    QByteArray out;
    QString err;
};

// A file that cannot be opened gives the same empty result as an empty file, so tests that need
// the difference ask QFile::exists.
QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// flush() is part of the result because write() may only fill a buffer; an error such as a full
// disk would otherwise pass unseen when the file closes.
bool Write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

/// The bytes in `text` when it is one line of canonical base64 ended by a newline.
std::optional<QByteArray> OneBase64Line(const QByteArray &text)
{
    // Exactly one newline, and at the end. "QQ==\n" is accepted; without the newline, or with a
    // second line, it is not. A line end of "\r\n" leaves a "\r" that is no base64 and fails
    // below.
    if (!text.endsWith('\n') || text.count('\n') != 1)
        return std::nullopt;
    const QByteArray line = text.chopped(1);
    const auto decoded =
        QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again rejects a spelling that is not the canonical one: "QR==" stands for
    // the same byte as "QQ==" but differs from what toBase64 gives. A lone newline passes with no
    // bytes at all, which is why callers also check the size.
    if (!decoded || decoded.decoded.toBase64() != line)
        return std::nullopt;
    return decoded.decoded;
}

/// payroll-sign run as a publisher runs it, in a directory of its own.
class PayrollSignTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_TRUE(work.isValid()) << qPrintable(work.errorString()); }

    QString Path(const QString &name) const { return work.filePath(name); }

    // Runs the tool to its end and collects both streams. After a timeout it records a failure and
    // returns the default result, whose -1 matches no expected status.
    RunResult Run(const QStringList &args)
    {
        QProcess process;
        // Relative names on the command line are resolved here, so whatever the tool writes for
        // them lands where the tests look and is deleted with the directory.
        process.setWorkingDirectory(work.path());
        process.start(SystemHelpers::BuiltProgram(PAYROLL_SIGN_BINARY), args);
        RunResult result;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "payroll-sign did not end";
            return result;
        }
        result.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    /// Makes the key pair NAME.pub / NAME.key in the work directory.
    void Keygen(const QString &name)
    {
        // The assertion leaves only this helper: the test is marked as failed but goes on after
        // the call.
        const RunResult run = Run({QStringLiteral("keygen"), Path(name)});
        ASSERT_EQ(run.exitStatus, 0) << qPrintable(run.err);
    }

    /// Signs the file `name` with the key pair `key`; the exit status.
    int Sign(const QString &key, const QString &name)
    {
        // Only the status comes back. The signature itself is left in NAME.sig, where the tests
        // read it.
        const RunResult run =
            Run({QStringLiteral("sign"), Path(key + QStringLiteral(".key")), Path(name)});
        return run.exitStatus;
    }

    /// Checks the signature of the file `name` with the public key file `publicKey`.
    RunResult Verify(const QString &publicKey, const QString &name)
    {
        // The signature is not named on the command line; the tool finds it as NAME.sig, so a test
        // changes the outcome by changing that file.
        return Run({QStringLiteral("verify"), Path(publicKey), Path(name)});
    }

    // A new directory for each test, since the framework builds a fixture object per test; it is
    // removed with all its files afterwards.
    QTemporaryDir work;
};

TEST_F(PayrollSignTest, KeygenWritesAPrivateSecretKeyAndPrintsThePublicOne)
{
    const RunResult run = Run({QStringLiteral("keygen"), Path(QStringLiteral("release"))});
    ASSERT_EQ(run.exitStatus, 0) << qPrintable(run.err);
    const QString secretPath = Path(QStringLiteral("release.key"));
    const QString publicPath = Path(QStringLiteral("release.pub"));
    ASSERT_TRUE(QFile::exists(secretPath));
    ASSERT_TRUE(QFile::exists(publicPath));

    const QByteArray publicText = ReadAll(publicPath);
    const auto publicKey = OneBase64Line(publicText);
    ASSERT_TRUE(publicKey) << publicText.constData();
    // 32 bytes make 44 base64 characters, and the 64 of the secret key make 88, so neither half
    // can be taken for the other by its length.
    EXPECT_EQ(publicKey->size(), 32);
    const auto secretKey = OneBase64Line(ReadAll(secretPath));
    ASSERT_TRUE(secretKey);
    EXPECT_EQ(secretKey->size(), 64);

    // The key printed is the one written, as the last word of the output.
    const QList<QByteArray> words = run.out.simplified().split(' ');
    // simplified() turns line ends and runs of blanks into single spaces, so splitting at the
    // space gives the words of the whole output.
    EXPECT_EQ(words.last(), publicText.trimmed()) << run.out.constData();
    // The secret key is trimmed first: with its newline it would be missed when printed in the
    // middle of a line.
    EXPECT_FALSE(run.out.contains(ReadAll(secretPath).trimmed()));

    // Another name gives another pair.
    Keygen(QStringLiteral("other"));
    EXPECT_NE(ReadAll(Path(QStringLiteral("other.pub"))), publicText);
}

TEST_F(PayrollSignTest, KeygenKeepsTheSecretKeyToItsOwner)
{
    if (SystemHelpers::UnderWine())
        GTEST_SKIP() << "Wine keeps no access list on a file: it stores none that it is given";
    Keygen(QStringLiteral("release"));
    const QString secretPath = Path(QStringLiteral("release.key"));
    // Its owner alone may open the secret key (on Windows, whatever its folder allows); the
    // public half is for everybody.
    EXPECT_EQ(SystemHelpers::OthersWhoMayOpen(secretPath).toStdString(), std::string());
    // The counterpart of the check above: it shows that the helper does report others where they
    // have access, so the empty answer for the secret key means something.
    EXPECT_NE(SystemHelpers::OthersWhoMayOpen(Path(QStringLiteral("release.pub"))).toStdString(),
              std::string());
#ifndef Q_OS_WIN
    // Readable and writable by its owner; on Unix the "user" flags repeat the owner's.
    const QFile::Permissions userFlags = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    // With the repeated flags masked out, exactly mode 0600 is left. Any right for the group or
    // others, or an execute bit, makes the comparison fail.
    EXPECT_EQ(QFile::permissions(secretPath) & ~userFlags,
              QFile::Permissions(QFile::ReadOwner | QFile::WriteOwner));
#endif
}

TEST_F(PayrollSignTest, KeygenNeverOverwritesAKey)
{
    const struct
    {
        const char *name;
        QStringList present; ///< files of the pair there before the second keygen
    } cases[] = {
        {"both halves", {QStringLiteral("k.key"), QStringLiteral("k.pub")}},
        {"secret half only", {QStringLiteral("k.key")}},
        {"public half only", {QStringLiteral("k.pub")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left files of this name, and keygen would refuse to make the starting
        // pair over them.
        for (const QString &file : {QStringLiteral("k.key"), QStringLiteral("k.pub")})
            QFile::remove(Path(file));
        // A whole pair is made and the unwanted half removed, so the half that stays is a real key
        // and not a made-up file.
        Keygen(QStringLiteral("k"));
        for (const QString &file : {QStringLiteral("k.key"), QStringLiteral("k.pub")})
            if (!c.present.contains(file)) {
                ASSERT_TRUE(QFile::remove(Path(file)));
            }
        QMap<QString, QByteArray> before;
        for (const QString &file : c.present)
            before[file] = ReadAll(Path(file));
        // Used only in the cases that keep the secret key; a refused keygen must not loosen or
        // change its mode either.
        const QFile::Permissions secretMode = QFile::permissions(Path(QStringLiteral("k.key")));

        const RunResult run = Run({QStringLiteral("keygen"), Path(QStringLiteral("k"))});
        EXPECT_EQ(run.exitStatus, 1) << qPrintable(run.err);
        EXPECT_FALSE(run.err.isEmpty());
        for (const QString &file : {QStringLiteral("k.key"), QStringLiteral("k.pub")}) {
            SCOPED_TRACE(qPrintable(file));
            // What was there keeps its bytes, and what was missing stays missing. A new half
            // beside an old one would be a pair that does not match.
            if (c.present.contains(file)) {
                EXPECT_EQ(ReadAll(Path(file)), before[file]);
            } else {
                EXPECT_FALSE(QFile::exists(Path(file)));
            }
        }
        if (c.present.contains(QStringLiteral("k.key"))) {
            EXPECT_EQ(QFile::permissions(Path(QStringLiteral("k.key"))), secretMode);
        }
    }
}

TEST_F(PayrollSignTest, SignedFileVerifies)
{
    const struct
    {
        const char *name;
        QByteArray content;
        // Null and empty differ here: a null value writes no file at all.
        QByteArray oldSignature; ///< held by FILE.sig before signing; null for none
    } cases[] = {
        {"empty file", QByteArray(), QByteArray()},
        {"small file", QByteArrayLiteral("PayrollSys 7.4"), QByteArray()},
        {"file of several blocks", Noise(3 * 64 * 1024 + 77), QByteArray()},
        {"over a longer, stale signature", QByteArrayLiteral("PayrollSys 7.5"),
         QByteArray(300, 'A') + '\n'},
    };
    Keygen(QStringLiteral("release"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = Path(QStringLiteral("package.zip"));
        const QString sigFile = file + QStringLiteral(".sig");
        ASSERT_TRUE(Write(file, c.content));
        // Removes the signature of the case before, so that one found after signing was made by
        // this case.
        QFile::remove(sigFile);
        // The stale file has 301 bytes, while a new signature takes 88 characters and a newline.
        // Were it written over the old bytes without cutting the file, the rest would remain and
        // the one-line check below would fail.
        if (!c.oldSignature.isNull()) {
            ASSERT_TRUE(Write(sigFile, c.oldSignature));
        }

        ASSERT_EQ(Sign(QStringLiteral("release"), QStringLiteral("package.zip")), 0);
        const auto signature = OneBase64Line(ReadAll(sigFile));
        ASSERT_TRUE(signature) << ReadAll(sigFile).constData();
        EXPECT_EQ(signature->size(), 64);
        // Signing must leave the file itself as it was.
        EXPECT_EQ(ReadAll(file), c.content);

        const RunResult run = Verify(QStringLiteral("release.pub"), QStringLiteral("package.zip"));
        EXPECT_EQ(run.exitStatus, 0) << qPrintable(run.err);
    }
}

TEST_F(PayrollSignTest, VerifyFailsUnlessFileSignatureAndKeyAllMatch)
{
    Keygen(QStringLiteral("release"));
    Keygen(QStringLiteral("stranger"));
    const QString file = Path(QStringLiteral("package.zip"));
    const QString sigFile = file + QStringLiteral(".sig");
    const QByteArray content = Noise(100 * 1024 + 3);
    const QString other = Path(QStringLiteral("other.zip"));
    ASSERT_TRUE(Write(other, "another release"));
    // Signed with the same key as the package, so this signature is a genuine one that merely
    // belongs to other content.
    ASSERT_EQ(Sign(QStringLiteral("release"), QStringLiteral("other.zip")), 0);

    const struct
    {
        const char *name;
        QString publicKey;
        // Breaks one thing after a good signature has been made. The truncated case keeps 40
        // characters, which still decode, but to 30 bytes instead of 64.
        std::function<void()> change;
    } cases[] = {
        {"a byte of the file flipped", QStringLiteral("release.pub"),
         [&] {
             QByteArray changed = content;
             // Exclusive-or with 0x20 turns over one bit, so the byte is sure to differ whatever
             // value it had. A copy is changed, as the next case needs the original content.
             changed[1000] = static_cast<char>(changed[1000] ^ 0x20);
             ASSERT_TRUE(Write(file, changed));
         }},
        {"another key pair's public key", QStringLiteral("stranger.pub"), [] {}},
        {"the secret key given as the public one", QStringLiteral("release.key"), [] {}},
        {"signature missing", QStringLiteral("release.pub"),
         [&] { ASSERT_TRUE(QFile::remove(sigFile)); }},
        {"signature empty", QStringLiteral("release.pub"),
         [&] { ASSERT_TRUE(Write(sigFile, QByteArray())); }},
        {"signature truncated", QStringLiteral("release.pub"),
         [&] { ASSERT_TRUE(Write(sigFile, ReadAll(sigFile).left(40) + '\n')); }},
        {"signature of another file", QStringLiteral("release.pub"),
         [&] { ASSERT_TRUE(Write(sigFile, ReadAll(other + QStringLiteral(".sig")))); }},
        {"public key missing", QStringLiteral("nobody.pub"), [] {}},
        {"file missing", QStringLiteral("release.pub"), [&] { ASSERT_TRUE(QFile::remove(file)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts by restoring file and signature, which also brings back what an
        // earlier case deleted. The successful check before the change ties the later refusal to
        // that change alone.
        ASSERT_TRUE(Write(file, content));
        ASSERT_EQ(Sign(QStringLiteral("release"), QStringLiteral("package.zip")), 0);
        ASSERT_EQ(Verify(QStringLiteral("release.pub"), QStringLiteral("package.zip")).exitStatus,
                  0);
        c.change();
        const RunResult run = Verify(c.publicKey, QStringLiteral("package.zip"));
        EXPECT_EQ(run.exitStatus, 1) << run.out.constData();
        EXPECT_FALSE(run.err.isEmpty());
    }
}

TEST_F(PayrollSignTest, SignWithoutAUsableKeyOrFileWritesNoSignature)
{
    Keygen(QStringLiteral("release"));
    const struct
    {
        const char *name;
        // An empty value that is not null writes an empty key file; that is why the row for the
        // empty key uses QByteArray("") and the row for the missing file QByteArray().
        QByteArray keyText; ///< held by bad.key; null for no such file
        // The row with absent.zip has a good key, so the missing file is the only reason left to
        // refuse.
        QString file;
    } cases[] = {
        {"garbage key", QByteArrayLiteral("this is not a key\n"), QStringLiteral("package.zip")},
        {"binary garbage key", Noise(64), QStringLiteral("package.zip")},
        {"empty key", QByteArray(""), QStringLiteral("package.zip")},
        {"public key as the secret one", ReadAll(Path(QStringLiteral("release.pub"))),
         QStringLiteral("package.zip")},
        {"key file missing", QByteArray(), QStringLiteral("package.zip")},
        {"file missing", ReadAll(Path(QStringLiteral("release.key"))),
         QStringLiteral("absent.zip")},
    };
    ASSERT_TRUE(Write(Path(QStringLiteral("package.zip")), "PayrollSys 7.4"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString keyPath = Path(QStringLiteral("bad.key"));
        QFile::remove(keyPath);
        if (!c.keyText.isNull()) {
            ASSERT_TRUE(Write(keyPath, c.keyText));
        }
        // Calls Run and not Sign, because Sign drops stderr and the message is checked here.
        const RunResult run = Run({QStringLiteral("sign"), keyPath, Path(c.file)});
        EXPECT_EQ(run.exitStatus, 1) << run.out.constData();
        EXPECT_FALSE(run.err.isEmpty());
        // A failed signing may not leave even an empty or partial signature. No case here
        // succeeds, so none is left from an earlier one.
        EXPECT_FALSE(QFile::exists(Path(c.file + QStringLiteral(".sig"))));
    }
}

TEST_F(PayrollSignTest, WrongCommandLineIsAUsageError)
{
    // No command, unknown ones, a known one in capitals, and each command with too few or too many
    // arguments, except that sign and verify lack only their last one.
    const QStringList cases[] = {
        {},
        {QStringLiteral("frobnicate")},
        {QStringLiteral("frobnicate"), QStringLiteral("a"), QStringLiteral("b")},
        {QStringLiteral("KEYGEN"), QStringLiteral("a")},
        {QStringLiteral("keygen")},
        {QStringLiteral("keygen"), QStringLiteral("a"), QStringLiteral("b")},
        {QStringLiteral("sign"), QStringLiteral("a.key")},
        {QStringLiteral("sign"), QStringLiteral("a.key"), QStringLiteral("f"), QStringLiteral("g")},
        {QStringLiteral("verify"), QStringLiteral("a.pub")},
        {QStringLiteral("verify"), QStringLiteral("a.pub"), QStringLiteral("f"),
         QStringLiteral("g")},
    };
    for (const QStringList &args : cases) {
        SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
        const RunResult run = Run(args);
        EXPECT_EQ(run.exitStatus, 64);
        EXPECT_TRUE(run.err.contains(QLatin1String("see --help"))) << qPrintable(run.err);
        // The directory starts out empty and stays so over all cases. A keygen that made its keys
        // before counting the arguments would show here, as "a" is relative to this directory.
        EXPECT_TRUE(QDir(work.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot))
            << "a usage error left files behind";
    }
}

} // namespace
