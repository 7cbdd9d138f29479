/*
 * Builds zip archives in memory with ZipBuilder, writes them to a temporary directory and checks
 * what TZipFile makes of them. Most tests go through the fixture's Extract, which turns an
 * EZipException into its text, so that success (an empty string) and failure can be compared in
 * the same way. Files then shows what was left on disk, which is how the tests notice partial
 * output and stray temporary files. The two big tables cover readable and broken archives; the
 * tests after them cover paths, existing files and the open and closed states.
 */
#include "zip/ZipError.h"
#include "zip/ZipFile.h"

#include "ZipBuilder.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

const QByteArray Payload = "payroll tables, release 7\n";

// The fixed seed makes every call return the same bytes, so an archive and the expected content
// can be built from separate calls. A line has 33 bytes and every 64th is followed by 512 bytes of
// noise; the size is tested before each line, so the result can end slightly above 3 MiB.
QByteArray BigPayload()
{
    // Several read and inflate chunks long, partly compressible.
    QByteArray data;
    QRandomGenerator random(7);
    for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) {
        data.append(QByteArray::number(i).rightJustified(8, '0') + " employee salary 4512.00\n");
        if (i % 64 == 0) {
            QByteArray noise(512, Qt::Uninitialized);
            // fillRange counts 32-bit words: 512 bytes are 128 of them. The buffer starts
            // uninitialised, so all of it has to be filled to keep the data repeatable.
            random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
            data.append(noise);
        }
    }
    return data;
}

// Method 8 is deflate and 0 is stored. Checksum, sizes and compressed bytes are not set here;
// tests that need wrong ones assign them to the returned member.
ZipMember Member(const QByteArray &name, const QByteArray &data, quint16 method = 8,
                 quint16 flags = 0)
{
    ZipMember m;
    m.name = name;
    m.data = data;
    m.method = method;
    m.flags = flags;
    return m;
}

// Sets the 32-bit little-endian field at `offset`.
void Patch32(QByteArray &bytes, qint64 offset, quint32 value)
{
    // Lowest byte first: 0x7FFFFFF0 becomes F0 FF FF 7F. The bytes are overwritten in place, so
    // nothing moves and the other offsets in the archive still hold. `offset` + 3 must lie inside
    // `bytes`.
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

// GoogleTest creates a new fixture for each test, so no test sees another one's files, and the
// directory is deleted together with the fixture.
class ZipFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString Path(const QString &relative) const { return dir.filePath(relative); }

    /// Writes the archive as "zpayroll.exe" and returns its path.
    QString PutArchive(const QByteArray &bytes)
    {
        // The name is fixed: a second archive in the same test replaces the first, and Files
        // leaves out exactly this name. The check below is an EXPECT because ASSERT macros cannot
        // be used in a function that returns a value.
        const QString path = Path(QStringLiteral("zpayroll.exe"));
        EXPECT_TRUE(WriteFile(path, bytes));
        return path;
    }

    /// Opens the archive and extracts `member` into `path`; the error text, or
    /// an empty string on success.
    std::string Extract(const QByteArray &archive, const QString &member, const QString &path,
                        bool createSubdirs = true)
    {
        // Only EZipException becomes text; any other exception leaves the function and fails the
        // test. `zip` lives inside the block, so it is destroyed before the caller looks at the
        // files or removes them.
        try {
            TZipFile zip;
            zip.Open(PutArchive(archive), zmRead);
            zip.Extract(member, path, createSubdirs);
            return {};
        } catch (const EZipException &e) {
            return e.what();
        }
    }

    /// Files below the test directory, except the archive, relative and sorted.
    QStringList Files() const
    {
        QStringList names;
        // Only files are listed, so an empty directory left behind does not show up. Hidden and
        // system files are included so that a temporary file cannot go unnoticed.
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = QDir(dir.path()).relativeFilePath(it.next());
            if (name != QLatin1String("zpayroll.exe"))
                names << name;
        }
        // The iterator gives no particular order, and the tests compare whole lists.
        names.sort();
        return names;
    }

    QTemporaryDir dir;
};

TEST_F(ZipFileTest, ExtractsMembers)
{
    const QByteArray big = BigPayload();
    struct Row
    {
        const char *what;
        QByteArray archive;
        // The name as the caller writes it, after decoding, not the raw bytes in the archive.
        QString member;
        bool createSubdirs;
        QString output; ///< relative to the target directory
        QByteArray content;
    };
    // Flag bit 3 says that the sizes follow the data in a descriptor, bit 11 that the name is
    // UTF-8. Without bit 11 the name is read as code page 437, so the bytes C3 84 with the bit and
    // 8E without it both mean "Ä". With createSubdirs false the folders are dropped:
    // "data/2025/PayrollSys.zip" lands as "PayrollSys.zip" directly in the target.
    const Row rows[] = {
        {"deflated", ZipBuilder().Add("PayrollSys.zip", Payload).Build(), "PayrollSys.zip", true,
         "PayrollSys.zip", Payload},
        {"stored", ZipBuilder().Add(Member("PayrollSys.zip", Payload, 0)).Build(), "PayrollSys.zip",
         true, "PayrollSys.zip", Payload},
        {"behind a self-extracting program",
         ZipBuilder()
             .Stub(QByteArray("MZ\x90\0", 4) + QByteArray(5000, '\x4D'))
             .Add("readme.txt", "hello")
             .Add("PayrollSys.zip", Payload)
             .Build(),
         "PayrollSys.zip", true, "PayrollSys.zip", Payload},
        {"sizes in a data descriptor, deflated",
         ZipBuilder().Add(Member("PayrollSys.zip", Payload, 8, 1u << 3)).Build(), "PayrollSys.zip",
         true, "PayrollSys.zip", Payload},
        {"sizes in a data descriptor, stored",
         ZipBuilder().Add(Member("PayrollSys.zip", Payload, 0, 1u << 3)).Build(), "PayrollSys.zip",
         true, "PayrollSys.zip", Payload},
        {"UTF-8 name", ZipBuilder().Add(Member("Lohn-\xC3\x84.zip", Payload, 8, 1u << 11)).Build(),
         QStringLiteral(u"Lohn-Ä.zip"), true, QStringLiteral(u"Lohn-Ä.zip"), Payload},
        {"code page 437 name", ZipBuilder().Add("Lohn-\x8E.zip", Payload).Build(),
         QStringLiteral(u"Lohn-Ä.zip"), true, QStringLiteral(u"Lohn-Ä.zip"), Payload},
        {"empty, stored", ZipBuilder().Add(Member("PayrollSys.zip", "", 0)).Build(),
         "PayrollSys.zip", true, "PayrollSys.zip", ""},
        {"empty, deflated", ZipBuilder().Add("PayrollSys.zip", "").Build(), "PayrollSys.zip", true,
         "PayrollSys.zip", ""},
        {"in a folder, sub-directories created",
         ZipBuilder().Add("data/2025/PayrollSys.zip", Payload).Build(), "data/2025/PayrollSys.zip",
         true, "data/2025/PayrollSys.zip", Payload},
        {"in a folder, without sub-directories",
         ZipBuilder().Add("data/2025/PayrollSys.zip", Payload).Build(), "data/2025/PayrollSys.zip",
         false, "PayrollSys.zip", Payload},
        {"the first of two entries with the name",
         ZipBuilder().Add("PayrollSys.zip", "first").Add("PayrollSys.zip", "second").Build(),
         "PayrollSys.zip", true, "PayrollSys.zip", "first"},
        {"many chunks long, deflated", ZipBuilder().Add("PayrollSys.zip", big).Build(),
         "PayrollSys.zip", true, "PayrollSys.zip", big},
        {"many chunks long, stored", ZipBuilder().Add(Member("PayrollSys.zip", big, 0)).Build(),
         "PayrollSys.zip", true, "PayrollSys.zip", big},
        {"end record with the longest comment the search reaches",
         ZipBuilder().Add("PayrollSys.zip", Payload).Comment(QByteArray(65535 - 22, 'c')).Build(),
         "PayrollSys.zip", true, "PayrollSys.zip", Payload},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString target = Path(QStringLiteral("out"));
        EXPECT_EQ(Extract(row.archive, row.member, target, row.createSubdirs), "");
        const QString output = target + QLatin1Char('/') + row.output;
        // The empty members must still produce a file, of length zero.
        EXPECT_TRUE(QFileInfo(output).isFile());
        // Compared inside EXPECT_TRUE, so a mismatch in the rows of several megabytes reports a
        // false condition and not the bytes.
        EXPECT_TRUE(ReadFile(output) == row.content);
        EXPECT_EQ(Files(), QStringList({"out/" + row.output})) << "only the member is written";
        // The next row must start without a target directory, so that extraction has to create it
        // and Files sees that row's output alone.
        ASSERT_TRUE(QDir(target).removeRecursively());
    }
}

TEST_F(ZipFileTest, EmptyPathMeansTheCurrentDirectory)
{
    // The current directory belongs to the whole process, so it has to be put back for the tests
    // that follow.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const std::string error =
        Extract(ZipBuilder().Add("sub/PayrollSys.zip", Payload).Build(), "sub/PayrollSys.zip", {});
    // Restored before the checks, and before the fixture deletes the directory, which Windows
    // refuses while it is the current one.
    QDir::setCurrent(saved);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ReadFile(Path("sub/PayrollSys.zip")), Payload);
}

TEST_F(ZipFileTest, DirectoryEntryCreatesTheDirectory)
{
    // An entry whose name ends in a slash is a folder: it has no data, and its missing parents
    // "out" and "data" are created too.
    EXPECT_EQ(
        Extract(ZipBuilder().Add(Member("data/2025/", "", 0)).Build(), "data/2025/", Path("out")),
        "");
    EXPECT_TRUE(QFileInfo(Path("out/data/2025")).isDir());
}

TEST_F(ZipFileTest, Failures)
{
    const QByteArray good = ZipBuilder().Add("PayrollSys.zip", Payload).Build();
    // Takes the builder by value, so `one` stays intact for the next row. The layout gives the
    // finished bytes along with the offsets of the headers, and `change` damages the bytes at one
    // of them.
    const auto patched = [](ZipBuilder builder, std::function<void(ZipLayout &)> change) {
        ZipLayout layout = builder.Layout();
        change(layout);
        return layout.bytes;
    };
    const ZipBuilder one = ZipBuilder().Add("PayrollSys.zip", Payload);
    ZipMember damaged = Member("PayrollSys.zip", Payload);
    // The lowest three bits of the first byte are the deflate block header: 0xFF has the final bit
    // set and block type 3, which is reserved, hence "invalid block type".
    damaged.compressed = QByteArray("\xFF\xFF\xFF\xFF", 4);
    ZipMember cut = Member("PayrollSys.zip", Payload);
    // The stream is correct as far as it goes but stops after five bytes, before its end marker.
    cut.compressed = ZipBuilder::Deflate(Payload).left(5);
    ZipMember badCrc = Member("PayrollSys.zip", Payload);
    // The data itself inflates correctly; just the recorded checksum is wrong.
    badCrc.crc = 0x12345678;
    ZipMember longer = Member("PayrollSys.zip", Payload);
    // The payload has 26 bytes, so 27 are recorded here and 25 in the next member. Both directions
    // must be noticed.
    longer.uncompressedSize = quint32(Payload.size() + 1);
    ZipMember shorter = Member("PayrollSys.zip", Payload);
    shorter.uncompressedSize = quint32(Payload.size() - 1);
    ZipMember storedShorter = Member("PayrollSys.zip", Payload, 0);
    // A stored member is not compressed, so its two sizes have to agree; here 25 is recorded for
    // 26 bytes of data.
    storedShorter.uncompressedSize = quint32(Payload.size() - 1);

    struct Row
    {
        const char *what;
        QByteArray archive;
        QString member;
        // Compared as a whole, so a changed wording fails the row.
        std::string message;
    };
    // The message shows which step gave up. The end record has 22 bytes: a comment of 65535 - 22
    // puts its start 65535 bytes before the end, where it is still found, and one byte more puts
    // it out of reach. The patched fields are the directory offset (end record + 16), the
    // compressed size (central header + 20) and the local header offset (central header + 42). An
    // unsupported method gives "Item not found", a missing name "The specified file was not
    // found".
    const Row rows[] = {
        {"empty file", QByteArray(), "PayrollSys.zip", "Stream read error"},
        {"not a zip archive", QByteArray(4000, 'x'), "PayrollSys.zip", "Error reading zip file"},
        {"shorter than an end record", QByteArray("PK\x05\x06", 4), "PayrollSys.zip",
         "Error reading zip file"},
        {"truncated", good.left(good.size() - 10), "PayrollSys.zip", "Error reading zip file"},
        {"end record beyond the last 65535 bytes",
         ZipBuilder().Add("PayrollSys.zip", Payload).Comment(QByteArray(65535 - 21, 'c')).Build(),
         "PayrollSys.zip", "Error reading zip file"},
        {"central header signature damaged",
         patched(one, [](ZipLayout &l) { l.bytes[l.centralOffsets[0]] = 'X'; }), "PayrollSys.zip",
         "Invalid Zip Central Header signature"},
        {"more entries recorded than present",
         ZipBuilder().Add("PayrollSys.zip", Payload).RecordedEntries(2).Build(), "PayrollSys.zip",
         "Invalid Zip Central Header signature"},
        {"central directory offset beyond the file",
         patched(one, [](ZipLayout &l) { Patch32(l.bytes, l.endRecordOffset + 16, 0x7FFFFFF0); }),
         "PayrollSys.zip", "Stream read error"},
        {"offsets not counting the program in front",
         ZipBuilder().Add("PayrollSys.zip", Payload).Build().prepend(QByteArray(300, 'M')),
         "PayrollSys.zip", "Invalid Zip Central Header signature"},
        {"name differs in letter case", ZipBuilder().Add("payrollsys.ZIP", Payload).Build(),
         "PayrollSys.zip", "The specified file was not found"},
        {"member only in a folder", ZipBuilder().Add("data/PayrollSys.zip", Payload).Build(),
         "PayrollSys.zip", "The specified file was not found"},
        {"local header signature damaged",
         patched(one, [](ZipLayout &l) { l.bytes[l.localOffsets[0] + 1] = 'X'; }), "PayrollSys.zip",
         "Invalid Zip Local Header signature"},
        {"local header beyond the file",
         patched(one, [](ZipLayout &l) { Patch32(l.bytes, l.centralOffsets[0] + 42, 0x7FFFFFF0); }),
         "PayrollSys.zip", "Stream read error"},
        {"unsupported method", ZipBuilder().Add(Member("PayrollSys.zip", Payload, 12)).Build(),
         "PayrollSys.zip", "Item not found"},
        {"damaged deflate data", ZipBuilder().Add(damaged).Build(), "PayrollSys.zip",
         "invalid block type"},
        {"deflate data cut short", ZipBuilder().Add(cut).Build(), "PayrollSys.zip",
         "unexpected end of file"},
        {"CRC mismatch", ZipBuilder().Add(badCrc).Build(), "PayrollSys.zip",
         "CRC-32 mismatch in zip item PayrollSys.zip"},
        {"more data recorded than the stream holds", ZipBuilder().Add(longer).Build(),
         "PayrollSys.zip", "Size mismatch in zip item PayrollSys.zip"},
        {"less data recorded than the stream holds", ZipBuilder().Add(shorter).Build(),
         "PayrollSys.zip", "Size mismatch in zip item PayrollSys.zip"},
        {"stored sizes differ", ZipBuilder().Add(storedShorter).Build(), "PayrollSys.zip",
         "Size mismatch in zip item PayrollSys.zip"},
        {"compressed data beyond the end of the file",
         patched(one, [](ZipLayout &l) { Patch32(l.bytes, l.centralOffsets[0] + 20, 0x00100000); }),
         "PayrollSys.zip", "Stream read error"},
        {"name leading out of the target", ZipBuilder().Add("../PayrollSys.zip", Payload).Build(),
         "../PayrollSys.zip",
         "Zip item \"../PayrollSys.zip\" would be written outside the target directory"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Extract(row.archive, row.member, Path(QStringLiteral("out"))), row.message);
        // The target is "out", so a member "../PayrollSys.zip" that got through would land in the
        // test directory itself, which Files also covers.
        EXPECT_EQ(Files(), QStringList()) << "nothing may be left behind";
        // Not asserted: depending on how far the row got, "out" may not exist or may be an empty
        // directory.
        QDir(Path(QStringLiteral("out"))).removeRecursively();
    }
}

TEST_F(ZipFileTest, PackageThatCannotBeOpened)
{
    const QString missing = Path(QStringLiteral("missing.exe"));
    // Declared outside the try block so that its mode can still be checked after the exception.
    TZipFile zip;
    try {
        zip.Open(missing, zmRead);
        // FAIL returns from the test, so the mode check at the end is reached only after an
        // exception.
        FAIL() << "opened a missing file";
    } catch (const EZipException &e) {
        // The system's reason follows the file's name.
        const std::string prefix = QStringLiteral("Cannot open file \"%1\". ")
                                       .arg(QDir::toNativeSeparators(missing))
                                       .toStdString();
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the text begins with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        // The reason depends on the system and its language, so the test asks only that some text
        // follows.
        EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "no reason given";
    }
    EXPECT_EQ(zip.Mode(), zmClosed);
}

TEST_F(ZipFileTest, OutputThatCannotBeCreated)
{
    const QByteArray archive =
        ZipBuilder().Add("PayrollSys.zip", Payload).Add("data/PayrollSys.zip", Payload).Build();
    // A directory where the file should go, and a file where a directory should go.
    ASSERT_TRUE(QDir().mkpath(Path("out/PayrollSys.zip")));
    // "out/data" is now a file, so the folder that "data/PayrollSys.zip" needs cannot be created.
    ASSERT_TRUE(WriteFile(Path("out/data"), "not a directory"));
    const std::string prefix = "Cannot create file \"";

    const std::string onDirectory = Extract(archive, "PayrollSys.zip", Path("out"));
    const std::string expected1 =
        prefix + QDir::toNativeSeparators(Path("out/PayrollSys.zip")).toStdString() + "\". ";
    // substr also accepts a message shorter than the prefix; the comparison then fails and shows
    // the whole message.
    EXPECT_EQ(onDirectory.substr(0, expected1.size()), expected1);
    EXPECT_GT(onDirectory.size(), expected1.size()) << "the system's reason follows";

    const std::string underFile = Extract(archive, "data/PayrollSys.zip", Path("out"));
    // Although it is the folder that cannot be made, the message has to name the file that was to
    // be written.
    const std::string expected2 =
        prefix + QDir::toNativeSeparators(Path("out/data/PayrollSys.zip")).toStdString() + "\". ";
    EXPECT_EQ(underFile.substr(0, expected2.size()), expected2);
    EXPECT_GT(underFile.size(), expected2.size()) << "the system's reason follows";

    // What remains is the file placed above; the directory "out/PayrollSys.zip" is not listed
    // because Files skips directories.
    EXPECT_EQ(Files(), QStringList({"out/data"}));
}

TEST_F(ZipFileTest, ReplacesAnExistingFile)
{
    // The old content has 36 bytes and the new one 26, so overwriting without truncating would
    // leave ten old bytes at the end.
    ASSERT_TRUE(WriteFile(Path("PayrollSys.zip"), "old release, longer than the new one"));
    EXPECT_EQ(
        Extract(ZipBuilder().Add("PayrollSys.zip", Payload).Build(), "PayrollSys.zip", dir.path()),
        "");
    EXPECT_EQ(ReadFile(Path("PayrollSys.zip")), Payload);
    EXPECT_EQ(Files(), QStringList({"PayrollSys.zip"}));
}

TEST_F(ZipFileTest, FailureLeavesAnEarlierFileUntouched)
{
    const QByteArray earlier = "earlier good release";
    // A wrong checksum can be known only once all the data, here over 3 MiB, has been decoded. By
    // then an extraction writing straight into the target would have destroyed the earlier file.
    ZipMember badCrc = Member("PayrollSys.zip", BigPayload());
    badCrc.crc = 1;
    ZipMember damaged = Member("PayrollSys.zip", Payload);
    damaged.compressed = ZipBuilder::Deflate(BigPayload());
    // The damage sits in the middle of a long stream, so the first half is still valid deflate
    // data.
    damaged.compressed->replace(damaged.compressed->size() / 2, 64, QByteArray(64, '\xFF'));
    for (const ZipMember &member : {badCrc, damaged}) {
        // Written anew for each member, so the second round does not depend on the first.
        ASSERT_TRUE(WriteFile(Path("PayrollSys.zip"), earlier));
        // Any error will do here; the exact messages are covered by the Failures test.
        EXPECT_NE(Extract(ZipBuilder().Add(member).Build(), "PayrollSys.zip", dir.path()), "");
        EXPECT_EQ(ReadFile(Path("PayrollSys.zip")), earlier);
        // No temporary file may stay beside the earlier one either.
        EXPECT_EQ(Files(), QStringList({"PayrollSys.zip"}));
    }
}

TEST_F(ZipFileTest, OpenCloseAndNames)
{
    TZipFile zip;
    EXPECT_EQ(zip.Mode(), zmClosed);
    // Extracting before any archive is open must throw, not pass silently.
    EXPECT_THROW(zip.Extract("PayrollSys.zip"), EZipException);

    zip.Open(PutArchive(ZipBuilder()
                            .Add("a.txt", "a")
                            .Add(Member("Lohn-\xC3\x84.zip", "b", 0, 1u << 11))
                            .Add("dir/\x8E.txt", "c")
                            .Build()),
             zmRead);
    EXPECT_EQ(zip.Mode(), zmRead);
    // The names come in archive order, not sorted, and each is decoded by its own flag: the second
    // is UTF-8, the third code page 437.
    EXPECT_EQ(zip.FileNames(),
              QStringList({"a.txt", QStringLiteral(u"Lohn-Ä.zip"), QStringLiteral(u"dir/Ä.txt")}));

    // Opening again replaces what was open; a failed open leaves nothing open.
    zip.Open(PutArchive(ZipBuilder().Add("PayrollSys.zip", Payload).Build()), zmRead);
    EXPECT_EQ(zip.FileNames(), QStringList({"PayrollSys.zip"}));
    // The argument is evaluated first, so PutArchive rewrites the file while `zip` is still in
    // read mode from the previous Open.
    EXPECT_THROW(zip.Open(PutArchive("not an archive"), zmRead), EZipException);
    EXPECT_EQ(zip.Mode(), zmClosed);
    EXPECT_EQ(zip.FileNames(), QStringList());

    // The failed open must not spoil the object: the same one can be opened again.
    zip.Open(PutArchive(ZipBuilder().Add("PayrollSys.zip", Payload).Build()), zmRead);
    zip.Close();
    EXPECT_EQ(zip.Mode(), zmClosed);
    EXPECT_THROW(zip.Extract("PayrollSys.zip", dir.path()), EZipException);
    // Closing twice is allowed and must not throw.
    zip.Close();
    // zmClosed is a state to report and not a mode to open with, so even a good archive is
    // refused.
    EXPECT_THROW(zip.Open(PutArchive(ZipBuilder().Add("x", "y").Build()), zmClosed), EZipException);
}

} // namespace
