/*
 * Runs package downloads and deliveries against FTP servers scripted in their own process, and
 * checks the file left on disk, the reason given, the log and what the server reports it sent. A
 * shared fixture holds the directory, client, log and publisher key; its helpers start a server,
 * sign the payload and build a download, so signing has to come before building a download that is
 * to carry the key. Tables of rows drive the session endings and the continued downloads. The last
 * tests hand in the tries, random shares and waits, and so check the retry schedule without a
 * network or real time.
 */
#include "ScriptedServerProcess.h"

#include "ftp/FtpCli.h"
#include "settings/ServerAddress.h"
#include "sign/Signature.h"
#include "update/PackageDelivery.h"
#include "update/PackageDownload.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

// The package download and its delivery from several servers against the scripted server
// in its own process: servers that end the session their own way, trickle, are busy or
// down, serve a bad signature, and downloads cut short and continued.

namespace {

constexpr qint64 kSize = 3 * 1024 * 1024;
/// Generous: under Wine on a busy machine a login alone may take a few seconds.
constexpr int kTimeoutSecs = 5;

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening for writing empties a file that is already there, so SignPayload can write signed.bin a
// second time. A failed open or a short write gives false.
bool WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

/// A port on 127.0.0.1 where nothing listens.
quint16 ClosedPort()
{
    // Listening without naming a port lets the system choose a free one. The number is read before
    // close(), since a closed QTcpServer reports port 0, and 0 is what the caller takes as
    // failure.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

int Count(const QStringList &lines, const QString &text)
{
    int count = 0;
    for (const QString &line : lines)
        count += line.contains(text) ? 1 : 0;
    return count;
}

class DeliveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        client.SetTimeout(kTimeoutSecs);
        client.SetOptions({ftpAcceptLF});
    }

    /// Starts `server` on the payload with `options`.
    void Start(ScriptedServerProcess &server, const QString &scenario, QStringList options = {})
    {
        // The size is added to a copy of the caller's options. A failed ASSERT leaves only this
        // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
        options << QStringLiteral("--size") << QString::number(kSize);
        ASSERT_TRUE(server.start(scenario, options)) << server.errorString().toStdString();
    }

    /// The download as payroll-update makes it, from `server` ("127.0.0.1:PORT").
    TPackageDownload Download(const QString &server)
    {
        TPackageDownload download = TPackageDownload::FromUpdateServer(server);
        download.PassWord = QStringLiteral("operator");
        // The same local path for each server and each run is what lets a second run find the
        // partial file of the first.
        download.LocalPath = Package();
        download.Resume = true;
        download.QuitWhenDone = true;
        download.PublisherKey = publisherKey;
        download.OnLog = [this](const QString &line) { log << line; };
        return download;
    }
    TPackageDownload Download(const ScriptedServerProcess &server)
    {
        return Download(QString::fromLatin1(server.hostAndPort()));
    }

    /// Makes a publisher key and writes the payload's signature (`good`) or another file's.
    void SignPayload(bool good, QString *sigPath)
    {
        ASSERT_TRUE(Signature::Initialise());
        // The pair is made once per test. A good and a bad signature then come from one key, and
        // the bad one fails for the bytes it covers, which differ in one bit, and not for its
        // signer.
        if (!keys)
            keys.emplace(Signature::GenerateKeyPair());
        publisherKey = QString::fromLatin1(Signature::ToText(keys->Public));
        const QString signedFile = dir.filePath(QStringLiteral("signed.bin"));
        QByteArray bytes = ScriptedPayload(kSize);
        if (!good)
            bytes[0] = char(bytes[0] ^ 1);
        ASSERT_TRUE(WriteAll(signedFile, bytes));
        const auto signature = Signature::SignFile(signedFile, keys->Secret, nullptr);
        ASSERT_TRUE(signature);
        *sigPath = dir.filePath(good ? QStringLiteral("good.sig") : QStringLiteral("bad.sig"));
        ASSERT_TRUE(WriteAll(*sigPath, Signature::ToText(*signature)));
    }

    QString Package() const { return dir.filePath(QStringLiteral("zpayroll.exe")); }
    QString Partial() const { return Package() + QStringLiteral(".partial"); }
    std::string Log() const { return log.join(QLatin1Char('\n')).toStdString(); }

    QTemporaryDir dir;
    TFtpClient client;
    QStringList log;
    std::optional<Signature::TKeyPair> keys;
    QString publisherKey;
};

//----------------------------------------------------------------------------
// How a server ends the session

struct EndingRow
{
    const char *name;
    const char *scenario;
    // Split at spaces with empty parts dropped: an empty string gives no argument at all, and a
    // value with a space in it cannot be written here.
    const char *options;
    bool counted;
    /// Part of the reason of a download that does not count.
    const char *reason;
};

// gtest finds this by argument-dependent lookup, so it stays in the namespace of the row type.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const EndingRow &row, std::ostream *os)
{
    *os << row.name;
}

class EndingTest : public DeliveryTest, public ::testing::WithParamInterface<EndingRow>
{
};

TEST_P(EndingTest, CountsOnlyAWholeFileAndSaysWhyInTheServersWords)
{
    const EndingRow &row = GetParam();
    ScriptedServerProcess server;
    ASSERT_NO_FATAL_FAILURE(
        Start(server, QString::fromLatin1(row.scenario),
              QString::fromLatin1(row.options).split(QLatin1Char(' '), Qt::SkipEmptyParts)));

    // Started once the server is up, so its start-up does not count against the bound below, which
    // is (5 + 2) * 1000 + 1000 = 8000 ms.
    QElapsedTimer elapsed;
    elapsed.start();
    TPackageDownload::TResult result = Download(server).Run(client);
    // The package stays open for the extraction; on Windows nobody else may read it meanwhile.
    result.Package.reset();
    // A trickle that never ends is cut within the time-out and the guard's next look.
    EXPECT_LT(elapsed.elapsed(), (kTimeoutSecs + 2) * 1000 + 1000) << Log();

    EXPECT_EQ(result.Counted, row.counted) << Log();
    if (row.counted) {
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both arrays of 3 MiB when they
        // differ.
        EXPECT_TRUE(ReadAll(Package()) == ScriptedPayload(kSize));
    } else {
        EXPECT_TRUE(result.Reason.contains(QLatin1String(row.reason)))
            << result.Reason.toStdString();
        EXPECT_FALSE(QFile::exists(Package()));
    }
    EXPECT_FALSE(result.Reason.contains(QLatin1String("No Error"))) << result.Reason.toStdString();
}

// The lambda makes the row's name the test's name, so names must be unique and made of letters,
// digits and underscores. The trickle row expects the text for a slow transfer and not a time-out,
// because its bytes keep coming.
INSTANTIATE_TEST_SUITE_P(
    Servers, EndingTest,
    ::testing::Values(
        EndingRow{"ControlClosedRightAfter226", "done-then-close", "", true, ""},
        EndingRow{"TrickleForEver", "complete", "--chunk 1 --pause 400", false, "too slow: "},
        EndingRow{"Unsolicited421AfterCwd", "421-after-CWD", "", false,
                  "closed the session: 421 Service not available, closing control connection"},
        EndingRow{"Unsolicited421AfterType", "421-after-TYPE", "", false,
                  "closed the session: 421 Service not available, closing control connection"},
        EndingRow{"Unsolicited421AfterSize", "421-after-SIZE", "", false,
                  "closed the session: 421 Service not available, closing control connection"},
        EndingRow{"ClosedAfterCwdWithoutAWord", "close-after-CWD", "", false,
                  "127.0.0.1 closed the connection"}),
    [](const auto &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------
// A download cut short, continued by the next run

struct ResumeRow
{
    const char *name;
    /// Options of the server of the second run.
    const char *options;
    /// The partial package is damaged between the runs.
    bool damaged;
    /// The second run sends REST.
    bool rest;
    /// Data bytes the second server sends.
    qint64 sent;
};

void PrintTo(const ResumeRow &row, std::ostream *os)
{
    *os << row.name;
}

class ResumeTest : public DeliveryTest, public ::testing::WithParamInterface<ResumeRow>
{
};

// Must lie above offset 1000, where the partial is damaged, and below kSize. With 2097152 of
// 3145728 bytes received, 1048576 are left for the second run.
constexpr qint64 kCutAt = 2 * 1024 * 1024;

TEST_P(ResumeTest, OnlyAnUnchangedFileIsContinuedAndOnlyAWholeOneCounts)
{
    const ResumeRow &row = GetParam();
    QString sig;
    ASSERT_NO_FATAL_FAILURE(SignPayload(true, &sig));

    // The first server stops sending at kCutAt, as a dropped link would: the run ends in
    // the time-out with everything that came before.
    ScriptedServerProcess cutting;
    // The stall of 600000 ms is far longer than the client's 5 seconds, so it is the client that
    // gives up.
    ASSERT_NO_FATAL_FAILURE(
        Start(cutting, QStringLiteral("complete"),
              {QStringLiteral("--stall-at"), QString::number(kCutAt), QStringLiteral("--stall-ms"),
               QStringLiteral("600000"), QStringLiteral("--sig"), sig}));
    const TPackageDownload::TResult first = Download(cutting).Run(client);
    ASSERT_FALSE(first.Counted) << Log();
    EXPECT_FALSE(QFile::exists(Package()));
    // The exact size matters: the second run asks for REST at this offset, and the byte counts in
    // the rows are worked out from it.
    ASSERT_EQ(QFileInfo(Partial()).size(), kCutAt) << Log();
    if (row.damaged) {
        // ReadWrite keeps the content, where WriteOnly would empty the file. One byte is
        // overwritten in place, so the size is still kCutAt and does not betray the damage. The
        // file closes at the end of this block, before the second run.
        QFile partial(Partial());
        ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
        partial.seek(1000);
        ASSERT_EQ(partial.write("X"), 1);
    }

    ScriptedServerProcess server;
    ASSERT_NO_FATAL_FAILURE(
        Start(server, QStringLiteral("complete"),
              QStringList{QStringLiteral("--sig"), sig} +
                  QString::fromLatin1(row.options).split(QLatin1Char(' '), Qt::SkipEmptyParts)));
    // Without this, lines of the first run would count in the checks below.
    log.clear();
    TPackageDownload::TResult second = Download(server).Run(client);
    second.Package.reset();
    EXPECT_TRUE(second.Counted) << Log();
    EXPECT_TRUE(second.Verified);
    EXPECT_TRUE(ReadAll(Package()) == ScriptedPayload(kSize));
    EXPECT_FALSE(QFile::exists(Partial()));
    EXPECT_FALSE(QFile::exists(Partial() + QStringLiteral(".info")));

    const ScriptedServerReport report = server.report();
    ASSERT_TRUE(report.valid) << server.diagnostics().toStdString();
    const QString rest = QStringLiteral("REST %1").arg(kCutAt);
    EXPECT_EQ(report.commands.contains(rest), row.rest)
        << report.commands.join(QLatin1String(" | ")).toStdString();
    // Also expected when the server refuses REST: that row has rest set, and the line is logged
    // once although the whole file is then sent.
    EXPECT_EQ(Count(log, QStringLiteral("Resuming at %1 of %2 bytes").arg(kCutAt).arg(kSize)),
              row.rest ? 1 : 0)
        << Log();
    // The signature is a few bytes; the rest is the package.
    EXPECT_GE(report.bytesSent, row.sent);
    EXPECT_LT(report.bytesSent, row.sent + 1024) << Log();
}

// The last column is 1048576 bytes when only the missing part is fetched and 3145728 for a fresh
// start. The damaged partial costs both, 4194304: it is continued first, fails its signature once
// whole, and is then fetched from the beginning in the same run.
INSTANTIATE_TEST_SUITE_P(
    Runs, ResumeTest,
    ::testing::Values(
        ResumeRow{"UnchangedFileOnlyTheMissingBytes", "", false, true, kSize - kCutAt},
        ResumeRow{"ChangedFileStartsAfresh", "--mdtm 20260102030405", false, false, kSize},
        ResumeRow{"RestRefusedStartsAfresh", "--rest-refused", false, true, kSize},
        ResumeRow{"DamagedPartialFailsItsSignatureAndIsFetchedAgain", "", true, true,
                  kSize - kCutAt + kSize}),
    [](const auto &info) { return std::string(info.param.name); });

//----------------------------------------------------------------------------
// Several servers

TEST_F(DeliveryTest, AServerThatIsDownOrServesABadSignatureIsPassedForTheNext)
{
    QString good, bad;
    ASSERT_NO_FATAL_FAILURE(SignPayload(true, &good));
    ASSERT_NO_FATAL_FAILURE(SignPayload(false, &bad));
    ScriptedServerProcess badMirror, origin;
    ASSERT_NO_FATAL_FAILURE(
        Start(badMirror, QStringLiteral("complete"), {QStringLiteral("--sig"), bad}));
    ASSERT_NO_FATAL_FAILURE(
        Start(origin, QStringLiteral("complete"), {QStringLiteral("--sig"), good}));
    const quint16 down = ClosedPort();
    ASSERT_NE(down, 0);

    TPackageDelivery delivery;
    const QString downServer = QStringLiteral("127.0.0.1:%1").arg(down);
    // The separators are uneven, a comma with and without a space, so the size check below also
    // covers the splitting.
    delivery.Servers =
        ServerAddress::SplitList(QStringLiteral("%1, %2,%3")
                                     .arg(downServer, QString::fromLatin1(badMirror.hostAndPort()),
                                          QString::fromLatin1(origin.hostAndPort())));
    ASSERT_EQ(delivery.Servers.size(), 3);
    delivery.MakeDownload = [this](const QString &server) { return Download(server); };
    TPackageDelivery::TResult result = delivery.Run(client);
    result.Download.Package.reset();

    EXPECT_TRUE(result.Download.Counted) << Log();
    EXPECT_TRUE(result.Download.Verified);
    EXPECT_EQ(result.Server, QString::fromLatin1(origin.hostAndPort()));
    // Each failure is logged exactly once, so neither the closed port nor the mirror with the bad
    // signature was tried a second time.
    EXPECT_EQ(Count(log, QStringLiteral("refused the connection on port %1").arg(down)), 1)
        << Log();
    EXPECT_EQ(Count(log, QStringLiteral("Package signature does not match")), 1) << Log();
    EXPECT_TRUE(ReadAll(Package()) == ScriptedPayload(kSize));
}

TEST_F(DeliveryTest, ABusyServerIsTriedAgainAfterGrowingWaits)
{
    ScriptedServerProcess busy;
    ASSERT_NO_FATAL_FAILURE(
        Start(busy, QStringLiteral("complete"), {QStringLiteral("--busy"), QStringLiteral("2")}));
    TPackageDelivery delivery;
    delivery.Servers = {QString::fromLatin1(busy.hostAndPort())};
    delivery.RetryForSeconds = 20;
    delivery.FirstWaitMs = 100;
    delivery.OnLog = [this](const QString &line) { log << line; };
    delivery.MakeDownload = [this](const QString &server) { return Download(server); };
    const TPackageDelivery::TResult result = delivery.Run(client);

    EXPECT_TRUE(result.Download.Counted) << Log();
    EXPECT_EQ(Count(log, QStringLiteral("try later")), 2) << Log();
    EXPECT_EQ(Count(log, QStringLiteral(" busy: trying again in ")), 2) << Log();
    const ScriptedServerReport report = busy.report();
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(report.connections, 3);
}

TEST_F(DeliveryTest, ABusyServerIsGivenUpAtTheBound)
{
    ScriptedServerProcess busy;
    ASSERT_NO_FATAL_FAILURE(Start(busy, QStringLiteral("complete"),
                                  {QStringLiteral("--busy"), QStringLiteral("1000")}));
    TPackageDelivery delivery;
    delivery.Servers = {QString::fromLatin1(busy.hostAndPort())};
    delivery.RetryForSeconds = 1;
    delivery.FirstWaitMs = 300;
    // Half of each bound: waits of 0.15 and 0.3 s fit, the third (0.6 s) passes the bound.
    delivery.Random = [] { return 0.5; };
    delivery.OnLog = [this](const QString &line) { log << line; };
    delivery.MakeDownload = [this](const QString &server) { return Download(server); };
    const TPackageDelivery::TResult result = delivery.Run(client);

    EXPECT_FALSE(result.Download.Counted);
    EXPECT_TRUE(result.Download.TryLater);
    EXPECT_TRUE(result.Download.Reason.contains(QLatin1String("refused the session: 421")))
        << result.Download.Reason.toStdString();
    EXPECT_TRUE(result.Server.isEmpty());
    const ScriptedServerReport report = busy.report();
    ASSERT_TRUE(report.valid);
    // The schedule gives three: the first try and one after each wait that fits, 150 + 300 = 450
    // ms. Another 600 would make 1050, over the 1000 allowed. The range leaves room for the time
    // the connections themselves take.
    EXPECT_GE(report.connections, 2);
    EXPECT_LE(report.connections, 4);
}

//----------------------------------------------------------------------------
// The pure parts

TEST(DeliveryPartsTest, Waits)
{
    // The expected wait is random * min(30000, 1000 * growth^(round - 1)), with rounds counted
    // from 1. Round 5 at growth 2 has the bound 16000, and half of it is 8000; round 6 would have
    // 32000 and is held at 30000, so half gives 15000. A growth of 0.5 counts as 1 and leaves the
    // bound at 1000.
    const struct
    {
        int round;
        double random;
        double growth;
        int ms;
    } waits[] = {
        // Full jitter: anything from nothing up to the bound.
        {1, 0.0, 2.0, 0},
        {1, 0.5, 2.0, 500},
        {1, 0.999, 2.0, 999},
        {2, 0.5, 2.0, 1000},
        {3, 0.25, 2.0, 1000},
        {5, 0.5, 2.0, 8000},
        // Held at the cap, however many rounds.
        {6, 0.5, 2.0, 15000},
        {40, 0.999, 2.0, 29970},
        {3, 0.5, 3.0, 4500},
        {4, 0.5, 3.0, 13500},
        {5, 0.5, 3.0, 15000},
        // A growth below one does not shrink the waits.
        {4, 0.5, 0.5, 500},
    };
    for (const auto &row : waits)
        EXPECT_EQ(TPackageDelivery::WaitMs(row.round, row.random, 1000, 30000, row.growth), row.ms)
            << "round " << row.round << ", random " << row.random << ", growth " << row.growth;
}

// The waits an unattended run makes between the tries of a server that stays busy, with the
// random share and the waiting itself handed in: bounds of 0.2, 0.6, 1.8 s, then 4 s,
// until the next wait would pass the time set for retries.
TEST(DeliveryPartsTest, FleetWaitsBetweenTheTriesOfABusyServer)
{
    TPackageDelivery delivery;
    delivery.UseFleetWaits();
    delivery.Servers = {QStringLiteral("busy.example")};
    delivery.RetryForSeconds = 20;
    QStringList lines;
    delivery.OnLog = [&lines](const QString &line) { lines << line; };
    int tries = 0;
    // Takes the place of a real download, so no server is contacted and the client goes unused.
    // Each try reports a session refused for now, which is what leads to another wait.
    delivery.Try = [&tries](const QString &, TFtpClient &) {
        ++tries;
        TPackageDownload::TResult busy;
        busy.Failure = TPackageDownload::TFailure::SessionRefused;
        busy.TryLater = true;
        return busy;
    };
    const double shares[] = {0.5, 0.25, 0.75, 0.125, 0.5, 0.0, 0.875};
    size_t drawn = 0;
    // After the seventh draw the index stays on the last share, so each further wait is 0.875 *
    // 4000 = 3500 ms.
    delivery.Random = [&] { return shares[std::min(drawn++, std::size(shares) - 1)]; };
    QList<int> waited;
    // Records the wait and returns at once. The 20 seconds cannot run out on a clock here, so the
    // waits asked for have to be added up.
    delivery.Wait = [&waited](int ms) {
        waited << ms;
        return true;
    };
    TFtpClient client;
    const TPackageDelivery::TResult result = delivery.Run(client);

    EXPECT_FALSE(result.Download.Counted);
    EXPECT_TRUE(result.Download.TryLater);
    // Shares times bounds: 0.5 * 200, 0.25 * 600, 0.75 * 1800, then shares of 4000. They add up to
    // 18100 ms; one more 3500 would make 21600, over the 20000 allowed. Ten waits lie between
    // eleven tries.
    EXPECT_EQ(waited, (QList<int>{100, 150, 1350, 500, 2000, 0, 3500, 3500, 3500, 3500}));
    EXPECT_EQ(tries, 11);
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines.front(), QStringLiteral("busy.example busy: trying again in 0.10 seconds"));
    EXPECT_EQ(lines.back(), QStringLiteral("busy.example busy: trying again in 3.50 seconds"));
}

// A server that takes the session after two refusals ends the waits; one that fails
// otherwise is not tried again.
TEST(DeliveryPartsTest, OnlyBusyServersAreTriedAgain)
{
    TPackageDelivery delivery;
    delivery.UseFleetWaits();
    delivery.Servers = {QStringLiteral("down.example"), QStringLiteral("busy.example")};
    delivery.RetryForSeconds = 20;
    QStringList tried;
    delivery.Try = [&tried](const QString &server, TFtpClient &) {
        // Noted before it is counted, so the count includes the present try: the first two tries
        // of the busy server are refused and the third succeeds.
        tried << server;
        TPackageDownload::TResult result;
        if (server == QLatin1String("down.example")) {
            result.Failure = TPackageDownload::TFailure::ConnectionRefused;
        } else if (tried.count(server) <= 2) {
            result.Failure = TPackageDownload::TFailure::SessionRefused;
            result.TryLater = true;
        } else {
            result.Counted = true;
        }
        return result;
    };
    delivery.Random = [] { return 0.5; };
    QList<int> waited;
    delivery.Wait = [&waited](int ms) {
        waited << ms;
        return true;
    };
    TFtpClient client;
    const TPackageDelivery::TResult result = delivery.Run(client);

    EXPECT_TRUE(result.Download.Counted);
    EXPECT_EQ(result.Server, QStringLiteral("busy.example"));
    EXPECT_EQ(tried, (QStringList{QStringLiteral("down.example"), QStringLiteral("busy.example"),
                                  QStringLiteral("busy.example"), QStringLiteral("busy.example")}));
    // Half of the bounds 200 and 600. The server that was down adds no wait.
    EXPECT_EQ(waited, (QList<int>{100, 300}));
}

} // namespace
