/*
 * Drives the FTP client into one failure after another against a scripted fake server and checks
 * the failure kind it reports. Each table row holds a function that bends the server or the client
 * away from a working default, then the test connects and, where the row asks for it, retrieves a
 * file. A second test checks that a successful request clears the kind left by the one before.
 */
#include "FakeFtpServer.h"
#include "SystemHelpers.h"

#include "ftp/FtpCli.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace {

/// A loopback port that nothing listens on (it did a moment ago).
quint16 ClosedPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port.
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), since a server that no longer listens reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Builds a reply that sends the client's data connection to the given loopback port, high byte
// first: 50000 becomes 195,80.
QByteArray PasvReplyFor(quint16 port)
{
    return "227 Entering Passive Mode (127,0,0,1," + QByteArray::number(port / 256) + ',' +
           QByteArray::number(port % 256) + ")\r\n";
}

struct KindRow
{
    const char *name;
    /// Shapes the server and the client for the failure.
    std::function<void(FakeFtpServer &srv, TFtpClient &cli, const QString &dir)> setUp;
    /// Retrieves pkg.bin after the login; otherwise only connects.
    bool retrieve;
    // The kind expected from the step that fails, be it the connect, the TYPE command or the
    // retrieval.
    TFtpFailure kind;
    /// The server resets the connection, which not every stack tells from a close.
    bool reset = false;
};

// Each way the client can fail a request against the fake server leaves its own kind
// beside the error text, whatever the text's words.
TEST(FtpFailureKindTest, EachFailureOfTheClientGivesItsKind)
{
    using Server = FakeFtpServer;
    const KindRow rows[] = {
        {"greeting refused",
         [](Server &srv, TFtpClient &, const QString &) {
             srv.setGreeting("421 Too many users\r\n");
         },
         false, TFtpFailure::Reply},
        {"login refused",
         [](Server &srv, TFtpClient &, const QString &) {
             srv.setReply(QStringLiteral("PASS"), "530 Login incorrect.\r\n");
         },
         false, TFtpFailure::Reply},
        {"no greeting within the time-out",
         [](Server &srv, TFtpClient &, const QString &) { srv.setGreeting(QByteArray()); }, false,
         TFtpFailure::TimedOut},
        {"nothing listens on the port",
         [](Server &, TFtpClient &cli, const QString &) {
             // The port is picked when the row runs, not when the table is built, which keeps the
             // time in which another process could take it short.
             cli.SetPort(QString::number(ClosedPort()));
         },
         false, TFtpFailure::Refused},
        {"empty host name",
         [](Server &, TFtpClient &cli, const QString &) { cli.SetHostName(QString()); }, false,
         TFtpFailure::LookupFailed},
        {"greeting with a zero byte",
         [](Server &srv, TFtpClient &, const QString &) {
             // The explicit length of 12 carries the zero byte and the line end along; without it
             // the array would stop at the zero and hold just "220 Ready".
             srv.setGreeting(QByteArray("220 Ready\0\r\n", 12));
         },
         false, TFtpFailure::ReplyUnreadable},
        {"server closes after the login",
         [](Server &srv, TFtpClient &, const QString &) {
             // TYPE is sent after Connect() has returned, so the login succeeds and the close hits
             // the TypeSet() call.
             srv.setHandler(QStringLiteral("TYPE"),
                            [](FakeFtpSession &session, const QString &) { session.close(); });
         },
         true, TFtpFailure::ConnectionClosed},
        {"server resets after the login",
         [](Server &srv, TFtpClient &, const QString &) {
             srv.setHandler(QStringLiteral("TYPE"),
                            [](FakeFtpSession &session, const QString &) { session.resetNow(); });
         },
         true, TFtpFailure::ConnectionLost, true},
        {"file refused",
         [](Server &srv, TFtpClient &, const QString &) {
             srv.transfer().firstReply = "550 Failed to open file.\r\n";
         },
         true, TFtpFailure::Reply},
        {"data port refused",
         [](Server &srv, TFtpClient &, const QString &) {
             // The control connection stays intact; the address for the data connection alone
             // leads nowhere.
             srv.setPasvReply(PasvReplyFor(ClosedPort()));
         },
         true, TFtpFailure::DataConnection},
        {"more data than announced",
         [](Server &, TFtpClient &cli, const QString &) { cli.SetExpectedSize(10); }, true,
         TFtpFailure::MoreThanAnnounced},
        {"local file cannot be created",
         [](Server &, TFtpClient &cli, const QString &dir) {
             // The subdirectory is never created, so the file cannot be either.
             cli.SetLocalFileName(dir + QStringLiteral("/missing/pkg.bin"));
         },
         true, TFtpFailure::LocalFile},
        {"transfer too slow",
         [](Server &srv, TFtpClient &cli, const QString &) {
             // One byte every 300 ms keeps the data moving, yet 1024 bytes would take about 307
             // seconds.
             srv.transfer().chunkSize = 1;
             srv.transfer().chunkPauseMs = 300;
             cli.SetMinTransferBytes(1024);
         },
         true, TFtpFailure::TooSlow},
        {"transfer aborted",
         [](Server &, TFtpClient &cli, const QString &) {
             // The flag is passed by reference, so setting it in the progress call tells the
             // client to stop.
             cli.OnProgress64 = [](TCustomFtpCli *, qint64, bool &abort) { abort = true; };
         },
         true, TFtpFailure::Aborted},
        {"AUTH TLS refused",
         [](Server &srv, TFtpClient &cli, const QString &) {
             cli.SetSslType(sslTypeAuthTls);
             // The refusal is an error reply like that of a failed login, but must be reported as
             // TlsRefused, not as Reply.
             srv.setReply(QStringLiteral("AUTH"), "530 Please login with USER and PASS.\r\n");
         },
         false, TFtpFailure::TlsRefused},
        {"CA file unreadable",
         [](Server &srv, TFtpClient &cli, const QString &dir) {
             cli.SetSslType(sslTypeAuthTls);
             cli.SetTlsCaFile(dir + QStringLiteral("/no-ca.pem"));
             // AUTH is accepted so that the missing CA file, not a refusal by the server, ends the
             // attempt.
             srv.setReply(QStringLiteral("AUTH"), "234 Proceed with negotiation.\r\n");
         },
         false, TFtpFailure::TlsCannotStart},
        {"TLS handshake answered in clear",
         [](Server &srv, TFtpClient &cli, const QString &) {
             cli.SetSslType(sslTypeAuthTls);
             srv.setHandler(QStringLiteral("AUTH"), [](FakeFtpSession &session, const QString &) {
                 session.reply("234 Proceed with negotiation.\r\n");
                 // Gives the client time to take the reply and begin its handshake before the
                 // plain text arrives in place of a TLS record.
                 session.pause(100);
                 session.write("500 This is no TLS record\r\n");
             });
         },
         false, TFtpFailure::TlsHandshakeFailed},
    };
    for (const KindRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Skips this row alone; GTEST_SKIP() would return from the test and drop the rows after
        // it.
        if (const std::string why = SystemHelpers::NoResetsHere(); row.reset && !why.empty()) {
            std::cout << "  not here: " << row.name << " - " << why << '\n';
            continue;
        }
        // A new server and client for each row keep replies, handlers and settings from leaking
        // into the next. Being declared last, the client is destroyed before the directory and the
        // server it uses.
        FakeFtpServer srv;
        // 4096 bytes are well above the 10 that the "more data than announced" row lets the client
        // expect.
        srv.addFile(QStringLiteral("pkg.bin"), QByteArray(4096, 'p'));
        QTemporaryDir dir;
        TFtpClient cli;
        cli.SetHostName(srv.host());
        cli.SetPort(QString::number(srv.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("guest"));
        cli.SetPassive(true);
        cli.SetTimeout(1);
        cli.SetHostFileName(QStringLiteral("pkg.bin"));
        cli.SetLocalFileName(dir.filePath(QStringLiteral("pkg.bin")));
        // Must come after the defaults, which a row may override, and before Connect(), where many
        // of the failures happen.
        row.setUp(srv, cli, dir.path());
        bool done = cli.Connect();
        if (row.retrieve) {
            // A failed login would make the later checks meaningless, so it ends the whole test.
            ASSERT_TRUE(done) << cli.ErrorMessage().toStdString();
            EXPECT_EQ(cli.FailureKind(), TFtpFailure::None);
            cli.SetBinary(true);
            // If TypeSet() fails, Get() is not called, so no further request can replace the kind
            // under test.
            done = cli.TypeSet() && cli.Get();
        }
        EXPECT_FALSE(done);
        // Comparing names rather than enum values makes a mismatch readable in the test output.
        EXPECT_EQ(FtpFailureName(cli.FailureKind()), FtpFailureName(row.kind))
            << cli.ErrorMessage().toStdString();
        // Rows such as a refused file can leave the control connection open.
        if (cli.Connected())
            cli.AbortAsync();
    }
}

// The kind of a failure is gone once the next request starts.
TEST(FtpFailureKindTest, ANewRequestStartsWithoutAKind)
{
    FakeFtpServer srv;
    // Applies to the first CWD; the second gets the reply set further down.
    srv.setReplyOnce(QStringLiteral("CWD"), "550 No such directory.\r\n");
    TFtpClient cli;
    cli.SetHostName(srv.host());
    cli.SetPort(QString::number(srv.port()));
    cli.SetUserName(QStringLiteral("anonymous"));
    cli.SetPassWord(QStringLiteral("guest"));
    cli.SetTimeout(2);
    ASSERT_TRUE(cli.Connect());
    cli.SetHostDirName(QStringLiteral("/missing"));
    EXPECT_FALSE(cli.Cwd());
    EXPECT_EQ(cli.FailureKind(), TFtpFailure::Reply);
    srv.setReply(QStringLiteral("CWD"), "250 Directory changed.\r\n");
    // The directory name is unchanged, so the server's answer is all that differs from the failed
    // call.
    EXPECT_TRUE(cli.Cwd());
    EXPECT_EQ(cli.FailureKind(), TFtpFailure::None);
}

} // namespace
