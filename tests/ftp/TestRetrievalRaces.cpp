/*
 * One parameterised test takes each row of a table, starts a server process with the row's
 * scenario and options, and drives the client's blocking calls against it. The client's handlers,
 * set before Connect, record what is shown and carry out the row's interference from inside the
 * running transfer. They leave their traces in fixture fields, which the test body reads once the
 * calls have returned. The checks then compare the client's results, the bytes of the local file
 * and the server's own report, which is fetched after the last client call and before the server
 * is stopped.
 */
#include "FileReleased.h"
#include "ScriptedServerProcess.h"

#include "files/LocalFileStream.h"
#include "ftp/FtpCli.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>

// The download sequence of the window (login, CWD, TYPE, SIZE, RETR) against
// the scripted server in its own process, with the client's progress handler
// running nested event loops, blocking calls and aborts at the moments where
// replies, data and closes cross.

namespace {

// 3145728 bytes. The server gets it as --size and ScriptedPayload builds the expected content from
// it, so both sides must use this one constant.
constexpr qint64 kFileSize = 3 * 1024 * 1024;
// Both time checks build on it: a call that runs into this time-out has 5000 ms before it counts
// as hanging, while a beyondSize row must end Get within 3000 ms.
constexpr int kTimeoutSecs = 3;
/// Longest a blocking call may take before it counts as hanging.
constexpr qint64 kHangMs = (kTimeoutSecs + 2) * 1000;
/// Longest a blocking call refused at once may take.
constexpr qint64 kRefusedMs = 1000;

// Either fits a row that may end both ways; the checks of the local file still hold for it, so a
// failure must leave a leading part of the content and a success all of it.
enum class Outcome { Succeeds, Fails, Either };

/// What the client does while the retrieval runs.
enum class During {
    // The handlers only record; the server's scenario alone makes the race.
    Nothing,
    /// The progress handler handles messages for about a second at the given block.
    PumpAtBlock2,
    // A block is one call of the progress handler, so this acts at the third call.
    PumpAtBlock3,
    /// The progress handler asks for an abort at its first call after "< 226" was shown.
    AbortAfter226,
    /// The progress handler starts a blocking call, which the busy client must refuse.
    ConnectAtBlock2,
    // Refused means that the nested call returns false in less than kRefusedMs, while the outer
    // Get goes on and succeeds.
    SizeAtBlock2,
    /// A connection from 127.0.0.2 reaches the active-mode data port before the server's.
    ForeignConnection,
};

// The table fills this by position, so a new field or another order means editing all rows;
// swapping `connect` and `get` would still compile.
struct RaceRow
{
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest demands.
    const char *name;
    const char *scenario;
    /// Options of the scripted server, separated by blanks.
    const char *options;
    // A ForeignConnection row needs true, because its connection is triggered by the PORT command.
    bool active;
    During during;
    Outcome connect;
    // Looked at only when Connect succeeded; otherwise the rest of the sequence is skipped.
    Outcome get;
    /// The retrieval must end with 550 before the time-out: more bytes came than SIZE announced.
    bool beyondSize;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RaceRow.
void PrintTo(const RaceRow &row, std::ostream *os)
{
    *os << row.name;
}

// A scenario may serve several rows: "done-before-close" succeeds when left alone and fails when
// the handler aborts. The moment matters too: losing the connection at PASS fails Connect, but
// losing it after PASS lets Connect succeed and fails Get.
const RaceRow kRows[] = {
    // clang-format off
    {"DoneAfterDataClose", "complete", "", false, During::Nothing, Outcome::Succeeds, Outcome::Succeeds, false},
    {"DoneBeforeDataClose", "done-before-close", "", false, During::Nothing, Outcome::Succeeds, Outcome::Succeeds, false},
    {"ClosedAtPass", "close-at-PASS", "", false, During::Nothing, Outcome::Fails, Outcome::Fails, false},
    {"ResetAtPass", "reset-at-PASS", "", false, During::Nothing, Outcome::Fails, Outcome::Fails, false},
    {"Answered421AtPass", "421-at-PASS", "", false, During::Nothing, Outcome::Fails, Outcome::Fails, false},
    {"ClosedAtCwd", "close-at-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ResetAtCwd", "reset-at-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"Answered421AtCwd", "421-at-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ClosedAtType", "close-at-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ResetAtType", "reset-at-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"Answered421AtType", "421-at-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ClosedAfterPass", "close-after-PASS", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ResetAfterPass", "reset-after-PASS", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"Answered421AfterPass", "421-after-PASS", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ClosedAfterCwd", "close-after-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ResetAfterCwd", "reset-after-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"Answered421AfterCwd", "421-after-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ClosedAfterType", "close-after-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ResetAfterType", "reset-after-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"Answered421AfterType", "421-after-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"CwdNeverAnswered", "silent-CWD", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"TypeNeverAnswered", "silent-TYPE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"SizeNeverAnswered", "silent-SIZE", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"ControlClosedWithDataUnread", "done-then-close", "", false, During::PumpAtBlock2, Outcome::Succeeds, Outcome::Succeeds, false},
    {"ZeroByteWithDataUnread", "done-then-nul", "", false, During::PumpAtBlock2, Outcome::Succeeds, Outcome::Either, false},
    {"DataClosedWhileMessagesArePumped", "complete", "", false, During::PumpAtBlock3, Outcome::Succeeds, Outcome::Succeeds, false},
    {"SizeZeroWithData", "size-zero", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, true},
    {"MoreBytesThanSizeAnnounced", "size-short", "", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, true},
    {"StrayPreliminaryReplyAfterDone", "stray-150", "", false, During::Nothing, Outcome::Succeeds, Outcome::Succeeds, false},
    {"AbortAfterDoneBeforeDataClose", "done-before-close", "", false, During::AbortAfter226, Outcome::Succeeds, Outcome::Fails, false},
    {"BlockingConnectFromProgress", "complete", "--chunk 65536 --pause 5", false, During::ConnectAtBlock2, Outcome::Succeeds, Outcome::Succeeds, false},
    {"BlockingSizeFromProgress", "complete", "--chunk 65536 --pause 5", false, During::SizeAtBlock2, Outcome::Succeeds, Outcome::Succeeds, false},
    {"ForeignActiveDataConnection", "complete", "--connect-delay 500", true, During::ForeignConnection, Outcome::Succeeds, Outcome::Succeeds, false},
    {"ClosedAtRetrWhileDataConnects", "close-at-RETR", "--pending-data", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    {"Answered421AtRetrWhileDataConnects", "421-at-RETR", "--pending-data", false, During::Nothing, Outcome::Succeeds, Outcome::Fails, false},
    // clang-format on
};

// A file that can't be opened reads as empty, just like an empty one; the size check after a
// successful Get tells them apart from a whole file.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Handles the thread's events for `ms` milliseconds, as a progress handler
/// that processes messages does; a timer wakes the wait every 20 ms.
void HandleMessagesFor(int ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wakeUp;
    wakeUp.start(20);
    // The limit is tested only between waits, so the loop may overrun by a tick or by the length
    // of a handler. Without the timer a thread with no events would stay asleep past the limit.
    while (elapsed.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

/// Port of a "PORT h1,h2,h3,h4,p1,p2" command; 0 for any other command.
quint16 ActivePort(const QString &command)
{
    static const QRegularExpression port(
        QStringLiteral("^PORT \\d+,\\d+,\\d+,\\d+,(\\d+),(\\d+)$"));
    const QRegularExpressionMatch m = port.match(command);
    // The high byte comes first: "PORT 127,0,0,1,195,80" gives 195 * 256 + 80 = 50000.
    return m.hasMatch() ? quint16(m.captured(1).toInt() * 256 + m.captured(2).toInt()) : 0;
}

// GoogleTest makes a new fixture for each row, so the counters and flags start afresh. Members are
// destroyed in reverse order: the client goes before the server object, and the directory goes
// last.
class RetrievalRaceTest : public ::testing::TestWithParam<RaceRow>
{
protected:
    /// Runs `call`, a blocking call of the client, and fails the test when it hangs.
    bool Timed(const char *what, const std::function<bool()> &call)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        const bool result = call();
        // Each timed call overwrites this, so a caller who needs the value must copy it before the
        // next one.
        lastCallMs = elapsed.elapsed();
        // The limit is checked after the call has returned; it doesn't interrupt a call that never
        // ends. As an EXPECT it lets the sequence go on and the result still reach the caller.
        EXPECT_LT(lastCallMs, kHangMs) << what << " hangs";
        return result;
    }

    QString Transcript() const
    {
        // The server's part stays empty until `report` has been filled.
        return QStringLiteral("client:\n  ") + shown.join(QStringLiteral("\n  ")) +
               QStringLiteral("\nserver commands: ") + report.commands.join(QStringLiteral(" | "));
    }

    void ConnectForeign(quint16 port)
    {
        // Created even if the bind then fails, so the command handler, which tests for null,
        // doesn't try again.
        foreign = std::make_unique<QTcpSocket>();
        if (!foreign->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0)) {
            foreignBindFailed = true;
            return;
        }
        // The lambda runs later, when this thread handles events. disconnectFromHost waits until
        // the queued bytes are written. A transfer fed by these 4096 bytes can't pass, because the
        // row expects the whole file.
        QObject::connect(foreign.get(), &QAbstractSocket::connected, [this] {
            foreignConnected = true;
            foreign->write(QByteArray(4096, 'X'));
            foreign->disconnectFromHost();
        });
        foreign->connectToHost(QHostAddress::LocalHost, port);
    }

    QTemporaryDir dir;
    ScriptedServerProcess server;
    TFtpClient client;
    ScriptedServerReport report;
    QStringList shown;
    qint64 lastCallMs = 0;

    int progressCalls = 0;
    bool acted = false;
    bool seen226 = false;
    // Starts as true, the wrong answer, so that only a nested call that really returned false can
    // satisfy the check.
    bool nestedResult = true;
    qint64 nestedMs = -1;
    std::unique_ptr<QTcpSocket> foreign;
    bool foreignBindFailed = false;
    bool foreignConnected = false;
};

bool Allows(Outcome expected, bool result)
{
    return expected == Outcome::Either || result == (expected == Outcome::Succeeds);
}

const char *Name(Outcome outcome)
{
    // Either leaves the switch and shares the final return, which also covers the end of the
    // function.
    switch (outcome) {
    case Outcome::Succeeds:
        return "succeed";
    case Outcome::Fails:
        return "fail";
    case Outcome::Either:
        break;
    }
    return "succeed or fail";
}

TEST_P(RetrievalRaceTest, DownloadSequence)
{
    const RaceRow &row = GetParam();
    ASSERT_TRUE(dir.isValid());
    // Skipping empty parts keeps an empty option string from becoming an empty argument.
    // "--connect-delay 500" gives four arguments: --size, 3145728, --connect-delay, 500.
    QStringList options =
        QStringList{QStringLiteral("--size"), QString::number(kFileSize)} +
        QString::fromLatin1(row.options).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Must come before the client's settings, which take host and port from the running server.
    ASSERT_TRUE(server.start(QString::fromLatin1(row.scenario), options))
        << server.errorString().toStdString();
    const QByteArray content = ScriptedPayload(kFileSize);

    // The window's settings.
    client.SetTimeout(kTimeoutSecs);
    client.SetHostName(server.host());
    client.SetPort(QString::number(server.port()));
    client.SetUserName(QStringLiteral("anonymous"));
    client.SetPassWord(QStringLiteral("operator"));
    client.SetPassive(!row.active);
    client.SetShareMode(ftpShareExclusive);
    client.SetOptions({ftpAcceptLF});

    client.OnDisplay = [this](TCustomFtpCli *, QString &msg) {
        shown << msg;
        if (msg.startsWith(QLatin1String("< 226")))
            seen226 = true;
    };
    client.OnError = [this](TCustomFtpCli *, QString &msg) {
        shown << QStringLiteral("error: ") + msg;
    };
    client.OnCommand = [this, &row](TCustomFtpCli *, QString &cmd) {
        // Only the first PORT command starts a foreign connection; other commands give port 0.
        if (row.during == During::ForeignConnection && !foreign && ActivePort(cmd) != 0)
            ConnectForeign(ActivePort(cmd));
    };
    client.OnProgress64 = [this, &row](TCustomFtpCli *, qint64, bool &abort) {
        ++progressCalls;
        if (acted)
            return;
        switch (row.during) {
        case During::PumpAtBlock2:
        case During::PumpAtBlock3:
            if (progressCalls == (row.during == During::PumpAtBlock2 ? 2 : 3)) {
                // Set before the nested event loop, so that progress calls arriving during it
                // return at the top.
                acted = true;
                // This second counts towards the time of the surrounding Get, which must still
                // stay below kHangMs.
                HandleMessagesFor(1000);
            }
            break;
        case During::AbortAfter226:
            // Needs a progress call after the 226 line was shown; if none comes, `acted` stays
            // false and the check at the end reports it.
            if (seen226) {
                acted = true;
                abort = true;
            }
            break;
        case During::ConnectAtBlock2:
        case During::SizeAtBlock2:
            if (progressCalls == 2) {
                acted = true;
                QElapsedTimer elapsed;
                elapsed.start();
                nestedResult =
                    row.during == During::ConnectAtBlock2 ? client.Connect() : client.Size();
                nestedMs = elapsed.elapsed();
            }
            break;
        case During::Nothing:
        case During::ForeignConnection:
            break;
        }
    };

    const QString local = dir.filePath(QStringLiteral("zpayroll.exe"));
    bool got = false;
    const bool connected = Timed("Connect", [&] { return client.Connect(); });
    if (connected) {
        client.SetHostDirName(QStringLiteral("/Pub/windows/Release/autoupdate/"));
        // The results of Cwd and TypeSet are not checked, and Get is called even after they fail:
        // the rows that lose the connection there require Get to fail too, without hanging.
        Timed("Cwd", [&] { return client.Cwd(); });
        client.SetBinary(true);
        Timed("TypeSet", [&] { return client.TypeSet(); });
        client.SetHostFileName(QStringLiteral("zpayroll.exe"));
        client.SetLocalFileName(local);
        const bool sized = Timed("Size", [&] { return client.Size(); });
        // After a failed Size the client gets -1 instead of whatever SizeResult holds.
        client.SetExpectedSize(sized ? client.SizeResult() : -1);
        got = Timed("Get", [&] { return client.Get(); });
        // Get's return value and RequestResult must agree: true exactly when the code is 0.
        EXPECT_EQ(got, client.RequestResult() == 0) << "RequestResult " << client.RequestResult();
    }
    // Holds the time of Get, or of Connect if that failed; only beyondSize rows use it, and these
    // expect Connect to succeed.
    const qint64 getMs = lastCallMs;
    report = server.report();
    ASSERT_TRUE(report.valid) << "the scripted server does not answer:\n"
                              << server.diagnostics().toStdString();

    EXPECT_TRUE(Allows(row.connect, connected)) << "Connect should " << Name(row.connect) << "\n"
                                                << Transcript().toStdString();
    if (connected) {
        EXPECT_TRUE(Allows(row.get, got))
            << "Get should " << Name(row.get) << " (RequestResult " << client.RequestResult()
            << ", ErrorMessage \"" << client.ErrorMessage().toStdString() << "\")\n"
            << Transcript().toStdString();

        // Whatever the outcome, the file holds only the server's bytes, in order,
        // and nobody holds it any more.
        const QByteArray written = ReadFile(local);
        // A missing or empty file passes as well, since every content starts with zero bytes.
        EXPECT_TRUE(content.startsWith(written))
            << "the local file (" << written.size() << " bytes) is not a part of the server's file";
        if (QFile::exists(local)) {
            EXPECT_TRUE(FileReleased(local)) << "the local file is still open";
        }
        if (got) {
            EXPECT_EQ(written.size(), kFileSize);
            EXPECT_EQ(client.ByteCount(), kFileSize);
            EXPECT_EQ(report.bytesSent, kFileSize);
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of data.
            EXPECT_TRUE(written == content) << "a successful retrieval leaves the whole file";
        }
    }

    // Makes sure that the planned interference took place; without it a row could pass without
    // running its race.
    switch (row.during) {
    case During::Nothing:
        break;
    case During::PumpAtBlock2:
    case During::PumpAtBlock3:
        EXPECT_TRUE(acted) << "the transfer ended before the handler could handle messages";
        break;
    case During::AbortAfter226:
        EXPECT_TRUE(acted) << "no progress event after the 226 reply; the race was not run";
        break;
    case During::ConnectAtBlock2:
    case During::SizeAtBlock2:
        // Without the nested call its result and time are only start values, so the test ends
        // here.
        ASSERT_TRUE(acted);
        EXPECT_FALSE(nestedResult) << "a blocking call on a busy client succeeded";
        EXPECT_LT(nestedMs, kRefusedMs) << "a refused blocking call waited for another request";
        break;
    case During::ForeignConnection:
        if (!foreignBindFailed) {
            EXPECT_TRUE(foreignConnected) << "the connection from 127.0.0.2 was not made";
        }
        break;
    }
    if (row.beyondSize) {
        // The code and the time together rule out a transfer that failed merely by running into
        // the time-out.
        EXPECT_EQ(client.RequestResult(), 550) << Transcript().toStdString();
        EXPECT_LT(getMs, kTimeoutSecs * 1000) << "the transfer went on past the announced size";
        // Errors from OnError are stored with "error: " in front, so only a line from OnDisplay
        // can match.
        bool failureShown = false;
        for (const QString &line : shown)
            failureShown = failureShown || line.startsWith(QLatin1String("! "));
        EXPECT_TRUE(failureShown) << "no \"! \" line about the failure";
    }
    EXPECT_TRUE(server.stop()) << "the scripted server did not end cleanly:\n"
                               << server.diagnostics().toStdString();
    // Comes last, so the download and the server's end are checked even where the address can't be
    // bound.
    if (foreignBindFailed)
        GTEST_SKIP() << "cannot bind 127.0.0.2 here: no foreign connection was made";
}

INSTANTIATE_TEST_SUITE_P(Rows, RetrievalRaceTest, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
