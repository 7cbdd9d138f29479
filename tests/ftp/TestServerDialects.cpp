#include "ScriptedServerProcess.h"

#include "ftp/FtpCli.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Servers that speak FTP their own way, each against the scripted server in its own
// process: a 227 reply without parentheses, PASV refused where EPSV serves, a 426 sent
// right after the data connection's close, and a control connection that is reset while
// its data connection goes on.

namespace {

constexpr qint64 kFileSize = 3 * 1024 * 1024;
constexpr qint64 kCutAt = 1024 * 1024;

struct DialectRow
{
    const char *name;
    const char *scenario;
    /// Options of the scripted server, separated by blanks.
    const char *options;
    bool epsv;
    /// Receive cap of the client in bytes per second (0: none): a client that reads slower
    /// than the server sends still has bytes on their way when the server's reply comes.
    int rateLimit;
    bool succeeds;
    /// Bytes the local file must hold at the end: the file's first bytes.
    qint64 kept;
    /// StatusCode at the end, and a text LastResponse must hold.
    int status;
    const char *response;
    /// A command the server must have received.
    const char *command;
};

void PrintTo(const DialectRow &row, std::ostream *os)
{
    *os << row.name;
}

const DialectRow kRows[] = {
    // clang-format off
    {"PasvWithoutParentheses", "pasv-bare", "", false, 0, true, kFileSize, 226, "226", "PASV"},
    {"EpsvOnIPv4", "epsv-only", "", true, 0, true, kFileSize, 226, "226", "EPSV"},
    {"EveryByteBefore426IsKept", "426-after-close", "", false, 4 * 1024 * 1024, false, kCutAt, 426, "426", "RETR zpayroll.exe"},
    {"ControlResetInTransfer", "reset-in-transfer", "--chunk 65536 --pause 2", false, 8 * 1024 * 1024, false, kFileSize, 500, "Control connection lost during the transfer", "RETR zpayroll.exe"},
    // clang-format on
};

class ServerDialectTest : public ::testing::TestWithParam<DialectRow>
{
protected:
    QTemporaryDir dir;
    ScriptedServerProcess server;
    TFtpClient client;
    QStringList shown;
};

TEST_P(ServerDialectTest, Download)
{
    const DialectRow &row = GetParam();
    ASSERT_TRUE(dir.isValid());
    const QStringList options =
        QStringList{QStringLiteral("--size"), QString::number(kFileSize)} +
        QString::fromLatin1(row.options).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ASSERT_TRUE(server.start(QString::fromLatin1(row.scenario), options))
        << server.errorString().toStdString();

    client.SetTimeout(5);
    client.SetHostName(server.host());
    client.SetPort(QString::number(server.port()));
    client.SetUserName(QStringLiteral("anonymous"));
    client.SetPassWord(QStringLiteral("operator"));
    client.SetPassive(true);
    client.SetUseEpsv(row.epsv);
    TFtpOptions ftpOptions{ftpAcceptLF};
    if (row.rateLimit > 0) {
        ftpOptions.Include(ftpBandwidthControl);
        client.SetBandwidthLimit(row.rateLimit);
    }
    client.SetOptions(ftpOptions);
    client.OnDisplay = [this](TCustomFtpCli *, QString &msg) { shown << msg; };

    const QString local = dir.filePath(QStringLiteral("zpayroll.exe"));
    ASSERT_TRUE(client.Connect());
    client.SetBinary(true);
    ASSERT_TRUE(client.TypeSet());
    client.SetHostFileName(QStringLiteral("zpayroll.exe"));
    client.SetLocalFileName(local);
    const bool got = client.Get();
    const QString transcript = shown.join(QStringLiteral("\n  "));
    EXPECT_EQ(got, row.succeeds) << transcript.toStdString();
    EXPECT_EQ(client.StatusCode(), row.status) << transcript.toStdString();
    EXPECT_TRUE(client.LastResponse().contains(QString::fromLatin1(row.response)))
        << client.LastResponse().toStdString();

    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(bytes.size(), row.kept);
    EXPECT_TRUE(bytes == ScriptedPayload(kFileSize).left(row.kept))
        << "the file is not the served file's first bytes";

    const ScriptedServerReport report = server.report();
    ASSERT_TRUE(report.valid) << server.diagnostics().toStdString();
    EXPECT_TRUE(report.commands.contains(QString::fromLatin1(row.command)))
        << report.commands.join(QStringLiteral(" | ")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerDialectTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<DialectRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
