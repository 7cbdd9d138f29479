/*
 * Exercises the local file stream on real files in a temporary directory: buffering, access modes,
 * locking between two streams and error reporting. The tests write through the stream and then
 * look at the file by a separate QFile, which shows what has really reached the disk. Since
 * written bytes may still sit in the buffer, a stream is closed or destroyed before the full
 * contents are compared.
 */
#include "files/LocalFileStream.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class LocalFileStreamTest : public ::testing::Test
{
protected:
    QString Path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

    // A file that cannot be opened yields a marker text, so it is not mistaken for an empty one.
    static QByteArray Contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // The ASSERT macros need a void function, and a failure leaves this helper but not the test
    // that called it.
    static void Write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Returns the exception text, or an empty string if the open succeeded. The stream lives
    // inside the try block, so a successful open is undone before the caller goes on.
    static std::string OpenError(const QString &path, LocalFileStream::Access access,
                                 LocalFileStream::Sharing sharing)
    {
        try {
            LocalFileStream stream(path, access, sharing);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "";
    }

    QTemporaryDir dir;
};

TEST_F(LocalFileStreamTest, WritesThroughA64KBuffer)
{
    const QString path = Path("out.bin");
    LocalFileStream stream(path, LocalFileStream::Create, LocalFileStream::DenyAll);
    const QByteArray small(1000, 'a');
    ASSERT_EQ(stream.write(small), small.size());
    EXPECT_EQ(QFile(path).size(), 0) << "a small block stays in the buffer";
    // The stream counts its buffered bytes, although the file on disk is still empty.
    EXPECT_EQ(stream.size(), 1000);

    const QByteArray block(65536, 'b');
    ASSERT_EQ(stream.write(block), block.size());
    // The large block pushes out the 1000 bytes waiting before it, so the disk holds 66536 bytes
    // in the order written.
    EXPECT_EQ(QFile(path).size(), 1000 + 65536);

    ASSERT_EQ(stream.write(small), small.size());
    // Closing writes the last 1000 bytes, which were still allowed to be in the buffer.
    stream.close();
    EXPECT_EQ(Contents(path), small + block + small);
}

TEST_F(LocalFileStreamTest, CreateEmptiesAnExistingFile)
{
    const QString path = Path("old.bin");
    Write(path, "previous contents");
    {
        // The inner scope destroys the stream, which writes the buffer before the contents are
        // read back.
        LocalFileStream stream(path, LocalFileStream::Create, LocalFileStream::ShareAny);
        EXPECT_EQ(stream.size(), 0);
        stream.write("new");
    }
    EXPECT_EQ(Contents(path), QByteArray("new"));
}

TEST_F(LocalFileStreamTest, OpenWriteKeepsContentsAndSeeks)
{
    const QString path = Path("resume.bin");
    Write(path, "0123456789");
    {
        LocalFileStream stream(path, LocalFileStream::OpenWrite, LocalFileStream::DenyAll);
        EXPECT_EQ(stream.size(), 10);
        ASSERT_TRUE(stream.seek(4));
        EXPECT_EQ(stream.pos(), 4);
        // Ten bytes from offset 4 overwrite the old bytes 4 to 9 and extend the file from 10 to
        // 14.
        stream.write("abcdefghij");
    }
    EXPECT_EQ(Contents(path), QByteArray("0123abcdefghij"));
}

TEST_F(LocalFileStreamTest, OpenFailuresCarryTheReason)
{
    static const struct
    {
        const char *name;
        LocalFileStream::Access access;
        const char *message;
    } rows[] = {
        {"missing.bin", LocalFileStream::OpenWrite, "Cannot open file \""},
        {"missing.bin", LocalFileStream::OpenRead, "Cannot open file \""},
        {"no-such-dir/file.bin", LocalFileStream::Create, "Cannot create file \""},
        {"", LocalFileStream::Create, "Cannot create file \""},
    };
    for (const auto &row : rows) {
        // An empty name stands for an empty path, not for one built on the temporary directory.
        const QString path = *row.name ? Path(row.name) : QString();
        const std::string error = OpenError(path, row.access, LocalFileStream::ShareAny);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        EXPECT_EQ(error.rfind(row.message, 0), 0u) << row.name << ": " << error;
        // The 3 covers the closing quote, full stop and blank after the path; anything longer
        // means a reason follows. For the empty path the prefix has 20 characters, so the message
        // needs at least 24.
        EXPECT_GT(error.size(), std::string(row.message).size() + path.size() + 3) << row.name;
    }
}

TEST_F(LocalFileStreamTest, ExclusiveModeKeepsASecondWriterOut)
{
    const QString path = Path("locked.bin");
    Write(path, "held by another transfer");
    LocalFileStream holder(path, LocalFileStream::OpenWrite, LocalFileStream::DenyAll);

    // Create is tried as well because it empties files: the lock has to be refused before anything
    // is truncated.
    for (LocalFileStream::Access access : {LocalFileStream::Create, LocalFileStream::OpenWrite}) {
        const std::string error = OpenError(path, access, LocalFileStream::DenyAll);
#ifdef Q_OS_WIN
        // Windows' own words for a sharing violation follow the name.
        const std::string named = path.toStdString() + "\". ";
        EXPECT_NE(error.find(named), std::string::npos) << error;
        EXPECT_GT(error.size(), error.find(named) + named.size()) << error;
#else
        EXPECT_NE(error.find("being used by another process"), std::string::npos) << error;
#endif
    }
    // A reader that asks to deny writers conflicts with the holder on every platform.
    EXPECT_NE(OpenError(path, LocalFileStream::OpenRead, LocalFileStream::DenyWriters), "");
#ifdef Q_OS_WIN
    // A share mode that denies all keeps every other open out, readers too.
    EXPECT_NE(OpenError(path, LocalFileStream::OpenRead, LocalFileStream::ShareAny), "");
#else
    // An advisory lock keeps out only who locks too.
    EXPECT_EQ(OpenError(path, LocalFileStream::OpenRead, LocalFileStream::ShareAny), "");
#endif

    // The holder has to go first, as on Windows its share mode would also keep Contents() from
    // reading.
    holder.close();
    EXPECT_EQ(Contents(path), QByteArray("held by another transfer"))
        << "a refused create must not empty the file";
    // Closing released the lock, so the same exclusive open now succeeds.
    EXPECT_EQ(OpenError(path, LocalFileStream::OpenWrite, LocalFileStream::DenyAll), "");
}

TEST_F(LocalFileStreamTest, WriteFailuresAreReported)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#endif
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    // This device accepts an open but fails each write for lack of space.
    LocalFileStream stream(QStringLiteral("/dev/full"), LocalFileStream::OpenWrite,
                           LocalFileStream::ShareAny);
    EXPECT_EQ(stream.write(QByteArray(100, 'x')), 100) << "buffered";
    // The error surfaces here, not at the write before, because the 100 bytes had not yet been
    // sent to the device.
    EXPECT_FALSE(stream.flush());
    EXPECT_FALSE(stream.errorString().isEmpty());
    // 70000 bytes exceed the 65536-byte buffer, so this write has to reach the device and reports
    // the failure itself.
    EXPECT_EQ(stream.write(QByteArray(70000, 'x')), -1);
}

} // namespace
