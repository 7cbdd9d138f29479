/*
 * Drives single FTP commands through a logged-in TCustomFtpCli against a scripted server and
 * checks the line that arrives, the resulting code and the values kept from the reply. A test
 * first scripts the server's answer, then starts an asynchronous routine, usually through Run, and
 * afterwards reads the client's getters, the probe's recorded events and the server's command
 * list. The fixture notes how much was recorded during login, so that Sent covers just what the
 * test itself caused. Two tables feed parameterized suites: one for command lines and accepted
 * codes, the other for one-time-password logins, which script the login itself.
 */
#include "ClientProbe.h"
#include "FakeServerTest.h"

#include "ftp/FtpCli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <string>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

/// A logged-in client; each test then sends single commands.
class CommandTest : public FakeServerTest
{
protected:
    // A failed ASSERT here makes googletest skip the test body, so no command test runs on a
    // client that is not logged in.
    void SetUp() override
    {
        ASSERT_TRUE(Login());
        // Both marks must be taken after Login returns. A login that sends USER and PASS leaves
        // two commands on the server, and the test's first own command then has index 2.
        loginCommands = srv.commands().size();
        loginDone = probe.done.size();
    }

    /// Commands sent after the login.
    QStringList Sent() const { return Received(loginCommands); }

    // Index of the first command after the login, used by Sent as its starting point.
    qsizetype loginCommands = 0;
    // Number of requests finished by the end of the login. The QUIT tests wait for one more than
    // this and then check that the count stays there, which shows that a request ends once.
    std::size_t loginDone = 0;
};

//----------------------------------------------------------------------------
// Command lines and accepted codes

struct CommandCase
{
    // Serves both as the test name's suffix and as the text printed for a failing row.
    const char *name;
    // A pointer to member lets one test body start whichever routine the row names.
    void (TCustomFtpCli::*routine)();
    // Sets the properties from which the routine builds its line. It may be null when the defaults
    // are enough.
    std::function<void(TCustomFtpCli &)> setup;
    // The exact line the server must receive, without CR LF. Its first word also selects the verb
    // for which the reply is scripted.
    const char *line;
    // The type carried by the done event. It need not be unique to a routine: Md5Async and
    // XMd5Async both report ftpMd5Async.
    TFtpRequest type;
    // Reply of the server and the ErrCode it gives.
    const char *reply;
    // This is 0 for an accepted reply and otherwise the reply's own number, so Host421 expects 0
    // while Host501 expects 501.
    int code;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

// Shared setup for the rows whose argument comes from HostFileName, which includes directory
// commands such as MKD and RMD.
void HostFile(TCustomFtpCli &cli)
{
    cli.SetHostFileName(QStringLiteral("f.txt"));
}

// Combines the logged-in fixture with a table row. googletest builds a new fixture object for each
// row and runs SetUp again, so every row begins with its own login.
class CommandLineTest : public CommandTest, public ::testing::WithParamInterface<CommandCase>
{
};

// Neighbouring rows test both sides of a routine's list. PWD accepts 257 and 250 but reports 200
// as an error, while CWD accepts 200 too. RNFR fails on 250, which shows that the list decides and
// not the first digit of the code.
const CommandCase kCommandCases[] = {
    // Accepted-code lists: a code in the list succeeds, any other fails with its code.
    {"Cwd250", &TCustomFtpCli::CwdAsync,
     [](TCustomFtpCli &c) { c.SetHostDirName(QStringLiteral("/pub/x y")); }, "CWD /pub/x y",
     ftpCwdAsync, "250 Okay", 0},
    {"Cwd200", &TCustomFtpCli::CwdAsync,
     [](TCustomFtpCli &c) { c.SetHostDirName(QStringLiteral("/pub")); }, "CWD /pub", ftpCwdAsync,
     "200 Okay", 0},
    {"Cwd257", &TCustomFtpCli::CwdAsync,
     [](TCustomFtpCli &c) { c.SetHostDirName(QStringLiteral("/pub")); }, "CWD /pub", ftpCwdAsync,
     "257 \"/pub\"", 0},
    {"Cwd550", &TCustomFtpCli::CwdAsync,
     [](TCustomFtpCli &c) { c.SetHostDirName(QStringLiteral("/none")); }, "CWD /none", ftpCwdAsync,
     "550 No such directory", 550},
    {"Cwd450", &TCustomFtpCli::CwdAsync,
     [](TCustomFtpCli &c) { c.SetHostDirName(QStringLiteral("/busy")); }, "CWD /busy", ftpCwdAsync,
     "450 Busy", 450},
    {"Size213", &TCustomFtpCli::SizeAsync, HostFile, "SIZE f.txt", ftpSizeAsync, "213 5", 0},
    {"Size226", &TCustomFtpCli::SizeAsync, HostFile, "SIZE f.txt", ftpSizeAsync, "226 Odd", 226},
    {"SizeEmptyName", &TCustomFtpCli::SizeAsync, nullptr, "SIZE ", ftpSizeAsync, "501 Missing name",
     501},
    {"TypeBinary", &TCustomFtpCli::TypeSetAsync, nullptr, "TYPE I", ftpTypeSetAsync, "200 Type set",
     0},
    {"TypeRefused", &TCustomFtpCli::TypeSetAsync, nullptr, "TYPE I", ftpTypeSetAsync,
     "504 Not for that type", 504},
    {"Syst", &TCustomFtpCli::SystAsync, nullptr, "SYST", ftpSystAsync, "215 UNIX Type: L8", 0},
    {"SystRefused", &TCustomFtpCli::SystAsync, nullptr, "SYST", ftpSystAsync, "502 No", 502},
    {"User", &TCustomFtpCli::UserAsync,
     [](TCustomFtpCli &c) { c.SetUserName(QStringLiteral("bob")); }, "USER bob", ftpUserAsync,
     "331 Password", 0},
    {"UserRefused", &TCustomFtpCli::UserAsync,
     [](TCustomFtpCli &c) { c.SetUserName(QStringLiteral("bob")); }, "USER bob", ftpUserAsync,
     "332 Account", 332},
    {"Acct202", &TCustomFtpCli::AcctAsync,
     [](TCustomFtpCli &c) { c.SetAccount(QStringLiteral("a1")); }, "ACCT a1", ftpAccountAsync,
     "202 Not needed", 0},
    {"Pwd", &TCustomFtpCli::PwdAsync, nullptr, "PWD", ftpPwdAsync, "257 \"/\"", 0},
    {"Pwd250", &TCustomFtpCli::PwdAsync, nullptr, "PWD", ftpPwdAsync, "250 \"/\"", 0},
    {"Pwd200", &TCustomFtpCli::PwdAsync, nullptr, "PWD", ftpPwdAsync, "200 \"/\"", 200},
    {"CDup", &TCustomFtpCli::CDupAsync, nullptr, "CDUP", ftpCDupAsync, "250 Okay", 0},
    {"Mkd", &TCustomFtpCli::MkdAsync, HostFile, "MKD f.txt", ftpMkdAsync, "257 \"f.txt\"", 0},
    {"Rmd", &TCustomFtpCli::RmdAsync, HostFile, "RMD f.txt", ftpRmdAsync, "250 Removed", 0},
    {"Dele", &TCustomFtpCli::DeleAsync, HostFile, "DELE f.txt", ftpDeleAsync, "250 Deleted", 0},
    {"DeleRefused", &TCustomFtpCli::DeleAsync, HostFile, "DELE f.txt", ftpDeleAsync,
     "550 Permission denied", 550},
    {"RenFrom", &TCustomFtpCli::RenFromAsync, HostFile, "RNFR f.txt", ftpRenFromAsync,
     "350 Ready for RNTO", 0},
    {"RenFromRefused", &TCustomFtpCli::RenFromAsync, HostFile, "RNFR f.txt", ftpRenFromAsync,
     "250 Odd", 250},
    {"RenTo", &TCustomFtpCli::RenToAsync,
     [](TCustomFtpCli &c) { c.SetLocalFileName(QStringLiteral("g.txt")); }, "RNTO g.txt",
     ftpRenToAsync, "250 Renamed", 0},
    {"Feat", &TCustomFtpCli::FeatAsync, nullptr, "FEAT", ftpFeatAsync, "211 End", 0},
    {"Mlst", &TCustomFtpCli::MlstAsync, HostFile, "MLST f.txt", ftpMlstAsync, "250 End", 0},
    {"Mdtm", &TCustomFtpCli::MdtmAsync, HostFile, "MDTM f.txt", ftpMdtmAsync, "213 20240102030405",
     0},
    {"Md5", &TCustomFtpCli::Md5Async, HostFile, "MD5 f.txt", ftpMd5Async, "251 f.txt 0123", 0},
    {"XMd5", &TCustomFtpCli::XMd5Async,
     [](TCustomFtpCli &c) { c.SetHostFileName(QStringLiteral("a \"b\".txt")); },
     "XMD5 \"a \"\"b\"\".txt\"", ftpMd5Async, "250 0123", 0},
    {"XCrc", &TCustomFtpCli::XCrcAsync, HostFile, "XCRC \"f.txt\"", ftpXCrcAsync, "250 ABCD", 0},
    {"ModeZ", &TCustomFtpCli::ModeZAsync, nullptr, "MODE Z", ftpModeZAsync, "200 Okay", 0},
    {"ModeS", &TCustomFtpCli::ModeZAsync,
     [](TCustomFtpCli &c) { c.SetTransferMode(ftpTransModeStream); }, "MODE S", ftpModeZAsync,
     "200 Okay", 0},
    {"Opts", &TCustomFtpCli::OptsAsync, nullptr, "OPTS MODE Z LEVEL 8", ftpOptsAsync, "200 Okay",
     0},
    {"Clnt", &TCustomFtpCli::ClntAsync,
     [](TCustomFtpCli &c) { c.SetClientIdStr(QStringLiteral("Updater")); }, "CLNT Updater",
     ftpClntAsync, "215 Noted", 0},
    {"Allo", &TCustomFtpCli::AlloAsync, nullptr, "ALLO 0", ftpAlloAsync, "200 Okay", 0},
    {"Comb", &TCustomFtpCli::CombAsync, HostFile, "COMB f.txt", ftpCombAsync, "200 Okay", 0},
    {"SitePaswd", &TCustomFtpCli::SitePaswdAsync,
     [](TCustomFtpCli &c) {
         // The old password is taken from PassWord and the new one from HostFileName, and they go
         // out in that order.
         c.SetPassWord(QStringLiteral("old"));
         c.SetHostFileName(QStringLiteral("new"));
     },
     "SITE PSWD old new", ftpSitePaswdAsync, "200 Changed", 0},
    {"SiteExec", &TCustomFtpCli::SiteExecAsync, HostFile, "SITE EXEC f.txt", ftpSiteExecAsync,
     "200 Okay", 0},
    {"SiteIndex", &TCustomFtpCli::SiteIndexAsync, HostFile, "SITE INDEX f.txt", ftpSiteIndexAsync,
     "200 Okay", 0},
    {"SiteZone", &TCustomFtpCli::SiteZoneAsync, nullptr, "SITE ZONE", ftpSiteZoneAsync, "210 UTC+0",
     0},
    {"SiteMsg", &TCustomFtpCli::SiteMsgAsync, HostFile, "SITE MSG f.txt", ftpSiteMsgAsync,
     "200 Okay", 0},
    {"SiteCmlsd", &TCustomFtpCli::SiteCmlsdAsync, HostFile, "SITE CMLSD f.txt", ftpSiteCmlsdAsync,
     "250 Okay", 0},
    {"XCmlsd", &TCustomFtpCli::XCmlsdAsync, HostFile, "XCMLSD f.txt", ftpXCmlsdAsync, "250 Okay",
     0},
    {"Rein", &TCustomFtpCli::ReinAsync, nullptr, "REIN", ftpReinAsync, "220 Ready", 0},
    // The lookup gave the numeric host name back: it goes in brackets.
    {"HostNumeric", &TCustomFtpCli::HostAsync, nullptr, "HOST [127.0.0.1]", ftpHostAsync,
     "220 Welcome", 0},
    {"Host421", &TCustomFtpCli::HostAsync, nullptr, "HOST [127.0.0.1]", ftpHostAsync,
     "421 No such host", 0},
    {"Host502", &TCustomFtpCli::HostAsync, nullptr, "HOST [127.0.0.1]", ftpHostAsync,
     "502 Not implemented", 0},
    {"Host501", &TCustomFtpCli::HostAsync, nullptr, "HOST [127.0.0.1]", ftpHostAsync, "501 Syntax",
     501},
    {"Lang", &TCustomFtpCli::LangAsync, nullptr, "LANG EN", ftpLangAsync, "200 Okay", 0},
    // No list: every reply below 500 is accepted.
    {"Quote150", &TCustomFtpCli::QuoteAsync,
     [](TCustomFtpCli &c) { c.SetLocalFileName(QStringLiteral("STAT f.txt")); }, "STAT f.txt",
     ftpQuoteAsync, "150 Odd", 0},
    {"Quote450", &TCustomFtpCli::QuoteAsync,
     [](TCustomFtpCli &c) { c.SetLocalFileName(QStringLiteral("NOOP")); }, "NOOP", ftpQuoteAsync,
     "450 Busy", 0},
    {"Quote499", &TCustomFtpCli::QuoteAsync,
     [](TCustomFtpCli &c) { c.SetLocalFileName(QStringLiteral("noop")); }, "noop", ftpQuoteAsync,
     "499 Odd", 0},
    {"Quote500", &TCustomFtpCli::QuoteAsync,
     [](TCustomFtpCli &c) { c.SetLocalFileName(QStringLiteral("NOOP")); }, "NOOP", ftpQuoteAsync,
     "500 Unknown", 500},
    {"Quote550", &TCustomFtpCli::QuoteAsync,
     [](TCustomFtpCli &c) { c.SetLocalFileName(QStringLiteral("SITE X")); }, "SITE X",
     ftpQuoteAsync, "550 No", 550},
    {"Rest350", &TCustomFtpCli::RestAsync,
     [](TCustomFtpCli &c) {
         // ftpNoAutoResumeAt makes RestAsync send the offset set below instead of taking it from
         // the local file. SetOptions replaces the whole set, so the default ftpAcceptLF has to be
         // listed again.
         c.SetOptions({ftpAcceptLF, ftpNoAutoResumeAt});
         // 5368709120 is 5 * 2^30 and lies above 2^32. An offset cut to 32 bits would go out as
         // 1073741824.
         c.SetResumeAt(5368709120);
     },
     "REST 5368709120", ftpRestAsync, "350 Restarting", 0},
    {"Rest450", &TCustomFtpCli::RestAsync,
     [](TCustomFtpCli &c) {
         c.SetOptions({ftpAcceptLF, ftpNoAutoResumeAt});
         // REST splits replies at 500 like QUOTE does: the 450 of this row gives 0, and the 501 of
         // the next row is an error.
         c.SetResumeAt(10);
     },
     "REST 10", ftpRestAsync, "450 Busy", 0},
    {"Rest501", &TCustomFtpCli::RestAsync,
     [](TCustomFtpCli &c) {
         c.SetOptions({ftpAcceptLF, ftpNoAutoResumeAt});
         c.SetResumeAt(10);
     },
     "REST 10", ftpRestAsync, "501 No", 501},
};

// Follows one row from both ends: the server must have received exactly the expected line, and the
// done event, getters and display must agree on the outcome. For Cwd550, Run, RequestResult and
// StatusCode give 550 and ErrorMessage is "550 No such directory".
TEST_P(CommandLineTest, SentAndJudged)
{
    const CommandCase &c = GetParam();
    // Calling an empty std::function throws std::bad_function_call, so the rows with a null setup
    // depend on this test.
    if (c.setup)
        c.setup(cli);
    const QString line = QString::fromUtf8(c.line);
    // Cuts the line at its first space and puts the verb in upper case. "SITE PSWD old new" gives
    // SITE, and the lower-case "noop" of Quote499 gives NOOP, although the line itself must still
    // arrive in lower case.
    const QString verb = line.section(QLatin1Char(' '), 0, 0).toUpper();
    // The reply has to be in place before Run, which returns after the server has answered. The
    // table holds bare text, so the line end is added here.
    srv.setReplyOnce(verb, QByteArray(c.reply) + "\r\n");

    ASSERT_EQ(Run(c.routine), c.code);
    // ElementsAre fails on extra commands as well as on a wrong line. The comparison is exact,
    // down to the trailing space that SizeEmptyName expects after SIZE.
    EXPECT_THAT(Sent(), ElementsAre(line));
    EXPECT_EQ(probe.done.back().type, c.type);
    EXPECT_EQ(cli.RequestResult(), c.code);
    EXPECT_EQ(cli.LastResponse(), QString::fromUtf8(c.reply));
    // StatusCode is the number the server sent, even where the reply is accepted: Quote450 ends
    // with code 0 but has a StatusCode of 450.
    EXPECT_EQ(cli.StatusCode(), QString::fromUtf8(c.reply).left(3).toInt());
    EXPECT_EQ(cli.ErrorMessage(), c.code == 0 ? QString() : QString::fromUtf8(c.reply));
    // A refused command also leaves the client ready, so another request can follow without
    // reconnecting.
    EXPECT_EQ(cli.State(), ftpReady);
    EXPECT_THAT(probe.display, Contains(QStringLiteral("< ") + QString::fromUtf8(c.reply)));
    // A refusal by the server is reported through the code and ErrorMessage. The probe's error
    // list is for failures on the client's side, such as a local file that cannot be created.
    EXPECT_THAT(probe.errors, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandLineTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase> &info) {
                             // googletest requires these names to be unique within the suite and
                             // made of letters, digits and underscores. A new row must keep to
                             // that or the suite will not register.
                             return std::string(info.param.name);
                         });

//----------------------------------------------------------------------------
// Results stored from accepted replies

TEST_F(CommandTest, SizeResult)
{
    // The rows run in order on one client, so each begins with the value left by the row above.
    // The 500 row must bring 77 back to 0, which would prove nothing if it followed a row that
    // ended at 0.
    static const struct
    {
        const char *reply;
        int code;
        // Expected SizeResult. An accepted reply whose text is missing or not a number gives 0
        // with no error, as the last two rows show.
        int64_t size;
    } rows[] = {
        {"213 1048576", 0, 1048576},
        // Above 4 GiB the size comes out whole.
        {"213 5368709120", 0, int64_t(5368709120)},
        {"213 9223372036854775807", 0, INT64_MAX},
        // A refused reply after a good one: SIZE starts from 0.
        {"550 No such file", 550, 0},
        {"213 77", 0, 77},
        {"500 SIZE not understood", 500, 0},
        {"213 0", 0, 0},
        {"213", 0, 0},
        {"213 Size unknown", 0, 0},
    };
    cli.SetHostFileName(QStringLiteral("zpayroll.exe"));
    for (const auto &row : rows) {
        srv.setReplyOnce(QStringLiteral("SIZE"), QByteArray(row.reply) + "\r\n");
        EXPECT_EQ(Run(&TCustomFtpCli::SizeAsync), row.code) << row.reply;
        EXPECT_EQ(cli.SizeResult(), row.size) << row.reply;
    }
}

TEST_F(CommandTest, DirResult)
{
    // Row order matters here too, because the 550 row expects the "/pub" stored by the row before
    // it.
    static const struct
    {
        void (TCustomFtpCli::*routine)();
        const char *reply;
        // The name must begin with a quote right after the code and its space. A doubled quote
        // inside stands for one, and the name ends at a single quote or at the end of the line. In
        // 257 """" the outer pair encloses a doubled quote, which leaves one quote character.
        const char *dir;
    } rows[] = {
        {&TCustomFtpCli::CwdAsync, "250 \"/pub\" is the current directory", "/pub"},
        // A refused reply leaves the old value.
        {&TCustomFtpCli::CwdAsync, "550 No such directory", "/pub"},
        // An accepted reply without a quoted name empties it.
        {&TCustomFtpCli::CwdAsync, "250 Directory successfully changed", ""},
        {&TCustomFtpCli::PwdAsync, "257 \"/a \"\"b\"\" c\" is current", "/a \"b\" c"},
        {&TCustomFtpCli::PwdAsync, "257 \"\"\"\"", "\""},
        {&TCustomFtpCli::PwdAsync, "257 \"/unterminated", "/unterminated"},
        {&TCustomFtpCli::MkdAsync, "257 \"/new dir\" created", "/new dir"},
        {&TCustomFtpCli::CDupAsync, "250 \"/\"", "/"},
        {&TCustomFtpCli::CDupAsync, "250 Okay \"/not/at/the/start\"", ""},
    };
    cli.SetHostDirName(QStringLiteral("/pub"));
    // MkdAsync takes its argument from HostFileName and CwdAsync from HostDirName. DirResult comes
    // from the reply alone, so these names do not affect the expected values.
    cli.SetHostFileName(QStringLiteral("new dir"));
    for (const auto &row : rows) {
        const QString reply = QString::fromLatin1(row.reply);
        // The same reply is scripted for all four verbs, so a row needs to name just the routine.
        // Each pass overwrites the replies of the previous one.
        for (const char *verb : {"CWD", "PWD", "MKD", "CDUP"})
            srv.setReply(QString::fromLatin1(verb), reply.toLatin1() + "\r\n");
        Run(row.routine);
        EXPECT_EQ(cli.DirResult(), QString::fromLatin1(row.dir)) << row.reply;
    }
}

TEST_F(CommandTest, PassiveReplyIsKeptOnlyInPassiveMode)
{
    // Any command answered 227 on an IPv4 connection: the reply is kept for the data connection.
    cli.SetLocalFileName(QStringLiteral("PASV"));
    // setReply stays in force for both runs below, where setReplyOnce would serve just the first.
    // The last two numbers encode the data port, 4 * 256 + 1 = 1025, but this test opens no data
    // connection.
    srv.setReply(QStringLiteral("PASV"), "227 Entering Passive Mode (127,0,0,1,4,1)\r\n");
    EXPECT_EQ(Run(&TCustomFtpCli::QuoteAsync), 0);
    // QUOTE accepted the 227, since it is below 500, yet nothing was stored because a new client
    // is not passive.
    EXPECT_EQ(cli.PasvResponse(), QString());

    // This is the sole change between the two runs, so it alone accounts for the stored reply.
    cli.SetPassive(true);
    EXPECT_EQ(Run(&TCustomFtpCli::QuoteAsync), 0);
    EXPECT_EQ(cli.PasvResponse(), QStringLiteral("227 Entering Passive Mode (127,0,0,1,4,1)"));
    EXPECT_EQ(cli.State(), ftpReady);
}

//----------------------------------------------------------------------------
// TYPE, REST and the listing file

TEST_F(CommandTest, TypeFollowsBinary)
{
    // The sequence below relies on binary being the starting mode.
    ASSERT_TRUE(cli.Binary());
    EXPECT_EQ(Run(&TCustomFtpCli::TypeAsciiAsync), 0);
    EXPECT_FALSE(cli.Binary());
    // TypeSetAsync sends the mode now stored and does not change it, so after TypeAsciiAsync a
    // second "TYPE A" goes out.
    EXPECT_EQ(Run(&TCustomFtpCli::TypeSetAsync), 0);
    EXPECT_EQ(Run(&TCustomFtpCli::TypeBinaryAsync), 0);
    EXPECT_TRUE(cli.Binary());
    EXPECT_THAT(Sent(), ElementsAre("TYPE A", "TYPE A", "TYPE I"));
}

TEST_F(CommandTest, RestTakesTheOffsetFromTheLocalFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("part.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1500, 'p'));
    // QFile buffers its writes. Closing the file puts all 1500 bytes on disk before RestAsync
    // looks at its size.
    file.close();
    cli.SetLocalFileName(path);
    // A value different from the file size, so that a "REST 7" would reveal that the preset offset
    // had been used.
    cli.SetResumeAt(7);

    EXPECT_EQ(Run(&TCustomFtpCli::RestAsync), 0);
    EXPECT_EQ(cli.ResumeAt(), 1500);
    EXPECT_THAT(Sent(), ElementsAre("REST 1500"));

    // With ftpNoAutoResumeAt the offset given is kept.
    cli.SetOptions({ftpAcceptLF, ftpNoAutoResumeAt});
    // The first run replaced the stored offset with 1500, so 7 has to be set again.
    cli.SetResumeAt(7);
    EXPECT_EQ(Run(&TCustomFtpCli::RestAsync), 0);
    // Sent lists everything since the login, so the line from the first run is still there.
    EXPECT_THAT(Sent(), ElementsAre("REST 1500", "REST 7"));
}

TEST_F(CommandTest, RestWithNothingToResumeEndsAtOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *name : {"missing.bin", "empty.bin"}) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        if (QLatin1String(name) == QLatin1String("empty.bin")) {
            // Opening for writing is enough to create a file of zero bytes. It is closed when this
            // block ends, before RestAsync runs.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        cli.SetLocalFileName(path);
        EXPECT_EQ(Run(&TCustomFtpCli::RestAsync), 0) << name;
        // The request must still produce its done event although no reply will come, because a
        // caller waits for that event to go on.
        EXPECT_EQ(probe.done.back().type, ftpRestAsync) << name;
        EXPECT_EQ(cli.RequestResult(), 0) << name;
        // Zero and negative values both pass, so the test does not settle which of them a missing
        // file gives.
        EXPECT_LE(cli.ResumeAt(), 0) << name;
    }
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_THAT(probe.errors, IsEmpty());
}

TEST_F(CommandTest, ListingCommandsCreateTheLocalFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("index.txt"));
    cli.SetLocalFileName(path);
    cli.SetHostFileName(QStringLiteral("*.zip"));
    srv.setReplyOnce(QStringLiteral("SITE"), "200 Okay\r\n");
    EXPECT_EQ(Run(&TCustomFtpCli::SiteIndexAsync), 0);
    // The one-line reply carries no listing text, yet the file must exist once the command has
    // ended.
    EXPECT_TRUE(QFile::exists(path));

    // A file that cannot be created stops the command before it is sent.
    cli.SetLocalFileName(dir.filePath(QStringLiteral("no/such/dir/index.txt")));
    // Called directly and not through Run, because the error must be recorded before the call
    // returns. The next line checks it without running the event loop.
    cli.SiteIndexAsync();
    ASSERT_EQ(probe.errors.size(), 1);
    EXPECT_TRUE(probe.errors[0].startsWith(QStringLiteral("Unable to open local file ")));
    EXPECT_THAT(Sent(), ElementsAre("SITE INDEX *.zip"));
}

//----------------------------------------------------------------------------
// Passwords

TEST_F(CommandTest, SitePaswdIsShownMasked)
{
    cli.SetPassWord(QStringLiteral("old-secret"));
    cli.SetHostFileName(QStringLiteral("new-secret"));
    srv.setReplyOnce(QStringLiteral("SITE"), "200 Changed\r\n");
    EXPECT_EQ(Run(&TCustomFtpCli::SitePaswdAsync), 0);
    EXPECT_THAT(Sent(), ElementsAre("SITE PSWD old-secret new-secret"));
    EXPECT_THAT(probe.display, Contains(QStringLiteral("> SITE PSWD ******** ********")));
    // Both passwords contain "secret", so one filter catches either of them in the display, while
    // the server must have received them in clear.
    EXPECT_THAT(probe.display.filter(QStringLiteral("secret")), IsEmpty());
}

struct OtpLoginCase
{
    const char *name;
    // The server's answer to USER. It may carry a challenge made of the algorithm, a sequence
    // number and a seed.
    const char *userReply;
    const char *password;
    // The whole PASS line expected: six words worked out from the challenge, or the password as it
    // was set.
    const char *passLine;
    bool generated;
};

void PrintTo(const OtpLoginCase &c, std::ostream *os)
{
    *os << c.name;
}

// Derives from FakeServerTest and not from CommandTest, because the reply to USER must be scripted
// before the login takes place.
class OtpLoginTest : public FakeServerTest, public ::testing::WithParamInterface<OtpLoginCase>
{
};

// The challenge may follow other words, as in the Md5 row, and the trailing "ext" may be absent,
// as in Sha1. A seed of 17 characters or one with an underscore is not taken as a challenge, and
// the password then goes out unchanged.
const OtpLoginCase kOtpLoginCases[] = {
    {"Md5", "331 Response to otp-md5 99 AValidSeed ext required.", "A_Valid_Pass_Phrase",
     "PASS FOWL KID MASH DEAD DUAL OAF", true},
    {"Md4", "331 otp-md4 1 alpha1 ext", "AbCdEfGhIjK", "PASS CHEW GRIM WU HANG BUCK SAID", true},
    {"Sha1", "331 otp-sha1 0 correct", "OTP's are good", "PASS RUST WELT KICK FELL TAIL FRAU",
     true},
    {"NoChallenge", "331 Password required for bob", "This is a test.", "PASS This is a test.",
     false},
    {"SeedTooLong", "331 otp-md5 99 abcdefghijklmnopq", "This is a test.", "PASS This is a test.",
     false},
    {"SeedNotAlphanumeric", "331 otp-md5 99 ke_1234", "This is a test.", "PASS This is a test.",
     false},
};

TEST_P(OtpLoginTest, PassAnswersTheChallenge)
{
    const OtpLoginCase &c = GetParam();
    cli.SetUserName(QStringLiteral("bob"));
    cli.SetPassWord(QString::fromLatin1(c.password));
    srv.setReply(QStringLiteral("USER"), QByteArray(c.userReply) + "\r\n");
    ASSERT_TRUE(Login());
    EXPECT_THAT(Received(), ElementsAre("USER bob", c.passLine));
    // Drops the five characters of "PASS " and leaves what was sent as the password.
    const QString response = QString::fromLatin1(c.passLine).mid(5);
    EXPECT_EQ(probe.display.contains(QStringLiteral("! Generated One Time Password: ********")),
              c.generated);
    EXPECT_THAT(probe.display, Contains(QStringLiteral("> PASS ********")));
    // Neither the pass phrase nor the generated password is ever shown.
    EXPECT_THAT(probe.display.filter(response), IsEmpty());
    // In the rows without a challenge both filters look for the same text. With a generated
    // password they differ, and this one covers the pass phrase.
    EXPECT_THAT(probe.display.filter(QString::fromLatin1(c.password)), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Challenges, OtpLoginTest, ::testing::ValuesIn(kOtpLoginCases),
                         [](const ::testing::TestParamInfo<OtpLoginCase> &info) {
                             return std::string(info.param.name);
                         });

//----------------------------------------------------------------------------
// QUIT

TEST_F(CommandTest, Quit221ClosesTheConnection)
{
    // A non-zero offset, so that the 0 found afterwards shows that QUIT reset it.
    cli.SetResumeAt(99);
    EXPECT_EQ(Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_THAT(Sent(), ElementsAre("QUIT"));
    EXPECT_EQ(probe.done.back().type, ftpQuitAsync);
    EXPECT_EQ(cli.StatusCode(), 221);
    EXPECT_EQ(cli.LastResponse(), QStringLiteral("221 Goodbye"));
    EXPECT_EQ(cli.RequestResult(), 0);
    EXPECT_EQ(cli.ResumeAt(), 0);
    EXPECT_FALSE(cli.Connected());
    EXPECT_THAT(probe.closed, ElementsAre(0));
    EXPECT_EQ(cli.State(), ftpReady);
    // A close that follows QUIT is expected, so the display must not report it as a lost
    // connection.
    EXPECT_THAT(probe.display.filter(QStringLiteral("Control connection closed")), IsEmpty());

    // The next login opens a new connection.
    EXPECT_TRUE(Login());
    // The first connection was made by SetUp and the second by the login above.
    EXPECT_EQ(srv.connectionCount(), 2);
}

TEST_F(CommandTest, Quit500StillClosesTheConnection)
{
    srv.setReply(QStringLiteral("QUIT"), "500 Not now\r\n");
    EXPECT_EQ(Run(&TCustomFtpCli::QuitAsync), 500);
    EXPECT_EQ(cli.StatusCode(), 500);
    EXPECT_EQ(cli.RequestResult(), 500);
    EXPECT_EQ(cli.ErrorMessage(), QStringLiteral("500 Not now"));
    // The refusal is reported as the request's error, but it does not keep the connection open.
    EXPECT_FALSE(cli.Connected());
    EXPECT_THAT(probe.closed, ElementsAre(0));
    // Leaves time for a late second done event. The close that follows the reply must not end the
    // request again.
    PumpEvents(50);
    EXPECT_EQ(probe.done.size(), loginDone + 1);
}

TEST_F(CommandTest, QuitWhileAReplyIsAwaited)
{
    // CWD is answered only after QUIT: its reply is taken as QUIT's.
    srv.setHandler(QStringLiteral("CWD"), [](FakeFtpSession &, const QString &) {});
    // Sends the reply CWD was waiting for ahead of QUIT's own 221, then closes from the server's
    // side.
    srv.setHandler(QStringLiteral("QUIT"), [](FakeFtpSession &s, const QString &) {
        s.reply("250 Directory changed\r\n");
        s.reply("221 Goodbye\r\n");
        s.close();
    });
    cli.SetHostDirName(QStringLiteral("/pub"));
    cli.CwdAsync();
    // Makes sure that CWD is still pending, since otherwise QUIT would not be sent in the middle
    // of a request.
    ASSERT_EQ(cli.State(), ftpWaitingResponse);
    cli.QuitAsync();
    EXPECT_THAT(probe.errors, IsEmpty()) << "QUIT goes out in any state";

    // Two requests were started but one done event is expected: CWD gets none of its own, and the
    // event carries QUIT's type.
    ASSERT_TRUE(probe.WaitDone(loginDone + 1));
    EXPECT_THAT(Sent(), ElementsAre("CWD /pub", "QUIT"));
    EXPECT_EQ(probe.done.back().type, ftpQuitAsync);
    // 250 is accepted for CWD, but here it is judged as the answer to QUIT and becomes the error
    // code.
    EXPECT_EQ(probe.done.back().code, 250);
    EXPECT_EQ(cli.StatusCode(), 250);
    EXPECT_FALSE(cli.Connected());
    PumpEvents(50);
    EXPECT_EQ(probe.done.size(), loginDone + 1);
}

} // namespace
