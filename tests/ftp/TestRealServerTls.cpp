/*
 * Checks the client's TLS support against a running vsftpd server: protected downloads, refused
 * certificates, a server without TLS, an abort and a stalled transfer. The certificates are made
 * once for the whole suite, while the server, the client, the probe and the temporary directory
 * are new for each test. A test chooses a certificate, starts the server, points a blocking client
 * at it and reads the outcome from return values, the error text and the probe's record. The list
 * of commands matters most in the refusal tests, because it shows that no user name was sent after
 * a failed TLS set-up.
 */
#include "ClientProbe.h"
#include "SystemHelpers.h"
#include "TestCertificates.h"
#include "VsftpdServer.h"

#include "ftp/FtpCli.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The fixed seed repeats the same content on every run, and random bytes show lost, repeated or
// reordered blocks that a uniform filling would hide.
QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(4217);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    // The marker differs from the expected content, so a file that was never written fails the
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

/// A client whose data connections do not resume the control connection's TLS session,
/// as a client with a TLS library that cannot resume one.
class ClientWithoutSessionReuse : public TFtpClient
{
protected:
    void PrepareGetDataSocket(const QString &port, const QString &host) override
    {
        // The base call must come first: it prepares the data socket and its settings, and the
        // lines below then take the session out of them.
        TFtpClient::PrepareGetDataSocket(port, host);
        TTlsSettings tls = FDataSocket->TlsSettings();
        tls.SessionTicket.clear();
        // The settings were changed in a local variable, so they must be handed back to the socket
        // to take effect.
        FDataSocket->SetTlsSettings(tls);
    }
};

class RealServerTlsTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. A failure is only noted here, and SetUp then
    // skips each test with its reason.
    static void SetUpTestSuite()
    {
        certificates = new TestCertificates;
        if (!certificates->make())
            makeError = certificates->errorString();
    }
    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    void SetUp() override
    {
        // A skip inside SetUp also keeps the test body from running, so no test works with
        // certificates that could not be made.
        if (!makeError.isEmpty())
            GTEST_SKIP() << "no test certificates: " << makeError.toStdString();
        ASSERT_TRUE(server.addFile(QStringLiteral("pub/package.bin"), content));
    }

    /// Starts the server with TLS and `certificate`, or plain when `tls` is false.
    bool StartServer(TestCertificates::TServer certificate, bool tls = true)
    {
        // TLS is configured before the start, so the server comes up with the chosen certificate.
        if (tls)
            server.setTls(*certificates, certificate);
        return server.start();
    }

    void Point(const QString &host = QStringLiteral("localhost")) { Point(cli, host); }
    // Call this again before a later Connect if a test has changed the settings: it restores the
    // host, the login, the CA file and the time-out of 10. The host is also the name that the
    // server's certificate has to match.
    void Point(TFtpClient &client, const QString &host = QStringLiteral("localhost"))
    {
        client.SetHostName(host);
        client.SetPort(QString::number(server.port()));
        client.SetUserName(QStringLiteral("anonymous"));
        client.SetPassWord(QStringLiteral("operator"));
        client.SetSslType(sslTypeAuthTls);
        client.SetTlsCaFile(certificates->caFile());
        client.SetTimeout(10);
    }

    /// Commands sent that are not part of the TLS set-up.
    QStringList CommandsAfterAuth() const
    {
        QStringList commands = probe.commands;
        commands.removeAll(QStringLiteral("AUTH TLS"));
        return commands;
    }

    bool Download(const QString &local) { return Download(cli, local); }
    // The steps stop at the first failure, so after a false result the client's error text belongs
    // to the step that failed. The client must be connected already.
    static bool Download(TFtpClient &client, const QString &local)
    {
        client.SetHostDirName(QStringLiteral("/pub"));
        client.SetBinary(true);
        client.SetHostFileName(QStringLiteral("package.bin"));
        client.SetLocalFileName(local);
        return client.Cwd() && client.TypeSet() && client.Get();
    }

    // Static because GoogleTest builds a new fixture object for each test, while the certificates
    // have to last for the whole suite.
    static TestCertificates *certificates;
    static QString makeError;
    // 3 * 1048576 + 4217 = 3149945 bytes. SetUp offers this content as pub/package.bin, and the
    // downloads are compared with it.
    const QByteArray content = RandomBytes(3 * 1024 * 1024 + 4217);
    VsftpdServer server;
    TFtpClient cli;
    ClientProbe probe{cli};
    QTemporaryDir dir;
};

TestCertificates *RealServerTlsTest::certificates = nullptr;
QString RealServerTlsTest::makeError;

TEST_F(RealServerTlsTest, ProtectedDownloadInBothModesResumesTheControlSession)
{
    // The server demands TLS for the login and the data, and that every data connection
    // resumes the control connection's session: a download that arrives proves both.
    ASSERT_TRUE(StartServer(TestCertificates::Localhost)) << server.errorString().toStdString();
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        // The probe lives through both passes. Without clearing, the second pass would still hold
        // the first pass's commands and messages, and the exact list and the counts of 1 below
        // would fail.
        probe.commands.clear();
        probe.display.clear();
        Point();
        cli.SetPassive(passive);
        ASSERT_TRUE(cli.Connect()) << cli.LastResponse().toStdString() << "\n"
                                   << server.log().toStdString();
        // Protection of the data connections is agreed during Connect: PBSZ and PROT go out before
        // USER.
        EXPECT_TRUE(cli.DataProtected());
        // The server takes the anonymous login without a password.
        EXPECT_EQ(probe.commands,
                  QStringList({QStringLiteral("AUTH TLS"), QStringLiteral("PBSZ 0"),
                               QStringLiteral("PROT P"), QStringLiteral("USER anonymous")}));
        // The log names the protocol and the certificate once.
        const QStringList tls = probe.Shown(QStringLiteral("! TLS: TLSv1."));
        // Stops the test unless there is exactly one line, because the next check reads tls[0].
        ASSERT_EQ(tls.size(), 1) << probe.display.join(QLatin1Char('\n')).toStdString();
        EXPECT_THAT(tls[0].toStdString(),
                    HasSubstr("server certificate CN=localhost, O=Payroll Tests, issued by "
                              "CN=Payroll Test CA, O=Payroll Tests"));

        const QString local =
            dir.filePath(passive ? QStringLiteral("p.bin") : QStringLiteral("a.bin"));
        ASSERT_TRUE(Download(local)) << cli.LastResponse().toStdString() << "\n"
                                     << server.log().toStdString();
        EXPECT_EQ(cli.StatusCode(), 226);
        EXPECT_EQ(cli.ByteCount(), content.size());
        EXPECT_TRUE(ReadFile(local) == content) << "the downloaded bytes differ";
        // One protected data connection for each pass, as the display was cleared at its start.
        EXPECT_EQ(probe.Shown(QStringLiteral("! Data connection protected: TLSv1.")).size(), 1);
        // Ends the session so that the next pass can connect again with the same client.
        EXPECT_TRUE(cli.Quit());
    }
}

TEST_F(RealServerTlsTest, ADataConnectionThatDoesNotResumeTheSessionIsRefusedAtOnce)
{
    // What the download above proves is demanded: without the control connection's
    // session the server refuses the data connection. The refusal (after which the server
    // also ends the session) ends the download at once, not at the client's time-out.
    ASSERT_TRUE(StartServer(TestCertificates::Localhost)) << server.errorString().toStdString();
    // A client of its own, as the fixture's client does resume the session.
    ClientWithoutSessionReuse client;
    ClientProbe watch(client);
    Point(client);
    client.SetPassive(true);
    // The login has to succeed: the missing session affects the data connections only, so the
    // failure below belongs to the transfer.
    ASSERT_TRUE(client.Connect()) << client.LastResponse().toStdString();
    EXPECT_FALSE(Download(client, dir.filePath(QStringLiteral("refused.bin"))));
    // Code 522 ties the failure to the server's refusal of the data connection. Without this check
    // a refused CWD or a time-out would also satisfy the false result above.
    EXPECT_THAT(client.ErrorMessage().toStdString(), HasSubstr("522 "))
        << watch.display.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(client.ByteCount(), 0);
}

TEST_F(RealServerTlsTest, RefusedCertificatesEndTheConnectBeforeTheLogin)
{
    // Each row pairs a server certificate with the host the client asks for and the authority it
    // trusts. The first two rows fail on the name although the authority is known, the last two on
    // the authority although the name is localhost.
    const struct
    {
        const char *name;
        TestCertificates::TServer certificate;
        QString host;
        // When false, no CA file is set, so even the Localhost certificate, which the other tests
        // accept, has an unknown issuer.
        bool trustTestAuthority;
        // A part of the expected reason, enough to tell a wrong name from an unknown issuer.
        const char *why;
    } cases[] = {
        {"a certificate for another name", TestCertificates::OtherName, QStringLiteral("localhost"),
         true, "host name did not match"},
        {"an address the certificate does not name", TestCertificates::OtherName,
         QStringLiteral("127.0.0.1"), true, "host name did not match"},
        {"an authority nobody trusts", TestCertificates::Untrusted, QStringLiteral("localhost"),
         true, "issuer certificate"},
        {"the system's authorities only", TestCertificates::Localhost, QStringLiteral("localhost"),
         false, "issuer certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One server for each row, because the certificate is chosen before the start. The
        // fixture's own server is not started in this test.
        VsftpdServer own;
        own.setTls(*certificates, c.certificate);
        VSFTPD_START_OR_SKIP(own);
        TFtpClient client;
        ClientProbe watch(client);
        client.SetHostName(c.host);
        client.SetPort(QString::number(own.port()));
        client.SetUserName(QStringLiteral("anonymous"));
        client.SetPassWord(QStringLiteral("operator"));
        client.SetSslType(sslTypeAuthTls);
        if (c.trustTestAuthority)
            client.SetTlsCaFile(certificates->caFile());
        client.SetTimeout(10);

        EXPECT_FALSE(client.Connect());
        EXPECT_THAT(client.ErrorMessage().toStdString(),
                    HasSubstr("500 TLS handshake with " + c.host.toStdString() +
                              " failed - certificate refused: "));
        EXPECT_THAT(client.ErrorMessage().toStdString(), HasSubstr(c.why));
        // Nothing went out after the refused handshake, and the session is gone.
        EXPECT_EQ(watch.commands, QStringList{QStringLiteral("AUTH TLS")});
        EXPECT_FALSE(client.Connected());
        EXPECT_FALSE(client.DataProtected());
    }
}

TEST_F(RealServerTlsTest, AServerWithoutTlsGetsNoLoginInClear)
{
    ASSERT_TRUE(StartServer(TestCertificates::Localhost, false))
        << server.errorString().toStdString();
    // Point still asks for AUTH TLS, although this server was started without it.
    Point(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(cli.Connect());
    EXPECT_EQ(probe.commands, QStringList{QStringLiteral("AUTH TLS")});
    // The code stays in the 500 range, and the text below is matched only up to its first digit,
    // so the test does not depend on which 5xx reply the server picks.
    EXPECT_GE(cli.StatusCode(), 500) << cli.LastResponse().toStdString();
    EXPECT_THAT(cli.ErrorMessage().toStdString(), HasSubstr(" TLS refused by the server - 5"));
    EXPECT_FALSE(cli.Connected());
    EXPECT_EQ(probe.Shown(QStringLiteral("! The server refused TLS")).size(), 1);
}

TEST_F(RealServerTlsTest, AnUnreadableCaFileFailsTheConnect)
{
    ASSERT_TRUE(StartServer(TestCertificates::Localhost)) << server.errorString().toStdString();
    Point();
    // Must follow Point, which sets the valid CA file.
    cli.SetTlsCaFile(dir.filePath(QStringLiteral("no-such-ca.pem")));
    EXPECT_FALSE(cli.Connect());
    EXPECT_THAT(cli.ErrorMessage().toStdString(), HasSubstr("cannot read the CA file"));
    // AUTH TLS has already gone out when the unreadable file is noticed, but no login follows it.
    EXPECT_EQ(probe.commands, QStringList{QStringLiteral("AUTH TLS")});
    EXPECT_FALSE(cli.Connected());
}

TEST_F(RealServerTlsTest, AbortDuringAProtectedTransferCountsNothingAndTheNextSessionWorks)
{
    ASSERT_TRUE(StartServer(TestCertificates::Localhost)) << server.errorString().toStdString();
    Point();
    cli.SetPassive(true);
    ASSERT_TRUE(cli.Connect()) << cli.LastResponse().toStdString();
    // Asks for the abort as soon as some bytes are counted. A call with a count of 0 lets the
    // transfer go on, so the abort falls inside the transfer and not before it.
    cli.OnProgress64 = [](TCustomFtpCli *, qint64 count, bool &abort) { abort = count > 0; };
    const QString local = dir.filePath(QStringLiteral("aborted.bin"));
    EXPECT_FALSE(Download(local));
    EXPECT_LT(cli.ByteCount(), content.size());
    // The abort ends the whole session and not just the download, so the second half has to
    // connect again.
    EXPECT_FALSE(cli.Connected());

    // Without removing the callback the second download would be aborted in the same way.
    cli.OnProgress64 = nullptr;
    Point();
    ASSERT_TRUE(cli.Connect()) << cli.LastResponse().toStdString();
    ASSERT_TRUE(Download(local)) << cli.LastResponse().toStdString();
    // The second download writes to the path of the aborted one, so this also shows that no
    // remains of the first attempt are left in the file.
    EXPECT_TRUE(ReadFile(local) == content);
}

TEST_F(RealServerTlsTest, AServerThatStopsMidTransferTimesOut)
{
    // More than the loopback's buffers hold, so that the server is stopped mid-file.
    const QByteArray big(48 * 1024 * 1024, 'b');
    ASSERT_TRUE(server.addFile(QStringLiteral("pub/big.bin"), big));
    ASSERT_TRUE(StartServer(TestCertificates::Localhost)) << server.errorString().toStdString();
    Point();
    cli.SetPassive(true);
    ASSERT_TRUE(cli.Connect()) << cli.LastResponse().toStdString();
    // Shortened only after Connect, so the TLS set-up and the login still had the longer limit and
    // the stall below ends quickly.
    cli.SetTimeout(2);
    // Stays empty until the first bytes arrive, which is how the test knows later that the server
    // was stopped during the transfer.
    std::unique_ptr<SystemHelpers::FrozenDescendants> frozen;
    cli.OnProgress64 = [&](TCustomFtpCli *, qint64 count, bool &) {
        // The test for an empty pointer makes this happen once, although progress is reported
        // repeatedly.
        if (count > 0 && !frozen)
            frozen = std::make_unique<SystemHelpers::FrozenDescendants>(server.pid());
    };
    cli.SetHostDirName(QStringLiteral("/pub"));
    cli.SetHostFileName(QStringLiteral("big.bin"));
    cli.SetLocalFileName(dir.filePath(QStringLiteral("stalled.bin")));
    ASSERT_TRUE(cli.Cwd());
    EXPECT_FALSE(cli.Get());
    // Without this, a Get that failed before any data arrived would look like the expected
    // time-out.
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(frozen->Error().isEmpty()) << frozen->Error().toStdString();
    // With the server stopped no reply can come from it, so the client supplies this text itself.
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Timeout"));
    EXPECT_LT(cli.ByteCount(), big.size());
}

} // namespace
