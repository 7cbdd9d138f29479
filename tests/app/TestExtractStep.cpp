/*
 * Drives the form's extract step the way a user does, by clicking ButtonExtract, and checks what
 * it leaves in the log, on the buttons and on disk. The Package helpers build a program stub with
 * a zip behind it, a test writes that to packagePath and names it in form.localfilename, and the
 * click should unpack PayrollSys.zip beside it. The outcome is read back from form.localsysfile,
 * the log lines, the enabled buttons and the directory listing. The fixture's form and temporary
 * directory are shared by the rounds within one test, so loops reset what they depend on. A
 * successful step also changes the process's current directory, which the fixture puts back.
 */
#include "app/PayrollDownloaderForm.h"

#include "SystemHelpers.h"
#include "TestableForm.h"
#include "ZipBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

struct Buttons
{
    // The order matters: State, SetState and the braced values in the tests all rely on it.
    // {false, true, false, false, true} means that only extract and abort are enabled.
    bool download, extract, search, replace, abort;
    bool operator==(const Buttons &) const = default;
};

// GoogleTest finds this operator through the namespace of Buttons and uses it to print both sides
// of a failed EXPECT_EQ by button name.
std::ostream &operator<<(std::ostream &os, const Buttons &b)
{
    return os << "{download " << b.download << ", extract " << b.extract << ", search " << b.search
              << ", replace " << b.replace << ", abort " << b.abort << "}";
}

const QByteArray Release = "payroll system, release 8\n";

// The stub is 2002 bytes, the two letters and 2000 filler bytes, so the archive does not start at
// offset 0 and the step has to find it behind the program.
QByteArray Package(const ZipMember &member)
{
    // The package is a self-extracting program with the archive behind it.
    return ZipBuilder().Stub(QByteArray("MZ", 2) + QByteArray(2000, '\x90')).Add(member).Build();
}

// With no arguments this gives the good package. A test that passes just a name keeps the Release
// data, so the name is then the one thing that differs.
QByteArray Package(const QByteArray &name = "PayrollSys.zip", const QByteArray &data = Release)
{
    ZipMember member;
    member.name = name;
    member.data = data;
    return Package(member);
}

class ExtractStepTest : public ::testing::Test
{
protected:
    // The paths are derived from dir, so its validity is asserted first; a failed assertion here
    // also keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedCurrent = QDir::currentPath();
        packagePath = dir.filePath(QStringLiteral("zpayroll.exe"));
        systemFile = dir.filePath(QStringLiteral("PayrollSys.zip"));
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time dir removes it. Windows refuses to remove a current directory.
    void TearDown() override { QDir::setCurrent(savedCurrent); }

    // The lookup goes by object name and gives null when nothing matches, so a button renamed in
    // the form has to be renamed here too.
    QPushButton *Button(const char *name) { return form.findChild<QPushButton *>(name); }

    Buttons State()
    {
        return {Button("ButtonDownload")->isEnabled(), Button("ButtonExtract")->isEnabled(),
                Button("ButtonSearch")->isEnabled(), Button("ButtonReplace")->isEnabled(),
                Button("Abort")->isEnabled()};
    }

    void SetState(const Buttons &b)
    {
        Button("ButtonDownload")->setEnabled(b.download);
        Button("ButtonExtract")->setEnabled(b.extract);
        Button("ButtonSearch")->setEnabled(b.search);
        Button("ButtonReplace")->setEnabled(b.replace);
        Button("Abort")->setEnabled(b.abort);
    }

    /// Files in the package directory, sorted.
    QStringList Files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }

    // Resolves symbolic links, because the temporary directory may be reached through one while
    // the current directory is reported by its real path. A path that does not exist gives an
    // empty string.
    static QString Canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

    // Declared before form, so it is destroyed after it: the directory still exists while the form
    // is torn down.
    QTemporaryDir dir;
    QString savedCurrent;
    QString packagePath;
    QString systemFile;
    TestableForm form;
};

// Runs the good case twice in the same directory. The second round therefore also extracts over
// the file that the first one left.
TEST_F(ExtractStepTest, ExtractsBesideThePackage)
{
    // Replace becomes usable only when the list already holds copies.
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "with a list" : "without a list");
        form.filelistbox->clear();
        if (listed)
            form.filelistbox->addItem(QStringLiteral("/opt/payroll/PayrollSys.zip"));
        form.localsysfile.clear();
        form.ClearLog();
        ASSERT_TRUE(WriteFile(packagePath, Package()));
        form.localfilename = packagePath;
        // Search starts off and abort on, the opposite of what is expected afterwards, so a step
        // that leaves the buttons alone fails the check below.
        SetState({false, true, false, false, true});

        Button("ButtonExtract")->click();

        EXPECT_EQ(form.LogLines(), QStringList({"Extracted " + systemFile}))
            << qPrintable(form.LogLines().join(QLatin1Char('\n')));
        EXPECT_EQ(form.localsysfile, systemFile);
        EXPECT_EQ(ReadFile(systemFile), Release);
        // Download stays off and extract stays on, as set before the click. Replace follows the
        // list: off in the first round, on in the second.
        EXPECT_EQ(State(), (Buttons{false, true, true, listed, false}));
        EXPECT_EQ(Canonical(QDir::currentPath()), Canonical(dir.path()));
        // An exact listing also catches a temporary file left behind by the extraction.
        EXPECT_EQ(Files(), QStringList({"PayrollSys.zip", "zpayroll.exe"}));
    }
}

// form.localfilename is left unset although a good package lies in the directory. The step has to
// go by that field and not by what it could find on disk.
TEST_F(ExtractStepTest, DoesNothingWithoutAPackage)
{
    ASSERT_TRUE(WriteFile(packagePath, Package()));
    const Buttons before{true, true, false, false, true};
    SetState(before);
    Button("ButtonExtract")->click();
    EXPECT_EQ(form.LogLines(), QStringList());
    EXPECT_EQ(form.localsysfile, QString());
    EXPECT_EQ(State(), before);
    EXPECT_EQ(QDir::currentPath(), savedCurrent);
    EXPECT_EQ(Files(), QStringList({"zpayroll.exe"}));
}

// Each row is one way to fail. In all of them the step must log a single line, keep the earlier
// localsysfile and button states, and create no extracted file.
TEST_F(ExtractStepTest, FailuresLogTheMessageAlone)
{
    ZipMember badCrc;
    badCrc.name = "PayrollSys.zip";
    badCrc.data = Release;
    badCrc.crc = 0xDEADBEEF;
    // The copy drops the false checksum, so this package fails on its data and not on its CRC.
    ZipMember damaged = badCrc;
    damaged.crc.reset();
    // In deflate the low three bits of the first byte are the block header. 0xFF sets them all,
    // which gives a final block of type 3, a reserved value, hence "invalid block type".
    damaged.compressed = QByteArray("\xFF\x00\x00", 3);
    ZipMember unsupported = badCrc;
    unsupported.crc.reset();
    unsupported.method = 14;

    // The slash at the end is part of the expected text: the message names the directory with it.
    const QString missingDir = dir.filePath(QStringLiteral("gone")) + QLatin1Char('/');
    struct Row
    {
        const char *what;
        std::optional<QByteArray> package; ///< none: no file at the package path
        QString packagePath;               ///< empty: the usual one
        QString line;
        bool reasonFollows = false; ///< the system's reason for the failure ends the line
    };
    // The last row expects the complaint about the directory, not about the file, so the step has
    // to change directory before it opens the package.
    const Row rows[] = {
        {"empty package", QByteArray(), {}, "Stream read error"},
        {"not an archive", QByteArray(3000, 'x'), {}, "Error reading zip file"},
        {"name in other letter case",
         Package("payrollsys.zip"),
         {},
         "The specified file was not found"},
        {"member only in a folder",
         Package("Payroll/PayrollSys.zip"),
         {},
         "The specified file was not found"},
        {"unsupported method", Package(unsupported), {}, "Item not found"},
        {"damaged deflate data", Package(damaged), {}, "invalid block type"},
        {"CRC mismatch", Package(badCrc), {}, "CRC-32 mismatch in zip item PayrollSys.zip"},
        {"no package file",
         std::nullopt,
         {},
         QStringLiteral("Cannot open file \"%1\". ").arg(QDir::toNativeSeparators(packagePath)),
         true},
        {"package directory gone", std::nullopt, missingDir + QStringLiteral("zpayroll.exe"),
         QStringLiteral("I/O error: cannot change to directory \"%1\". ").arg(missingDir), true},
    };
    // A value that is not empty shows whether a failing step clears or overwrites the field.
    const QString earlier = QStringLiteral("/earlier/PayrollSys.zip");
    const Buttons before{true, true, false, false, true};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears away the previous row's package. The row for a missing package depends on this,
        // since it writes none of its own.
        QFile::remove(packagePath);
        if (row.package) {
            ASSERT_TRUE(WriteFile(packagePath, *row.package));
        }
        form.localfilename = row.packagePath.isEmpty() ? packagePath : row.packagePath;
        form.localsysfile = earlier;
        form.ClearLog();
        SetState(before);

        Button("ButtonExtract")->click();

        const QStringList log = form.LogLines();
        // The system's wording differs between platforms, so these rows compare the fixed start
        // and then just require that some text follows it.
        if (row.reasonFollows) {
            ASSERT_EQ(log.size(), 1) << qPrintable(log.join(QLatin1Char('\n')));
            EXPECT_TRUE(log[0].startsWith(row.line)) << qPrintable(log[0]);
            EXPECT_GT(log[0].size(), row.line.size()) << "no reason given";
        } else {
            EXPECT_EQ(log, QStringList({row.line}));
        }
        EXPECT_EQ(form.localsysfile, earlier);
        EXPECT_EQ(State(), before);
        EXPECT_FALSE(QFileInfo::exists(systemFile));
    }
}

TEST_F(ExtractStepTest, ALinkAtTheExtractedFilesNameIsNeverWrittenThrough)
{
    // The temporary directory may be shared: a link put at the extracted file's name by
    // another account is refused, and the file it names keeps its bytes.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("precious"));
    ASSERT_TRUE(WriteFile(target, "precious"));
    ASSERT_TRUE(WriteFile(packagePath, Package()));
    // Making a symbolic link can need a privilege on Windows, so a failure here skips the test
    // instead of failing it.
    const SystemHelpers::FileLink link(target, systemFile);
    if (!link.Error().isEmpty())
        GTEST_SKIP() << "no symbolic link here: " << link.Error().toStdString();
    form.localfilename = packagePath;
    Button("ButtonExtract")->click();
    const QStringList log = form.LogLines();
    ASSERT_EQ(log.size(), 1);
    // The expected start runs on into the first word of the reason, "a ", so a message that stops
    // after the file name does not pass.
    EXPECT_TRUE(log[0].startsWith(
        QStringLiteral("Cannot create file \"%1\". a ").arg(QDir::toNativeSeparators(systemFile))))
        << qPrintable(log[0]);
    EXPECT_EQ(form.localsysfile, QString());
    EXPECT_EQ(ReadFile(target), "precious");
    // The filter looks for the name with a dot on both sides, which the link itself does not
    // match. It would show a temporary file left by the refused extraction.
    EXPECT_EQ(Files().filter(QStringLiteral(".PayrollSys.zip.")), QStringList());
}

TEST_F(ExtractStepTest, FailureKeepsTheEarlierGoodFile)
{
    form.filelistbox->addItem(QStringLiteral("/opt/payroll/PayrollSys.zip"));
    ASSERT_TRUE(WriteFile(packagePath, Package()));
    form.localfilename = packagePath;
    Button("ButtonExtract")->click();
    ASSERT_EQ(form.localsysfile, systemFile);
    ASSERT_TRUE(Button("ButtonReplace")->isEnabled());

    // A later package whose data is damaged half way through a long member.
    QByteArray big;
    // Builds at least 2 MiB of text. Each line carries the size reached so far, so the lines
    // differ from one another.
    while (big.size() < 2 * 1024 * 1024)
        big += "employee " + QByteArray::number(big.size()) + " salary 3120.50\n";
    ZipMember damaged;
    damaged.name = "PayrollSys.zip";
    damaged.data = big;
    // The text itself is intact and just the checksum is false, so the mismatch can show only
    // after the whole member is unpacked. A step that wrote straight to the final name would have
    // destroyed the earlier file by then.
    damaged.crc = 0x01020304;
    ASSERT_TRUE(WriteFile(packagePath, Package(damaged)));
    Button("ButtonExtract")->click();

    // The log is not cleared between the two clicks, so the success line of the first one comes
    // first.
    EXPECT_EQ(form.LogLines(), QStringList({"Extracted " + systemFile,
                                            "CRC-32 mismatch in zip item PayrollSys.zip"}));
    EXPECT_EQ(form.localsysfile, systemFile);
    EXPECT_EQ(ReadFile(systemFile), Release);
    EXPECT_TRUE(Button("ButtonReplace")->isEnabled());
    EXPECT_EQ(Files(), QStringList({"PayrollSys.zip", "zpayroll.exe"}));
}

// Each new content is shorter than the one it replaces: 41 bytes, then the 26 of Release, then the
// 9 of "release 9". A file written over without being cut to length would keep an old tail.
TEST_F(ExtractStepTest, ExtractingAgainReplacesTheFile)
{
    ASSERT_TRUE(WriteFile(systemFile, "an older release left from an earlier run"));
    form.localfilename = packagePath;
    ASSERT_TRUE(WriteFile(packagePath, Package()));
    Button("ButtonExtract")->click();
    EXPECT_EQ(ReadFile(systemFile), Release);

    ASSERT_TRUE(WriteFile(packagePath, Package("PayrollSys.zip", "release 9")));
    Button("ButtonExtract")->click();
    EXPECT_EQ(ReadFile(systemFile), "release 9");
    EXPECT_EQ(form.LogLines(), QStringList({"Extracted " + systemFile, "Extracted " + systemFile}));
    EXPECT_EQ(Files(), QStringList({"PayrollSys.zip", "zpayroll.exe"}));
}

} // namespace
