#include "ClientProbe.h"

#include "ftp/FtpCli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    ASSERT_EQ(cli.State(), ftpDnsLookup);

    cli.AbortAsync();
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
        {&TCustomFtpCli::RenAsync, "FTP component not connected"},
    };
    for (const auto &row : rows) {
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        cli.SetLocalFileName(QStringLiteral("NOOP"));
        (cli.*row.routine)();
        EXPECT_THAT(probe.errors, ElementsAre(QString::fromLatin1(row.error))) << row.error;
        EXPECT_THAT(probe.commands, IsEmpty()) << row.error;
        EXPECT_EQ(cli.State(), ftpReady) << row.error;
        PumpEvents(10);
        EXPECT_TRUE(probe.done.empty()) << row.error;
    }
}

TEST(RequestEngineOfflineTest, UsageErrorsRaiseFtpExceptionWithoutOnError)
{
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
    EXPECT_EQ(cli.RequestResult(), 200);
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].type, ftpQuitAsync);
    EXPECT_EQ(probe.done[0].code, 0);
}

TEST(RequestEngineOfflineTest, SslCommandsRaiseFtpException)
{
    static void (TCustomFtpCli::*const routines[])() = {
        &TCustomFtpCli::AuthAsync,
        &TCustomFtpCli::PbszAsync,
        &TCustomFtpCli::ProtAsync,
        &TCustomFtpCli::CccAsync,
    };
    for (auto routine : routines) {
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        try {
            (cli.*routine)();
            ADD_FAILURE() << "no exception";
        } catch (const FtpException &e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("this client has no SSL"));
        }
        EXPECT_THAT(probe.commands, IsEmpty());
    }
}

} // namespace
