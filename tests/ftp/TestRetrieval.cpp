/*
 * Exercises the client's retrieval path against a scripted FTP server: reply orders, progress
 * counts, aborts, local file errors, resuming, passive replies, listings and ABOR. A typical test
 * prepares the server, logs in, starts an Async request, and lets the probe run events until one
 * more finished request is recorded; only then does it compare codes, responses and local bytes.
 * The login is itself the first recorded request, so the first retrieval is number 2. Many
 * table-driven tests build a new server, client and probe for each row, so that no state carries
 * over, while others share those of the fixture.
 */
#include "ClientProbe.h"
#include "FakeFtpServer.h"
#include "FileReleased.h"
#include "PlainSocket.h"
#include "WaitUntil.h"

#include "files/LocalFileStream.h"
#include "ftp/FtpCli.h"
#include "net/TickCount.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// Each byte depends on its position, so lost, repeated or shifted blocks show up in a comparison.
// i * 7 alone would repeat every 256 bytes; the i / 251 term breaks that. Position 0 gives 0,
// while position 256 gives 1792 + 1, whose low byte is 1.
QByteArray Pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    // Returns a marker for a file that cannot be opened, so an isEmpty() check on the result also
    // proves that the file exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

/// A device that takes `limit` bytes and then refuses every write.
class FailingDevice : public QIODevice
{
public:
    // Opened here because the tests pass the device to the client as a ready stream.
    explicit FailingDevice(qint64 limit) : m_limit(limit) { open(QIODevice::WriteOnly); }
    QByteArray data;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *bytes, qint64 size) override
    {
        // A block is taken whole or not at all. With a limit of 40000 and 32768 bytes stored,
        // another block of 32768 is refused and the data stays at 32768.
        if (data.size() + size > m_limit) {
            // The client is expected to pass this text on: LocalWriteFailures looks for it in the
            // last response.
            setErrorString(QStringLiteral("device full"));
            return -1;
        }
        data.append(bytes, size);
        return size;
    }

private:
    qint64 m_limit;
};

/// A client whose own local files all land on a full disk.
class FullDiskClient : public TCustomFtpCli
{
protected:
    // Both arguments are ignored. The client goes on using the name it was given in its messages,
    // while the bytes go to /dev/full, which can be opened but refuses writes with "no space
    // left".
    QIODevice *CreateLocalFileStream(const QString &, TLocalFileMode) override
    {
        return new LocalFileStream(QStringLiteral("/dev/full"), LocalFileStream::OpenWrite,
                                   LocalFileStream::ShareAny);
    }
};

/// Points `cli` at `srv`, logs in anonymously in passive mode and waits for the end.
bool LogIn(FakeFtpServer &srv, TCustomFtpCli &cli, ClientProbe &probe)
{
    cli.SetHostName(srv.host());
    cli.SetPort(QString::number(srv.port()));
    cli.SetUserName(QStringLiteral("anonymous"));
    cli.SetPassWord(QStringLiteral("guest"));
    cli.SetPassive(true);
    // Counting from the present size lets the helper work whatever the probe has recorded before.
    // True means only that the connect request ended, not that it succeeded; the caller has to
    // look at its code.
    const std::size_t before = probe.done.size();
    cli.ConnectAsync();
    return probe.WaitDone(before + 1);
}

// The client class is a parameter so that FullDiskClient can run with the same set-up as the plain
// client.
template <typename Client> class RetrievalFixture : public ::testing::Test
{
protected:
    RetrievalFixture() : probe(cli) {}

    // An ASSERT leaves only the function it stands in, so a failed login is recorded as a failure
    // but does not itself end the calling test.
    void Login()
    {
        ASSERT_TRUE(LogIn(srv, cli, probe));
        ASSERT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();
    }

    /// Runs GetAsync for `remote` into `local` and waits for its end.
    bool Get(const QString &remote, const QString &local)
    {
        cli.SetHostFileName(remote);
        // An empty name leaves the client's target alone. Tests that set a stream need this, since
        // naming a file makes the client forget the stream.
        if (!local.isEmpty())
            cli.SetLocalFileName(local);
        const std::size_t before = probe.done.size();
        cli.GetAsync();
        return probe.WaitDone(before + 1);
    }

    QString Local(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The probe keeps the lines of earlier transfers too, so a test with several downloads has to
    // compare with the number it saw before.
    QStringList Statistics() const
    {
        return probe.Shown(QStringLiteral("bytes received/sent in "));
    }
    bool RetrSent() const
    {
        // Only the start is compared, since the command line goes on with the file name.
        for (const QString &command : srv.commands())
            if (command.startsWith(QLatin1String("RETR")))
                return true;
        return false;
    }

    FakeFtpServer srv;
    // The probe is built on the client, so the client must stay declared before it: members are
    // constructed in this order and destroyed in reverse.
    Client cli;
    ClientProbe probe;
    QTemporaryDir dir;
};

using RetrievalTest = RetrievalFixture<TCustomFtpCli>;

// Each row changes one thing about how the server answers RETR and states how the request must
// end. Success needs an opening reply, the data and a final reply, but the final reply may come
// before or after the data connection closes.
TEST_F(RetrievalTest, ReplyOrders)
{
    static const QByteArray content = Pattern(10);
    static const struct
    {
        const char *name;
        std::function<void(FakeTransfer &)> setup;
        bool fileExists;
        // 0 for success, otherwise the reply code with which the request ends. A 226 that comes as
        // the very first reply counts as a failure and is reported as 226.
        int result;
        const char *errorMessage;
        // Number of statistics lines shown: one after a success, none after a failure.
        int statistics;
        // Number of "Failed" lines shown. It is expected only when the transfer had begun, as in
        // the 426 row, and not when the first reply already refused it.
        int failedLines;
    } rows[] = {
        {"226 after the close", [](FakeTransfer &) {}, true, 0, "", 1, 0},
        {"226 before the close", [](FakeTransfer &t) { t.doneBeforeClose = true; }, true, 0, "", 1,
         0},
        {"125 twice",
         [](FakeTransfer &t) {
             // Here the server both opens and ends the transfer with a 125, and the second one
             // must still complete the request.
             t.firstReply = "125 Data connection already open; transfer starting\r\n";
             t.doneReply = "125 Transfer complete\r\n";
         },
         true, 0, "", 1, 0},
        {"226 as the first reply",
         [](FakeTransfer &t) { t.firstReply = "226 Transfer complete\r\n"; }, true, 226,
         "226 Transfer complete", 0, 0},
        {"550 for a missing file", [](FakeTransfer &) {}, false, 550, "550 Failed to open file", 0,
         0},
        {"426 after data", [](FakeTransfer &t) { t.failAfter = 5; }, true, 426,
         "426 Connection closed; transfer aborted", 0, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        // Without the file the server has nothing to send, which brings about the 550 of that row.
        if (row.fileExists)
            srv.addFile(QStringLiteral("f.bin"), content);
        row.setup(srv.transfer());
        ASSERT_TRUE(LogIn(srv, cli, probe));
        const QString local = dir.filePath(QString::fromLatin1(row.name));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(local);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(2));
        // A second completion would be delivered by the event loop, so events run a little longer
        // before the count is checked.
        PumpEvents(50);

        ASSERT_EQ(probe.done.size(), 2u) << "the retrieval ends exactly once";
        EXPECT_EQ(probe.done.back().type, ftpGetAsync);
        EXPECT_EQ(probe.done.back().code, row.result);
        EXPECT_EQ(cli.RequestResult(), row.result);
        EXPECT_EQ(cli.ErrorMessage(), QString::fromLatin1(row.errorMessage));
        EXPECT_EQ(cli.State(), ftpReady);
        EXPECT_TRUE(cli.Connected());
        EXPECT_EQ(probe.Shown(QStringLiteral("bytes received/sent in ")).size(), row.statistics);
        EXPECT_EQ(probe.Shown(QStringLiteral("! RETR/LIST/NLST Failed")).size(), row.failedLines);

        // The local file always exists and holds what was accepted.
        const QByteArray written = ReadFile(local);
        // This holds for failures too. In the 426 row the server breaks off after 5 of the 10
        // bytes; whatever part was accepted must be an unbroken beginning of the content and agree
        // with ByteCount.
        EXPECT_EQ(written.size(), cli.ByteCount());
        EXPECT_EQ(written, content.left(written.size()));
        if (row.result == 0) {
            EXPECT_EQ(written, content);
        }
        // Both replies end the request before any data is accepted, so the local file exists but
        // is empty.
        if (row.result == 226 || row.result == 550) {
            EXPECT_TRUE(written.isEmpty());
        }
        EXPECT_TRUE(FileReleased(local));
    }
}

// The event reports what was stored before the current block, so the first count is 0 and two
// neighbouring counts differ by one block at most. The rows cover a tiny file, several blocks,
// data that trickles in, and an empty file.
TEST_F(RetrievalTest, ProgressCountsLeaveOutTheBlockBeingRead)
{
    static const struct
    {
        int size;
        int chunk;
        int pauseMs;
    } rows[] = {{10, 0, 0}, {200000, 0, 0}, {100000, 20000, 5}, {0, 0, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.size);
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        const QByteArray content = Pattern(row.size);
        srv.addFile(QStringLiteral("f.bin"), content);
        srv.transfer().chunkSize = row.chunk;
        srv.transfer().chunkPauseMs = row.pauseMs;
        std::vector<qint64> counts;
        cli.OnProgress64 = [&](TCustomFtpCli *, qint64 count, bool &) { counts.push_back(count); };
        ASSERT_TRUE(LogIn(srv, cli, probe));
        const QString local = dir.filePath(QStringLiteral("p%1.bin").arg(row.size));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(local);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(2));

        EXPECT_EQ(cli.RequestResult(), 0);
        EXPECT_EQ(cli.ByteCount(), row.size);
        EXPECT_EQ(ReadFile(local), content);
        // An empty file need not raise any progress event, though it still gets its statistics
        // line.
        if (row.size > 0) {
            ASSERT_FALSE(counts.empty());
            EXPECT_EQ(counts.front(), 0);
            // The division rounds up to whole blocks of 32768: (200000 + 32767) / 32768 = 7 and
            // (10 + 32767) / 32768 = 1. Data arriving in smaller pieces may give more events.
            EXPECT_GE(counts.size(), std::size_t((row.size + 32767) / 32768));
        }
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // Ten bytes are stored in one go, so a count in between would mean that a partial
            // block was reported.
            if (row.size == 10) {
                EXPECT_TRUE(counts[i] == 0 || counts[i] == 10) << counts[i];
            }
            EXPECT_LE(counts[i], row.size);
            if (i > 0) {
                EXPECT_GE(counts[i], counts[i - 1]);
                EXPECT_LE(counts[i] - counts[i - 1], 32768) << "one block per notification";
            }
        }
        const QStringList stats = probe.Shown(QStringLiteral("bytes received/sent in "));
        ASSERT_EQ(stats.size(), 1);
        if (row.size == 10) {
            EXPECT_TRUE(stats.front().startsWith(QStringLiteral("! 10bytes received/sent in ")))
                << stats.front().toStdString();
        }
    }
}

// Setting the event's abort flag must end the request with a 426, close both connections and keep
// the partial file. Aborting in the first call leaves an empty file, since nothing has been
// counted yet; aborting in the second leaves the first block.
TEST_F(RetrievalTest, AbortFromTheProgressEvent)
{
    static const int abortAtCalls[] = {1, 2};
    for (int abortAt : abortAtCalls) {
        SCOPED_TRACE(abortAt);
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        srv.addFile(QStringLiteral("f.bin"), Pattern(200000));
        srv.transfer().chunkSize = 32768;
        // 200000 bytes in chunks of 32768 make seven chunks, and the pauses between them keep the
        // transfer running when the abort comes.
        srv.transfer().chunkPauseMs = 30;
        // The first block waits until the 150 has had time to arrive, whichever of the two
        // connections the system reports first (under Wine the data may come first).
        srv.transfer().stallAfter = 0;
        srv.transfer().stallMs = 100;
        int calls = 0;
        qint64 countAtAbort = -1;
        cli.OnProgress64 = [&](TCustomFtpCli *, qint64 count, bool &abort) {
            if (++calls == abortAt) {
                abort = true;
                countAtAbort = count;
            }
        };
        // 99 stands for "not seen yet". The handler stores how many requests had finished when the
        // client first became ready after the abort. The value 1 is the login alone, which shows
        // that the retrieval's own completion had not been raised by then.
        std::size_t doneWhenReady = 99;
        cli.OnStateChange = [&](TCustomFtpCli *c) {
            if (countAtAbort >= 0 && c->State() == ftpReady && doneWhenReady == 99)
                doneWhenReady = probe.done.size();
        };
        ASSERT_TRUE(LogIn(srv, cli, probe));
        const QString local = dir.filePath(QStringLiteral("abort%1.bin").arg(abortAt));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(local);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(2));
        PumpEvents(50);

        EXPECT_EQ(doneWhenReady, 1u) << "OnRequestDone comes after the abort has unwound";
        ASSERT_EQ(probe.done.size(), 2u);
        EXPECT_EQ(probe.done.back().type, ftpGetAsync);
        EXPECT_EQ(probe.done.back().code, 426);
        EXPECT_EQ(calls, abortAt) << "no progress after the abort";
        EXPECT_EQ(cli.State(), ftpReady);
        EXPECT_FALSE(cli.Connected());
        EXPECT_EQ(cli.RequestResult(), 426);
        EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Operation aborted."));
        // The 426 is the client's own verdict, not a server reply, so the status code and the last
        // response still hold the 150 that opened the transfer.
        EXPECT_EQ(cli.StatusCode(), 150);
        EXPECT_TRUE(cli.LastResponse().startsWith(QStringLiteral("150 ")));
        EXPECT_EQ(cli.DataSocket()->State(), wsClosed);
        // The session is reported closed exactly once, and with error 0, because the client ended
        // it itself.
        ASSERT_EQ(probe.closed.size(), 1u);
        EXPECT_EQ(probe.closed.front(), 0);
        EXPECT_TRUE(probe.Shown(QStringLiteral("bytes received/sent in ")).isEmpty());
        // Closed with what was written so far, and not deleted.
        EXPECT_EQ(QFile(local).size(), countAtAbort);
        EXPECT_EQ(ReadFile(local), Pattern(200000).left(countAtAbort));
        EXPECT_TRUE(FileReleased(local));
        EXPECT_TRUE(WaitUntil([&] { return !srv.clientConnected(); }));
    }
}

TEST_F(RetrievalTest, AbortWhileTheControlConnectionIsBeingMade)
{
    // The system completes connections to this listener, but nothing ever sends a greeting, so the
    // login cannot get ahead of the abort.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    cli.SetHostName(QStringLiteral("127.0.0.1"));
    cli.SetPort(QString::number(silent.serverPort()));
    cli.SetUserName(QStringLiteral("anonymous"));
    cli.SetPassWord(QStringLiteral("guest"));
    cli.ConnectAsync();
    cli.AbortAsync();
    // No events have run since the abort, so this state was set inside AbortAsync itself. The
    // completion needs the event loop, which WaitDone runs.
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_TRUE(probe.done.empty()) << "OnRequestDone is posted, not raised inside the abort";
    ASSERT_TRUE(probe.WaitDone(1));
    EXPECT_EQ(probe.done.back().type, ftpConnectAsync);
    EXPECT_EQ(probe.done.back().code, 426);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Operation aborted."));
    EXPECT_FALSE(cli.Connected());
}

// The two names fail for different reasons: one lies in a directory that does not exist, the other
// is held with a deny-all share mode. Both must give a 550 made by the client, and the session
// must survive the first failure so that the second can be tried on it.
TEST_F(RetrievalTest, LocalFileThatCannotBeOpened)
{
    const QString locked = Local("locked.bin");
    {
        QFile file(locked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    // Another program holds the file for itself.
    LocalFileStream holder(locked, LocalFileStream::OpenWrite, LocalFileStream::DenyAll);

    // Each refusal names the system's reason, and the two reasons differ.
    QStringList reasons;
    srv.addFile(QStringLiteral("f.bin"), Pattern(10));
    Login();
    for (const char *name : {"missing-dir/f.bin", "locked.bin"}) {
        SCOPED_TRACE(name);
        const QString path = Local(name);
        ASSERT_TRUE(Get(QStringLiteral("f.bin"), path));
        EXPECT_EQ(probe.done.back().code, 550);
        EXPECT_EQ(cli.RequestResult(), 550);
        EXPECT_EQ(cli.StatusCode(), 550);
        const QString prefix =
            QStringLiteral("Unable to open local file ") + path + QStringLiteral(": ");
        EXPECT_TRUE(cli.LastResponse().startsWith(prefix)) << cli.LastResponse().toStdString();
        // The prefix contains the path, which differs between the two names. Cutting it off leaves
        // only the reasons, so the later comparison is not decided by the path.
        reasons << cli.LastResponse().mid(prefix.size());
        EXPECT_FALSE(reasons.last().isEmpty()) << "no reason given";
        EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
        EXPECT_TRUE(cli.Connected());
    }
    EXPECT_NE(reasons.value(0), reasons.value(1));
    // The local file is opened before anything is asked of the server, so a refusal costs neither
    // a RETR nor a data connection.
    EXPECT_FALSE(RetrSent());
    EXPECT_EQ(srv.dataConnectionCount(), 0);
    // The deny-all hold would get in the way of the check below, so it is given up first. The
    // content "keep" then shows that the refused open did not truncate the file.
    holder.close();
    EXPECT_EQ(ReadFile(locked), QByteArray("keep"));
}

TEST_F(RetrievalTest, CallerSuppliedStream)
{
    const QByteArray content = Pattern(70000);
    srv.addFile(QStringLiteral("f.bin"), content);
    Login();

    QBuffer buffer;
    buffer.setData("HEAD-and-more");
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    // The client must write from the stream's current position, without rewinding. Starting at 4
    // keeps "HEAD" and overwrites "-and-more", so the buffer ends up as "HEAD" followed by the
    // 70000 bytes.
    ASSERT_TRUE(buffer.seek(4));
    cli.SetLocalStream(&buffer);
    // Stream and file name exclude each other: setting one clears the other.
    EXPECT_TRUE(cli.LocalFileName().isEmpty());
    ASSERT_TRUE(Get(QStringLiteral("f.bin"), QString()));
    EXPECT_EQ(cli.RequestResult(), 0);
    EXPECT_TRUE(buffer.isOpen()) << "the client neither closes nor frees the caller's stream";
    EXPECT_EQ(cli.LocalStream(), &buffer);
    EXPECT_EQ(buffer.data(), QByteArray("HEAD") + content);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "no file is created";

    // Naming a file afterwards makes the client forget the stream, not free it.
    auto *owned = new QBuffer;
    owned->open(QIODevice::WriteOnly);
    cli.SetLocalStream(owned);
    const QString local = Local("after-stream.bin");
    ASSERT_TRUE(Get(QStringLiteral("f.bin"), local));
    EXPECT_EQ(cli.RequestResult(), 0);
    EXPECT_EQ(ReadFile(local), content);
    // Nothing reached the forgotten stream; the bytes went to the named file.
    EXPECT_TRUE(owned->data().isEmpty());
    // The test still owns the stream. Had the client freed it, this would be a second delete.
    delete owned;
}

TEST_F(RetrievalTest, LocalWriteFailures)
{
    // The whole file comes in one block: the server is done before the client
    // fails, and the failure must still fail the request.
    {
        srv.addFile(QStringLiteral("small.bin"), Pattern(10));
        Login();
        // With a limit of 0 even the first block is refused.
        FailingDevice device(0);
        cli.SetLocalStream(&device);
        ASSERT_TRUE(Get(QStringLiteral("small.bin"), QString()));
        EXPECT_EQ(probe.Shown(QStringLiteral("! Error writing local file")).size(), 1);
        EXPECT_EQ(cli.ByteCount(), 0) << "a block that could not be written is not counted";
        EXPECT_EQ(cli.RequestResult(), 550);
        EXPECT_EQ(probe.done.back().code, 550);
        EXPECT_TRUE(cli.LastResponse().startsWith(QStringLiteral("550 Unable to write")))
            << cli.LastResponse().toStdString();
        EXPECT_TRUE(cli.LastResponse().contains(QStringLiteral("device full")));
        EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
    }
    // A failure in the middle closes the data connection (one left unread would hold the
    // server until the time-out); the server's reply then ends the request with the
    // local reason.
    {
        srv.addFile(QStringLiteral("big.bin"), Pattern(200000));
        srv.transfer().chunkSize = 32768;
        // The pauses keep the server sending when the device fills up, so the failure falls in the
        // middle of the transfer.
        srv.transfer().chunkPauseMs = 20;
        FailingDevice device(40000);
        cli.SetLocalStream(&device);
        ASSERT_TRUE(Get(QStringLiteral("big.bin"), QString()));
        // The first transfer's late "226" was not taken for the answer to this one's PASV.
        EXPECT_EQ(cli.RequestResult(), 550);
        EXPECT_TRUE(cli.ErrorMessage().startsWith(
            QStringLiteral("550 Unable to write to the local stream: ")))
            << cli.ErrorMessage().toStdString();
        EXPECT_EQ(probe.done.back().code, cli.RequestResult());
        EXPECT_FALSE(cli.ErrorMessage().isEmpty());
        // How much fits below the limit of 40000 depends on the sizes in which the data is read,
        // so the test compares with what the device took and not with a fixed number. The refused
        // block must be missing from both sides.
        EXPECT_EQ(cli.ByteCount(), device.data.size());
        EXPECT_EQ(device.data, Pattern(200000).left(device.data.size()));
        EXPECT_TRUE(cli.Connected());
    }
}

TEST_F(RetrievalTest, ResumeContinuesTheLocalFile)
{
    const QByteArray content = Pattern(100000);
    // -1 means that no REST has come, in which case the RETR handler below serves the file from
    // its start.
    qint64 restAt = -1;
    srv.setHandler(QStringLiteral("REST"), [&](FakeFtpSession &session, const QString &arg) {
        restAt = arg.toLongLong();
        session.reply("350 Restart position accepted\r\n");
    });
    // Serves only the part after the offset. A client that sent no REST, or a wrong one, would
    // therefore end up with a local file that differs from the content.
    srv.setHandler(QStringLiteral("RETR"), [&](FakeFtpSession &session, const QString &) {
        session.serve(content.mid(restAt < 0 ? 0 : restAt), srv.transfer());
    });
    Login();

    // The offset comes from the local file's size.
    const QString local = Local("resume.bin");
    {
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content.left(40000));
    }
    std::vector<qint64> counts;
    cli.OnProgress64 = [&](TCustomFtpCli *, qint64 count, bool &) { counts.push_back(count); };
    cli.SetHostFileName(QStringLiteral("f.bin"));
    cli.SetLocalFileName(local);
    cli.RestGetAsync();
    ASSERT_TRUE(probe.WaitDone(2));
    EXPECT_EQ(probe.done.back().type, ftpRestGetAsync);
    EXPECT_EQ(probe.done.back().code, 0) << cli.LastResponse().toStdString();
    EXPECT_EQ(restAt, 40000);
    EXPECT_EQ(ReadFile(local), content);
    // ByteCount covers only what this transfer brought: 100000 - 40000 = 60000. The progress
    // counts start from the offset instead.
    EXPECT_EQ(cli.ByteCount(), 60000);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 40000) << "progress counts include the resume offset";
    EXPECT_EQ(cli.ResumeAt(), 0) << "cleared at the end of the retrieval";

    // An offset beyond the local file cannot be reached.
    const QString shorter = Local("short.bin");
    {
        QFile file(shorter);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content.left(1000));
    }
    // With this option the offset is the one set by the caller and not the size of the local file.
    // 5000 lies beyond the 1000 bytes present, so the request has to fail.
    cli.SetOptions({ftpAcceptLF, ftpNoAutoResumeAt});
    cli.SetResumeAt(5000);
    cli.SetLocalFileName(shorter);
    // The first retrieval already sent a RETR, so the check is that the number does not grow.
    const int retrBefore = srv.commands().filter(QStringLiteral("RETR")).size();
    cli.RestGetAsync();
    ASSERT_TRUE(probe.WaitDone(3));
    EXPECT_EQ(probe.done.back().code, 550);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("Unable to set resume position in local file"));
    EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
    EXPECT_EQ(srv.commands().filter(QStringLiteral("RETR")).size(), retrBefore);
    // The failed attempt neither cut the file short nor extended it to the requested offset.
    EXPECT_EQ(ReadFile(shorter), content.left(1000));
    EXPECT_TRUE(FileReleased(shorter));
}

using FullDiskRetrievalTest = RetrievalFixture<FullDiskClient>;

TEST_F(FullDiskRetrievalTest, FailureOfTheLastBufferedWriteFailsTheRequest)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#endif
    // The device exists only on some systems, so its absence skips the test.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    srv.addFile(QStringLiteral("f.bin"), Pattern(10));
    Login();
    const QString local = Local("f.bin");
    ASSERT_TRUE(Get(QStringLiteral("f.bin"), local));
    // The bytes were accepted and counted before the disk refused them, so a full count does not
    // mean success. The error that comes up afterwards must still turn the finished transfer into
    // a 550.
    EXPECT_EQ(cli.ByteCount(), 10);
    EXPECT_EQ(probe.Shown(QStringLiteral("! Error writing local file")).size(), 1);
    EXPECT_EQ(cli.RequestResult(), 550);
    EXPECT_EQ(probe.done.back().code, 550);
    EXPECT_TRUE(cli.LastResponse().startsWith(QStringLiteral("550 Unable to write local file ") +
                                              local + QStringLiteral(": ")))
        << cli.LastResponse().toStdString();
}

// Below 5000 ms the line gives milliseconds and no rate; from 5000 ms on it gives whole seconds
// and a rate rounded down: 10 / 5 = 2 and 10 / 6 = 1.
TEST_F(RetrievalTest, StatisticsFollowTheTickCounter)
{
    static const struct
    {
        // In the last row the start is 4294966296. Adding 6000 passes 2^32 and leaves 5000, and
        // the unsigned difference 5000 - 4294966296 is again 6000.
        uint32_t start;
        uint32_t elapsed;
        const char *line;
    } rows[] = {
        {1000, 4999, "! 10bytes received/sent in 4999 milliseconds"},
        {1000, 5000, "! 10bytes received/sent in 5 seconds (2bytes/sec)"},
        // The counter wraps between the start and the end of the transfer.
        {0xFFFFFFFFu - 999, 6000, "! 10bytes received/sent in 6 seconds (1bytes/sec)"},
    };
    srv.addFile(QStringLiteral("f.bin"), Pattern(10));
    Login();
    uint32_t tick = 0;
    // Puts the default tick source back on every way out of the test, including a failed ASSERT.
    // The source refers to the local tick, and as the guard is declared after tick, it is
    // destroyed first, while tick still exists.
    struct TickGuard
    {
        ~TickGuard() { SetTickCountSource({}); }
    } restoreTicks;
    SetTickCountSource([&tick] { return tick; });
    bool advanced = false;
    uint32_t elapsed = 0;
    // The clock moves once per transfer, in its first progress event. That lies after the start
    // tick was taken and before the end is measured, so the duration is exactly the row's value
    // however long the real transfer takes.
    cli.OnProgress64 = [&](TCustomFtpCli *, qint64, bool &) {
        if (!advanced)
            tick += elapsed;
        advanced = true;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        tick = row.start;
        elapsed = row.elapsed;
        advanced = false;
        const int before = Statistics().size();
        ASSERT_TRUE(Get(QStringLiteral("f.bin"), Local("f.bin")));
        EXPECT_EQ(cli.RequestResult(), 0);
        const QStringList stats = Statistics();
        ASSERT_EQ(stats.size(), before + 1);
        EXPECT_EQ(stats.back(), QString::fromLatin1(row.line));
        EXPECT_EQ(cli.DurationMsecs(), int(row.elapsed));
        // Compared as unsigned, since the last row's start is larger than a signed 32-bit number
        // can hold.
        EXPECT_EQ(uint32_t(cli.StartTick()), row.start);
    }
}

//---------------------------------------------------------------------------
// Data connection failures

TEST_F(RetrievalTest, DataConnectionFailuresEndAtOnce)
{
    // Listening and closing again yields a port number on which nothing listens any more, so that
    // a connection to it is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    // A 227 reply carries the port as two numbers, high byte first: port 50000 is sent as 195,80,
    // since 195 * 256 + 80 = 50000.
    const QByteArray refused = QStringLiteral("227 Entering Passive Mode (127,0,0,1,%1,%2)\r\n")
                                   .arg(deadPort / 256)
                                   .arg(deadPort % 256)
                                   .toLatin1();

    static const struct
    {
        // An empty text selects the well-formed reply that names the dead port.
        const char *pasvReply;
        // The expected error message, or null where only its beginning is checked.
        const char *lastResponse;
        // Whether RETR goes out at all. It does so only when the reply held a usable port; the
        // other rows fail while the reply is being read.
        bool retrSent;
    } rows[] = {
        // A fresh client answered 200 to PASV has no passive reply at all.
        {"200 PASV ignored\r\n", "550 No passive mode reply to take the data port from", false},
        {"227 Entering Passive Mode (127,0,0,1,x,1)\r\n",
         "550 Passive mode reply without a valid data port: "
         "227 Entering Passive Mode (127,0,0,1,x,1)",
         false},
        {"227 Entering Passive Mode\r\n",
         "550 Passive mode reply without a valid data port: 227 Entering Passive Mode", false},
        {"227 Entering Passive Mode (127,0,0,1,{p1}\r\n", nullptr, false},
        {"227 Entering Passive Mode (127,0,0,1,,)\r\n",
         "550 Passive mode reply without a valid data port: "
         "227 Entering Passive Mode (127,0,0,1,,)",
         false},
        {"", "Unable to establish data connection - Winsock - Connection refused (#10061)", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.pasvReply);
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        srv.addFile(QStringLiteral("f.bin"), Pattern(10));
        srv.setPasvReply(*row.pasvReply ? QByteArray(row.pasvReply) : refused);
        ASSERT_TRUE(LogIn(srv, cli, probe));
        const QString local = dir.filePath(QStringLiteral("f.bin"));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(local);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(2));

        EXPECT_EQ(probe.done.back().type, ftpGetAsync);
        EXPECT_EQ(probe.done.back().code, 550);
        EXPECT_EQ(cli.RequestResult(), 550);
        EXPECT_EQ(cli.StatusCode(), 550);
        // When RETR went out, the server's late reply to it still becomes
        // LastResponse; ErrorMessage keeps the failure.
        if (row.lastResponse) {
            EXPECT_EQ(cli.ErrorMessage(), QString::fromLatin1(row.lastResponse));
        } else {
            EXPECT_TRUE(cli.ErrorMessage().startsWith(
                QStringLiteral("550 Passive mode reply without a valid data port: ")));
        }
        // With no RETR sent there is no later reply, so the failure itself is still the last
        // response.
        if (!row.retrSent) {
            EXPECT_EQ(cli.LastResponse(), cli.ErrorMessage());
        }
        EXPECT_EQ(cli.DataSocket()->State(), wsClosed);
        EXPECT_TRUE(FileReleased(local));
        // The file was created before the data connection was tried, and it stays behind empty.
        EXPECT_TRUE(ReadFile(local).isEmpty());
        EXPECT_EQ(!srv.commands().filter(QStringLiteral("RETR")).isEmpty(), row.retrSent);
        EXPECT_TRUE(cli.Connected());
    }
}

// The data connection goes to the server the control connection reached,
// whatever host a 227 reply names, unless UsePasvAddress is set.
TEST_F(RetrievalTest, PassiveAddressComesFromTheControlConnection)
{
    const QByteArray content = Pattern(5000);
    for (bool usePasvAddress : {false, true}) {
        SCOPED_TRACE(usePasvAddress);
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        srv.addFile(QStringLiteral("f.bin"), content);

        // Another host, which the reply names, listening on the same port. It
        // serves the file once it has both the connection and the RETR.
        QTcpServer other;
        int otherConnections = 0;
        bool otherListening = false;
        QTcpSocket *otherSocket = nullptr;
        FakeFtpSession *retrSession = nullptr;
        // The connection and the RETR may come in either order, and both handlers call this. The
        // first call finds one of the two missing and returns; the second sends the data and the
        // 226. Clearing retrSession afterwards prevents a second answer.
        const auto serveFromOther = [&] {
            if (!otherSocket || !retrSession)
                return;
            otherSocket->write(content);
            otherSocket->disconnectFromHost();
            retrSession->reply("226 Transfer complete\r\n");
            retrSession = nullptr;
        };
        QObject::connect(&other, &QTcpServer::newConnection, [&] {
            ++otherConnections;
            otherSocket = other.nextPendingConnection();
            serveFromOther();
        });
        srv.setHandler(QStringLiteral("PASV"), [&](FakeFtpSession &session, const QString &) {
            const quint16 port = session.openPassive();
            // The same port is open on both addresses, so the host the client picks alone decides
            // which server gets the connection.
            otherListening = other.listen(QHostAddress(QStringLiteral("127.0.0.2")), port);
            session.reply(QStringLiteral("227 Entering Passive Mode (127,0,0,2,%1,%2)\r\n")
                              .arg(port / 256)
                              .arg(port % 256)
                              .toLatin1());
        });
        // Without UsePasvAddress the server's own RETR handling stays in place and sends the file
        // over its own passive port.
        if (usePasvAddress)
            srv.setHandler(QStringLiteral("RETR"), [&](FakeFtpSession &session, const QString &) {
                session.reply("150 Opening BINARY mode data connection\r\n");
                retrSession = &session;
                serveFromOther();
            });

        EXPECT_FALSE(cli.UsePasvAddress()) << "off by default";
        cli.SetUsePasvAddress(usePasvAddress);
        ASSERT_TRUE(LogIn(srv, cli, probe));
        const QString local = dir.filePath(QStringLiteral("f.bin"));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(local);
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(2));
        // Whether the second address can be used is known only after PASV has been handled, so the
        // skip cannot come any earlier.
        if (!otherListening)
            GTEST_SKIP() << "cannot listen on 127.0.0.2";

        EXPECT_EQ(cli.RequestResult(), 0) << cli.LastResponse().toStdString();
        EXPECT_EQ(ReadFile(local), content);
        // The stored reply is the server's text as sent, without its line end, even when the
        // address in it was not used.
        EXPECT_EQ(cli.PasvResponse(), QStringLiteral("227 Entering Passive Mode (127,0,0,2,%1,%2)")
                                          .arg(other.serverPort() / 256)
                                          .arg(other.serverPort() % 256));
        // Each run makes exactly one data connection, and it must reach the host that the setting
        // calls for.
        EXPECT_EQ(otherConnections, usePasvAddress ? 1 : 0);
        EXPECT_EQ(srv.dataConnectionCount(), usePasvAddress ? 0 : 1);
    }
}

//---------------------------------------------------------------------------
// Receive buffer

TEST_F(RetrievalTest, ReceiveBufferIsNeverShrunk)
{
    const int system = PlainSocket::DefaultReceiveBuffer();
    ASSERT_GT(system, 0);
    // If the default were 8192 or less, the test could not tell a buffer left alone from one that
    // was set.
    if (system <= 8192)
        GTEST_SKIP() << "the system's buffer is not larger than the setting";
    static const struct
    {
        int setting;
        // For a growing row the setting is twice the system's size, worked out at run time, and
        // the row's own number is not used.
        bool grow;
    } rows[] = {{8192, false}, {1024, false}, {0, true}};
    for (const auto &row : rows) {
        const int setting = row.grow ? system * 2 : row.setting;
        SCOPED_TRACE(setting);
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        srv.addFile(QStringLiteral("f.bin"), Pattern(100));
        EXPECT_EQ(cli.DataSocketRcvBufSize(), 8192);
        cli.SetDataSocketRcvBufSize(setting);
        int seen = -1;
        // The size is read during the transfer, while the data socket is open. -1 marks that no
        // value has been taken, so only the first event counts.
        cli.OnProgress64 = [&](TCustomFtpCli *c, qint64, bool &) {
            if (seen < 0)
                seen = c->DataSocket()->SocketRcvBufSize();
        };
        ASSERT_TRUE(LogIn(srv, cli, probe));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(dir.filePath(QStringLiteral("f.bin")));
        cli.GetAsync();
        ASSERT_TRUE(probe.WaitDone(2));
        EXPECT_EQ(cli.RequestResult(), 0);
        // A setting above the system's size must be applied exactly. A smaller one, such as the
        // default of 8192, must leave at least the system's size.
        if (row.grow) {
            EXPECT_EQ(seen, setting);
        } else {
            EXPECT_GE(seen, system);
        }
    }
}

//---------------------------------------------------------------------------
// Listings, uploads and ABOR

TEST_F(RetrievalTest, ListingsShareTheRetrievalFlow)
{
    // The last line has no line end on purpose: the file must not gain one, and the line display
    // must not lose the line.
    srv.setListing("line one\r\nline two\r\nlast line without end");
    Login();

    const QString local = Local("listing.txt");
    cli.SetLocalFileName(local);
    std::size_t before = probe.done.size();
    cli.DirAsync();
    ASSERT_TRUE(probe.WaitDone(before + 1));
    EXPECT_EQ(probe.done.back().type, ftpDirAsync);
    EXPECT_EQ(probe.done.back().code, 0);
    EXPECT_EQ(ReadFile(local), QByteArray("line one\r\nline two\r\nlast line without end"));
    // No host file name has been set yet, so the command goes out without an argument. The NLST
    // further down takes "*.txt" from it.
    EXPECT_EQ(srv.commands().last(), QStringLiteral("LIST"));

    QStringList shown;
    cli.OnDisplayFile = [&](TCustomFtpCli *, QString &line) { shown << line; };
    // With this flag the listing is also passed on line by line, with the line ends removed.
    cli.SetDisplayFileFlag(true);
    cli.SetHostFileName(QStringLiteral("*.txt"));
    before = probe.done.size();
    cli.LsAsync();
    ASSERT_TRUE(probe.WaitDone(before + 1));
    EXPECT_EQ(probe.done.back().code, 0);
    EXPECT_EQ(srv.commands().last(), QStringLiteral("NLST *.txt"));
    EXPECT_EQ(shown, QStringList({QStringLiteral("line one"), QStringLiteral("line two"),
                                  QStringLiteral("last line without end")}));
}

TEST_F(RetrievalTest, UploadsEndWithAClearRefusal)
{
    Login();
    cli.SetLocalFileName(Local("up.bin"));
    cli.SetHostFileName(QStringLiteral("up.bin"));
    static const struct
    {
        // The request to start, as a member pointer, so that both uploads run through the same
        // checks.
        void (TCustomFtpCli::*start)();
        TFtpRequest type;
        const char *text;
    } rows[] = {
        {&TCustomFtpCli::PutAsync, ftpPutAsync,
         "550 Uploads (STOR) are not supported by this client"},
        {&TCustomFtpCli::AppendAsync, ftpAppendAsync,
         "550 Uploads (APPE) are not supported by this client"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const std::size_t before = probe.done.size();
        (cli.*row.start)();
        ASSERT_TRUE(probe.WaitDone(before + 1));
        EXPECT_EQ(probe.done.back().type, row.type);
        EXPECT_EQ(probe.done.back().code, 550);
        EXPECT_EQ(cli.LastResponse(), QString::fromLatin1(row.text));
        EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
        EXPECT_EQ(cli.DataSocket()->State(), wsClosed);
    }
    // The client refuses by itself; neither command reaches the server.
    EXPECT_TRUE(srv.commands().filter(QStringLiteral("STOR")).isEmpty());
    EXPECT_TRUE(srv.commands().filter(QStringLiteral("APPE")).isEmpty());
    EXPECT_TRUE(cli.Connected());
}

TEST_F(RetrievalTest, AborStopsARunningTransfer)
{
    srv.addFile(QStringLiteral("f.bin"), Pattern(100000));
    // The server sends 40000 bytes and then holds back the rest for a minute, so the transfer is
    // still open when ABOR is sent.
    srv.transfer().stallAfter = 40000;
    srv.transfer().stallMs = 60000;
    Login();
    const QString local = Local("f.bin");
    cli.SetHostFileName(QStringLiteral("f.bin"));
    cli.SetLocalFileName(local);
    cli.GetAsync();
    // Waiting for all the bytes sent before the stall fixes the length of the partial file, which
    // the last check relies on.
    ASSERT_TRUE(WaitUntil([&] { return cli.ByteCount() >= 40000; }));
    EXPECT_EQ(cli.State(), ftpWaitingResponse);

    // ABOR takes over the reply handling: its own reply (426, below 500)
    // counts as success and ends the request.
    cli.AbortXferAsync();
    ASSERT_TRUE(probe.WaitDone(2));
    EXPECT_EQ(srv.commands().last(), QStringLiteral("ABOR"));
    // ABOR adds no completion of its own. The retrieval, second after the login, is what ends, and
    // it keeps its type.
    EXPECT_EQ(probe.done.back().type, ftpGetAsync);
    EXPECT_EQ(probe.done.back().code, 0);
    EXPECT_EQ(cli.StatusCode(), 426);
    // Unlike an abort from the progress event, ABOR closes the data connection only and leaves the
    // session open.
    EXPECT_TRUE(cli.Connected());
    EXPECT_EQ(cli.DataSocket()->State(), wsClosed);
    EXPECT_TRUE(FileReleased(local));
    EXPECT_EQ(ReadFile(local), Pattern(100000).left(40000));
}

} // namespace
