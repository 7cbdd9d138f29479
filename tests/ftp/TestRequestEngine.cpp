/*
 * Tests how the client starts, refuses, chains and ends its requests, first without a server and
 * then against a fake one whose replies a test can replace or hold back. A usage error goes to the
 * probe's error list, while the end of a request goes to its list of finished ones, and many tests
 * check that only the right one of the two has grown. High-level requests such as ConnectAsync and
 * FileSizeAsync run several commands but end once, under their own type. Tests that expect nothing
 * to happen pump events for a short time first, so that a late command or a second end would show.
 */
#include "ClientProbe.h"
#include "FakeServerTest.h"

#include "ftp/FtpCli.h"

#include <QElapsedTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

//----------------------------------------------------------------------------
// Without a server

TEST(RequestEngineOfflineTest, AbortDuringLookupEndsTheRequestWith426)
{
    TCustomFtpCli cli;
    ClientProbe probe(cli);
    // A name (not a numeric address) is resolved in the background.
    cli.SetHostName(QStringLiteral("localhost"));
    cli.SetUserName(QStringLiteral("anonymous"));
    cli.ConnectAsync();
    // The call returns while the lookup is still running. Stopping here if the state differs makes
    // sure that the abort meets a lookup and not a later stage.
    ASSERT_EQ(cli.State(), ftpDnsLookup);

    cli.AbortAsync();
    // State, result and message are checked before any events are pumped, so the abort must have
    // settled them by the time it returns.
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_EQ(cli.RequestResult(), 426);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Operation aborted."));
    ASSERT_TRUE(probe.WaitDone());
    ASSERT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(probe.done[0].type, ftpConnectAsync);
    EXPECT_EQ(probe.done[0].code, 426);
    EXPECT_FALSE(cli.Connected());

    // The lookup's own end, had it not been cancelled, must not end anything more.
    PumpEvents(50);
    EXPECT_EQ(probe.done.size(), 1u);
    // The client takes the next request.
    probe.errors.clear();
    // The outcome of this connection does not matter. The request must be accepted without a usage
    // error and must end, as the second entry in the list.
    cli.SetHostName(QStringLiteral("127.0.0.1"));
    cli.SetPort(QStringLiteral("1"));
    cli.ConnectAsync();
    EXPECT_THAT(probe.errors, IsEmpty());
    EXPECT_TRUE(probe.WaitDone(2));
}

TEST(RequestEngineOfflineTest, CommandsWithoutConnectionAreRefused)
{
    // The value test comes first: an empty value is reported even without a connection.
    static const struct
    {
        void (TCustomFtpCli::*routine)();
        const char *error;
    } rows[] = {
        {&TCustomFtpCli::UserAsync, "UserName empty"},
        {&TCustomFtpCli::PassAsync, "Password empty"},
        {&TCustomFtpCli::AcctAsync, "Account empty!"},
        {&TCustomFtpCli::CwdAsync, "HostDirName empty"},
        {&TCustomFtpCli::MdtmyyAsync, "Modification date empty"},
        {&TCustomFtpCli::MfmtAsync, "Modification date empty"},
        {&TCustomFtpCli::SizeAsync, "FTP component not connected"},
        {&TCustomFtpCli::TypeSetAsync, "FTP component not connected"},
        {&TCustomFtpCli::SystAsync, "FTP component not connected"},
        {&TCustomFtpCli::PwdAsync, "FTP component not connected"},
        {&TCustomFtpCli::QuoteAsync, "FTP component not connected"},
    };
    // A new client for each row, so that each error list holds the error of that row only.
    for (const auto &row : rows) {
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        // QuoteAsync sends the text of LocalFileName as its command. With a value set, its row
        // fails for want of a connection.
        cli.SetLocalFileName(QStringLiteral("NOOP"));
        (cli.*row.routine)();
        EXPECT_THAT(probe.errors, ElementsAre(QString::fromLatin1(row.error))) << row.error;
        EXPECT_THAT(probe.commands, IsEmpty()) << row.error;
        EXPECT_EQ(cli.State(), ftpReady) << row.error;
        PumpEvents(10);
        // A single command that is refused never became a request, so there is no end to report.
        // The high-level requests in the next test behave differently.
        EXPECT_TRUE(probe.done.empty()) << row.error;
    }
}

TEST(RequestEngineOfflineTest, StepWithoutConnectionEndsTheRequestAsAFailure)
{
    // A high-level request has started when its first step finds no
    // connection: it ends with 550 instead of staying open with the result
    // of the request before it.
    static void (TCustomFtpCli::*const routines[])() = {
        &TCustomFtpCli::GetAsync,
        &TCustomFtpCli::RenAsync,
        &TCustomFtpCli::DirAsync,
    };
    for (auto routine : routines) {
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        cli.SetLocalFileName(QStringLiteral("unused.bin"));
        cli.SetHostFileName(QStringLiteral("f.bin"));
        (cli.*routine)();
        // The usage error is reported as for a single command, but here the request also ends,
        // with code 550.
        EXPECT_THAT(probe.errors, ElementsAre(QStringLiteral("FTP component not connected")));
        EXPECT_THAT(probe.commands, IsEmpty());
        EXPECT_EQ(cli.State(), ftpReady);
        EXPECT_EQ(cli.RequestResult(), 550);
        EXPECT_EQ(cli.LastResponse(), QStringLiteral("550 not connected"));
        ASSERT_TRUE(probe.WaitDone());
        EXPECT_EQ(probe.done[0].code, 550);
    }
}

TEST(RequestEngineOfflineTest, RefusedBlockingCallsReturnFalseAtOnce)
{
    // Without a session no blocking call may report the previous request's
    // success, nor wait for a time-out.
    TFtpClient cli;
    ClientProbe probe(cli);
    // Far longer than the test allows: the limit of 5000 ms below covers all four calls together,
    // so one call that waits for its time-out would break it.
    cli.SetTimeout(30);
    cli.SetHostDirName(QStringLiteral("/"));
    cli.SetHostFileName(QStringLiteral("f.bin"));
    cli.SetLocalFileName(QStringLiteral("unused.bin"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(cli.Cwd());
    EXPECT_FALSE(cli.TypeSet());
    EXPECT_FALSE(cli.Size());
    EXPECT_FALSE(cli.Get());
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(RequestEngineOfflineTest, UsageErrorsRaiseFtpExceptionWithoutOnError)
{
    // No probe is attached here, so nothing takes the error and it leaves the call as an
    // exception. In the tests above the same text ends up in probe.errors.
    TCustomFtpCli cli;
    try {
        cli.UserAsync();
        FAIL() << "no exception";
    } catch (const FtpException &e) {
        EXPECT_STREQ(e.what(), "UserName empty");
    }
}

TEST(RequestEngineOfflineTest, QuitWithoutConnectionSucceedsWith200)
{
    TCustomFtpCli cli;
    ClientProbe probe(cli);
    cli.QuitAsync();
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("200 not connected"));
    EXPECT_EQ(cli.StatusCode(), 200);
    // The two codes differ on purpose of the check: RequestResult keeps the 200 of the reply,
    // while the end of the request is reported with 0 for success.
    EXPECT_EQ(cli.RequestResult(), 200);
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].type, ftpQuitAsync);
    EXPECT_EQ(probe.done[0].code, 0);
}

TEST(RequestEngineOfflineTest, TlsCommandsThatCannotRunAreRefusedAndSendNothing)
{
    // Each row names a command, the TLS type it runs under and a part of the expected error. AUTH
    // appears twice: without a TLS type it is refused for that reason, and with one for the
    // missing connection.
    const struct
    {
        void (TCustomFtpCli::*routine)();
        TFtpSslType sslType;
        const char *error;
    } cases[] = {
        {&TCustomFtpCli::AuthAsync, sslTypeNone, "AUTH needs SslType"},
        {&TCustomFtpCli::AuthAsync, sslTypeAuthTls, "not connected"},
        {&TCustomFtpCli::PbszAsync, sslTypeAuthTls, "not connected"},
        // PROT P on a connection that is not protected would promise what it cannot keep.
        {&TCustomFtpCli::ProtAsync, sslTypeAuthTls, "PROT P needs a protected control connection"},
        {&TCustomFtpCli::CccAsync, sslTypeAuthTls, "CCC is not offered"},
        {&TCustomFtpCli::OpenAsync, sslTypeImplicit, "Implicit TLS is not offered"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        // With a host name given, the OpenAsync row cannot be refused for the lack of one.
        cli.SetHostName(QStringLiteral("127.0.0.1"));
        cli.SetSslType(c.sslType);
        (cli.*c.routine)();
        // Stops the test unless there is exactly one error, because the next check reads
        // errors[0].
        ASSERT_EQ(probe.errors.size(), 1);
        EXPECT_THAT(probe.errors[0].toStdString(), ::testing::HasSubstr(c.error));
        EXPECT_THAT(probe.commands, IsEmpty());
        EXPECT_FALSE(cli.Connected());
    }
}

//----------------------------------------------------------------------------
// Login paths of ConnectAsync

struct LoginCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters and digits.
    const char *name;
    const char *user;
    const char *password;
    const char *account;
    // Replies to USER, PASS and ACCT (nullptr: the fake's own, 331, 230, 230).
    const char *userReply;
    const char *passReply;
    const char *acctReply;
    // The complete list of commands the server should receive, in order. It is empty when the
    // request stops before USER.
    std::vector<const char *> sent;
    // ErrCode of OnRequestDone, or -1 when a missing value stops the request.
    int code;
    // The expected usage error, read only when code is -1 and nullptr in the other rows.
    const char *error;
};

// GoogleTest finds this function by the type of its argument and uses it to print a parameter.
// Without it a failure would show the raw bytes of the structure.
void PrintTo(const LoginCase &c, std::ostream *os)
{
    *os << c.name;
}

class LoginPathTest : public FakeServerTest, public ::testing::WithParamInterface<LoginCase>
{
};

// Follow AccountAfterPassword: USER gets the fake's 331, so PASS is sent. Its 332 asks for an
// account, so ACCT is sent, and the fake's 230 ends the login with code 0. The same reply can mean
// different things at different steps: 202 is a success after ACCT but a failure after PASS. A
// value is tested only when its step is reached, which is why an empty password does no harm when
// USER is answered with 230.
const LoginCase kLoginCases[] = {
    {"LoggedInAfterUser",
     "anonymous",
     "guest@",
     "",
     "230 Logged in",
     nullptr,
     nullptr,
     {"USER anonymous"},
     0,
     nullptr},
    {"PasswordThenLoggedIn",
     "anonymous",
     "guest@",
     "",
     nullptr,
     nullptr,
     nullptr,
     {"USER anonymous", "PASS guest@"},
     0,
     nullptr},
    {"AccountAfterPassword",
     "bob",
     "secret",
     "acct1",
     nullptr,
     "332 Need account",
     nullptr,
     {"USER bob", "PASS secret", "ACCT acct1"},
     0,
     nullptr},
    {"AccountAnswered202",
     "bob",
     "secret",
     "acct1",
     nullptr,
     "332 Need account",
     "202 Superfluous",
     {"USER bob", "PASS secret", "ACCT acct1"},
     0,
     nullptr},
    {"UserRefused",
     "bob",
     "secret",
     "",
     "530 Not logged in",
     nullptr,
     nullptr,
     {"USER bob"},
     530,
     nullptr},
    {"PasswordRefused",
     "bob",
     "wrong",
     "",
     nullptr,
     "530 Login incorrect",
     nullptr,
     {"USER bob", "PASS wrong"},
     530,
     nullptr},
    {"PasswordAnsweredOutsideItsList",
     "bob",
     "secret",
     "",
     nullptr,
     "202 Not needed",
     nullptr,
     {"USER bob", "PASS secret"},
     202,
     nullptr},
    {"AccountRefused",
     "bob",
     "secret",
     "acct1",
     nullptr,
     "332 Need account",
     "530 No such account",
     {"USER bob", "PASS secret", "ACCT acct1"},
     530,
     nullptr},
    {"EmptyPasswordNotNeeded",
     "anonymous",
     "",
     "",
     "230 Logged in",
     nullptr,
     nullptr,
     {"USER anonymous"},
     0,
     nullptr},
    {"EmptyUser", "", "guest@", "", nullptr, nullptr, nullptr, {}, -1, "UserName empty"},
    {"EmptyPassword",
     "anonymous",
     "",
     "",
     nullptr,
     nullptr,
     nullptr,
     {"USER anonymous"},
     -1,
     "Password empty"},
    {"EmptyAccount",
     "bob",
     "secret",
     "",
     nullptr,
     "332 Need account",
     nullptr,
     {"USER bob", "PASS secret"},
     -1,
     "Account empty!"},
};

TEST_P(LoginPathTest, ConnectAsync)
{
    const LoginCase &c = GetParam();
    cli.SetUserName(QString::fromLatin1(c.user));
    cli.SetPassWord(QString::fromLatin1(c.password));
    cli.SetAccount(QString::fromLatin1(c.account));
    const std::pair<const char *, const char *> replies[] = {
        {"USER", c.userReply}, {"PASS", c.passReply}, {"ACCT", c.acctReply}};
    // A null reply leaves the fake's own answer for that command in place.
    for (const auto &[verb, reply] : replies)
        if (reply)
            srv.setReply(QString::fromLatin1(verb), QByteArray(reply) + "\r\n");

    cli.ConnectAsync();
    QStringList sent;
    for (const char *line : c.sent)
        sent << QString::fromLatin1(line);

    // These rows wait for the error and not for the end of the request, because no end comes.
    if (c.code < 0) {
        ASSERT_TRUE(WaitUntil([&] { return !probe.errors.isEmpty(); }));
        EXPECT_THAT(probe.errors, ElementsAre(QString::fromLatin1(c.error)));
        // Leaves time for a command or an end that should not come, so that the checks below would
        // notice it.
        PumpEvents(100);
        EXPECT_EQ(Received(), sent);
        EXPECT_TRUE(probe.done.empty()) << "a request stopped by a missing value does not end";
        // The client does not return to ftpReady, as the request was stopped between two steps and
        // has not ended.
        EXPECT_EQ(cli.State(), ftpInternalReady);
        return;
    }

    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(Received(), sent);
    ASSERT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(probe.done[0].type, ftpConnectAsync);
    EXPECT_EQ(probe.done[0].code, c.code);
    EXPECT_EQ(cli.RequestResult(), c.code);
    EXPECT_THAT(probe.errors, IsEmpty());
    EXPECT_TRUE(cli.Connected()) << "a login never closes the connection";
    // The connection is reported as opened with 0 even when the login is refused afterwards. The
    // login's own result is the code in probe.done.
    EXPECT_THAT(probe.connected, ElementsAre(0));
    if (c.code != 0) {
        EXPECT_EQ(cli.StatusCode(), c.code);
        // For a refusal the error text is the server's last reply, so it must begin with the same
        // code, such as "530 ".
        EXPECT_EQ(cli.ErrorMessage(), cli.LastResponse());
        EXPECT_TRUE(cli.ErrorMessage().startsWith(QString::number(c.code) + QLatin1Char(' ')));
    } else {
        EXPECT_EQ(cli.ErrorMessage(), QString());
    }
    // The password is sent, never shown.
    if (sent.contains(QStringLiteral("PASS ") + QString::fromLatin1(c.password))) {
        EXPECT_THAT(probe.display, Contains(QStringLiteral("> PASS ********")));
    }
    // An empty password has to be left out, because filtering by an empty string matches every
    // line and the check would fail.
    if (*c.password) {
        EXPECT_THAT(probe.display.filter(QString::fromLatin1(c.password)), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LoginPathTest, ::testing::ValuesIn(kLoginCases),
                         [](const ::testing::TestParamInfo<LoginCase> &info) {
                             // Uses the name in the table as the test's suffix, so that a failing
                             // row can be recognised without counting.
                             return std::string(info.param.name);
                         });

//----------------------------------------------------------------------------
// FileSizeAsync: login, CWD, SIZE and QUIT in one request

class FileSizeTest : public FakeServerTest
{
protected:
    // The host directory stays unset here. The tests that want a CWD set one themselves, and the
    // others show that the step is left out.
    FileSizeTest()
    {
        srv.addFile(QStringLiteral("zpayroll.exe"), QByteArray(1234, 'x'));
        cli.SetHostFileName(QStringLiteral("zpayroll.exe"));
    }
};

TEST_F(FileSizeTest, WithDirectory)
{
    cli.SetHostDirName(QStringLiteral("/pub"));
    ASSERT_EQ(Run(&TCustomFtpCli::FileSizeAsync), 0);
    EXPECT_THAT(Received(), ElementsAre("USER anonymous", "PASS guest@", "CWD /pub",
                                        "SIZE zpayroll.exe", "QUIT"));
    EXPECT_EQ(probe.done[0].type, ftpSizeAsync);
    EXPECT_EQ(cli.SizeResult(), 1234);
    // The caller sees the SIZE reply, not QUIT's.
    EXPECT_EQ(cli.StatusCode(), 213);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("213 1234"));
    // 0 stands for the success of the whole request, while StatusCode above still holds the 213 of
    // the SIZE step.
    EXPECT_EQ(cli.RequestResult(), 0);
    EXPECT_FALSE(cli.Connected());
    EXPECT_THAT(probe.closed, ElementsAre(0));
    EXPECT_EQ(cli.State(), ftpReady);
}

TEST_F(FileSizeTest, WithoutDirectoryNoCwdIsSent)
{
    ASSERT_EQ(Run(&TCustomFtpCli::FileSizeAsync), 0);
    EXPECT_THAT(Received(),
                ElementsAre("USER anonymous", "PASS guest@", "SIZE zpayroll.exe", "QUIT"));
    EXPECT_EQ(cli.SizeResult(), 1234);
    EXPECT_EQ(cli.StatusCode(), 213);
}

TEST_F(FileSizeTest, CwdRefusedEndsTheRequestThere)
{
    cli.SetHostDirName(QStringLiteral("/missing"));
    // The fixed reply makes the CWD step fail whatever the fake would say about the path.
    srv.setReply(QStringLiteral("CWD"), "550 Failed to change directory\r\n");
    ASSERT_EQ(Run(&TCustomFtpCli::FileSizeAsync), 550);
    EXPECT_THAT(Received(), ElementsAre("USER anonymous", "PASS guest@", "CWD /missing"));
    EXPECT_EQ(probe.done[0].type, ftpSizeAsync);
    EXPECT_EQ(cli.RequestResult(), 550);
    EXPECT_EQ(cli.StatusCode(), 550);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("550 Failed to change directory"));
    // SIZE was not reached, so there is no size to report.
    EXPECT_EQ(cli.SizeResult(), 0);
    EXPECT_TRUE(cli.Connected()) << "QUIT is not sent after a failed step";
    EXPECT_TRUE(probe.closed.empty());
}

TEST_F(FileSizeTest, SizeRefusedEndsTheRequestThere)
{
    cli.SetHostFileName(QStringLiteral("missing.exe"));
    // No reply is replaced here: the fake has no file of that name and refuses SIZE itself.
    ASSERT_EQ(Run(&TCustomFtpCli::FileSizeAsync), 550);
    EXPECT_THAT(Received(), ElementsAre("USER anonymous", "PASS guest@", "SIZE missing.exe"));
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("550 Could not get file size"));
    EXPECT_TRUE(cli.Connected());
}

TEST_F(FileSizeTest, QuitRefusedStillClosesAndKeepsTheSizeReply)
{
    srv.setReply(QStringLiteral("QUIT"), "500 Not now\r\n");
    ASSERT_EQ(Run(&TCustomFtpCli::FileSizeAsync), 500);
    EXPECT_THAT(Received(),
                ElementsAre("USER anonymous", "PASS guest@", "SIZE zpayroll.exe", "QUIT"));
    EXPECT_EQ(cli.RequestResult(), 500);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("500 Not now"));
    // The results come from two steps. The request's code and error text are those of the refused
    // QUIT, while StatusCode and SizeResult keep what SIZE delivered.
    EXPECT_EQ(cli.StatusCode(), 213);
    EXPECT_EQ(cli.SizeResult(), 1234);
    EXPECT_FALSE(cli.Connected());
}

TEST_F(FileSizeTest, RefusedWhileConnected)
{
    ASSERT_TRUE(Login());
    ASSERT_EQ(Run(&TCustomFtpCli::SizeAsync), 0);
    ASSERT_EQ(cli.SizeResult(), 1234);
    // Three commands have arrived by now: USER, PASS and SIZE. Received(sent) then returns only
    // what came after them.
    const qsizetype sent = srv.commands().size();

    cli.FileSizeAsync();
    EXPECT_THAT(probe.errors, ElementsAre("FTP component already connected"));
    PumpEvents(100);
    EXPECT_THAT(Received(sent), IsEmpty());
    EXPECT_EQ(cli.State(), ftpReady);
    // The two entries are the login and the single SIZE. The refused request adds none.
    EXPECT_EQ(probe.done.size(), 2u);
    // The refusal comes before the old size is cleared, so the result of the earlier SIZE
    // survives.
    EXPECT_EQ(cli.SizeResult(), 1234);
}

//----------------------------------------------------------------------------
// Request types, refusals and aborts

TEST_F(FakeServerTest, OnRequestDoneReportsTheHighLevelRequestType)
{
    ASSERT_TRUE(Login());
    cli.SetHostDirName(QStringLiteral("/pub"));
    ASSERT_EQ(Run(&TCustomFtpCli::CwdAsync), 0);
    cli.SetLocalFileName(QStringLiteral("NOOP"));
    ASSERT_EQ(Run(&TCustomFtpCli::QuoteAsync), 0);
    ASSERT_EQ(Run(&TCustomFtpCli::QuitAsync), 0);
    // Runs after QUIT because this request opens its own session: it logs in, sends SYST and
    // quits, as the last four commands in the list below show.
    ASSERT_EQ(Run(&TCustomFtpCli::SystemAsync), 0);
    ASSERT_EQ(probe.done.size(), 5u);
    EXPECT_EQ(probe.done[0].type, ftpConnectAsync);
    EXPECT_EQ(probe.done[1].type, ftpCwdAsync);
    EXPECT_EQ(probe.done[2].type, ftpQuoteAsync);
    EXPECT_EQ(probe.done[3].type, ftpQuitAsync);
    EXPECT_EQ(probe.done[4].type, ftpSystemAsync);
    // As with FileSizeAsync, the caller is left with the reply that matters and not with that of
    // the closing QUIT.
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("215 UNIX Type: L8"));
    EXPECT_THAT(Received(), ElementsAre("USER anonymous", "PASS guest@", "CWD /pub", "NOOP", "QUIT",
                                        "USER anonymous", "PASS guest@", "SYST", "QUIT"));
}

TEST_F(FakeServerTest, RefusalsWhileBusy)
{
    ASSERT_TRUE(Login());
    // CWD gets no answer until the test sends one.
    srv.setHandler(QStringLiteral("CWD"), [](FakeFtpSession &, const QString &) {});
    cli.SetHostDirName(QStringLiteral("/pub"));
    cli.CwdAsync();
    // USER, PASS and CWD make three. Waiting for the third makes sure that the client is busy when
    // the next calls come.
    ASSERT_TRUE(WaitUntil([&] { return srv.commands().size() == 3; }));
    ASSERT_EQ(cli.State(), ftpWaitingResponse);

    cli.SizeAsync();
    cli.ConnectAsync();
    cli.OpenAsync();
    cli.GetAsync();
    // One error for each of the four calls, in their order. ConnectAsync complains about the open
    // connection, while the other three report the busy state.
    EXPECT_THAT(probe.errors, ElementsAre("FTP component not ready, state Waiting Response",
                                          "FTP component already connected",
                                          "FTP component not ready, state "
                                          "Waiting Response",
                                          "FTP component not ready, state Waiting Response"));
    // The text ends in a space because no host file name was set for SIZE.
    EXPECT_THAT(probe.display,
                Contains(QStringLiteral("Not ready for next command, Req=SizeAsync - SIZE ")));
    EXPECT_THAT(probe.display, Contains(QStringLiteral("Not ready for Open")));
    EXPECT_THAT(probe.display, Contains(QStringLiteral("Not ready for Request, Req=GetAsync")));
    EXPECT_EQ(cli.State(), ftpWaitingResponse);

    // The waiting command still ends normally.
    srv.session()->reply("250 Okay\r\n");
    // The second entry, after that of the login. The four refused calls have added none.
    ASSERT_TRUE(probe.WaitDone(2));
    EXPECT_EQ(probe.done[1].type, ftpCwdAsync);
    EXPECT_EQ(probe.done[1].code, 0);
    EXPECT_THAT(Received(), ElementsAre("USER anonymous", "PASS guest@", "CWD /pub"));
}

TEST_F(FakeServerTest, RefusalDuringHighLevelRequestEndsItAfterTheCurrentStep)
{
    // USER gets no answer until the test sends one.
    srv.setHandler(QStringLiteral("USER"), [](FakeFtpSession &, const QString &) {});
    cli.ConnectAsync();
    ASSERT_TRUE(WaitUntil([&] { return srv.commands().size() == 1; }));
    // The directory is empty, so this call is refused for its missing value although the client is
    // also busy.
    cli.CwdAsync();
    EXPECT_THAT(probe.errors, ElementsAre("HostDirName empty"));

    // The refusal dropped the remaining steps: PASS is not sent after 331.
    srv.session()->reply("331 Password required\r\n");
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].type, ftpConnectAsync);
    // USER itself ended well with 331, so the shortened request reports success although the user
    // is not logged in.
    EXPECT_EQ(probe.done[0].code, 0);
    PumpEvents(50);
    EXPECT_THAT(Received(), ElementsAre("USER anonymous"));
}

TEST_F(FakeServerTest, AbortDuringHighLevelRequestEndsItWith426)
{
    srv.setHandler(QStringLiteral("PASS"), [](FakeFtpSession &, const QString &) {});
    cli.ConnectAsync();
    ASSERT_TRUE(WaitUntil([&] { return srv.commands().size() == 2; }));
    // The server having received PASS does not by itself prove that the client has reached the
    // waiting state, so this is awaited as well.
    ASSERT_TRUE(WaitUntil([&] { return cli.State() == ftpWaitingResponse; }));

    cli.AbortAsync();
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_FALSE(cli.Connected());
    EXPECT_EQ(cli.RequestResult(), 426);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("426 Operation aborted."));
    // The last reply stays.
    EXPECT_EQ(cli.StatusCode(), 331);
    // The abort is described by ErrorMessage and RequestResult, while the server's last real
    // reply, the one to USER, can still be read here.
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("331 Password required"));
    EXPECT_THAT(probe.closed, ElementsAre(0));
    ASSERT_TRUE(probe.WaitDone());
    ASSERT_EQ(probe.done.size(), 1u);
    EXPECT_EQ(probe.done[0].type, ftpConnectAsync);
    EXPECT_EQ(probe.done[0].code, 426);

    // A new login works on a new connection.
    srv.setHandler(QStringLiteral("PASS"),
                   [](FakeFtpSession &s, const QString &) { s.reply("230 Login successful\r\n"); });
    EXPECT_TRUE(Login());
    // The abort closed the first connection, so the second login has to open another.
    EXPECT_EQ(srv.connectionCount(), 2);
}

TEST_F(FakeServerTest, CommandWithLineBreakIsNotSent)
{
    // Sent as it stands, this name would reach the server as two commands, USER and DELE.
    cli.SetUserName(QStringLiteral("anonymous\r\nDELE precious.dat"));
    cli.ConnectAsync();
    ASSERT_TRUE(WaitUntil([&] { return !probe.errors.isEmpty(); }));
    EXPECT_THAT(probe.errors,
                ElementsAre("Command not sent: it holds a line break or a zero character"));
    cli.SetUserName(QStringLiteral("anonymous"));
    // The connection is open at this point, so the refusals below come from the line break and not
    // from a missing connection.
    ASSERT_TRUE(WaitUntil([&] { return cli.State() == ftpInternalReady; }));

    // Each character is tried alone, so it is not enough for the client to look for the pair.
    for (const char *dir : {"/pub\nDELE x", "/pub\rDELE x"}) {
        probe.errors.clear();
        cli.SetHostDirName(QString::fromLatin1(dir));
        cli.CwdAsync();
        EXPECT_EQ(probe.errors.size(), 1);
    }
    PumpEvents(50);
    // Not even the part before the line break is sent: the command is refused as a whole.
    EXPECT_THAT(Received(), IsEmpty());
    EXPECT_TRUE(probe.done.empty());
}

} // namespace
