// Downloads through real proxies (Dante, tinyproxy, ftp-proxy, and the SOCKS 4A relay on
// IO::Socket::Socks) from a real vsftpd. Each case runs in a network namespace of its own
// (in-private-net.sh) where nftables lets only the proxies' user reach the server's
// ports: the client's own connections to them are refused and counted.

#include "ProxyServer.h"
#include "ScopedEnv.h"
#include "ScopedMachineSettings.h"
#include "TestCertificates.h"
#include "VsftpdServer.h"

#include "ftp/FtpCli.h"
#include "update/ClientSetup.h"
#include "update/PackageDownload.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool InPrivateNet()
{
    return qEnvironmentVariable("PAYROLL_TEST_PRIVATE_NET") == QLatin1String("1");
}

/// nftables rules of this network namespace: connections to the server's control and
/// passive ports from any user but the proxies' are refused and counted.
class Fence
{
public:
    /// False when no fence can be put up (not in a private network, no nft).
    bool Raise(const VsftpdServer &server)
    {
        if (!InPrivateNet())
            return false;
        const QString rules =
            QStringLiteral("table inet payroll_fence {\n"
                           "  chain out {\n"
                           "    type filter hook output priority 0; policy accept;\n"
                           "    tcp dport { %1, %2-%3 } meta skuid != %4 counter reject with "
                           "tcp reset\n"
                           "  }\n"
                           "}\n")
                .arg(server.port())
                .arg(server.pasvMinPort())
                .arg(server.pasvMaxPort())
                .arg(ProxyServer::uid());
        return Nft({QStringLiteral("-f"), QStringLiteral("-")}, rules.toUtf8()).has_value();
    }

    /// Connection attempts the fence refused so far.
    int Refused() const
    {
        const std::optional<QString> listing =
            Nft({QStringLiteral("list"), QStringLiteral("chain"), QStringLiteral("inet"),
                 QStringLiteral("payroll_fence"), QStringLiteral("out")});
        static const QRegularExpression packets(QStringLiteral("packets (\\d+)"));
        const QRegularExpressionMatch match = packets.match(listing.value_or(QString()));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

private:
    static std::optional<QString> Nft(const QStringList &arguments, const QByteArray &input = {})
    {
        QProcess nft;
        nft.start(QStringLiteral("nft"), arguments);
        if (!nft.waitForStarted(5000))
            return std::nullopt;
        nft.write(input);
        nft.closeWriteChannel();
        if (!nft.waitForFinished(10000) || nft.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(nft.readAllStandardOutput());
    }
};

QByteArray Content()
{
    QByteArray bytes(1024 * 1024 + 77, '\0');
    QRandomGenerator generator(33);
    for (char &b : bytes)
        b = char(generator.bounded(256));
    return bytes;
}

/// What the counted package holds, read through the download's own open file (on Windows
/// the package is not shared while that file is open).
QByteArray PackageBytes(const TPackageDownload::TResult &result)
{
    if (!result.Package || !result.Package->seek(0))
        return QByteArray("<missing>");
    return result.Package->readAll();
}

struct TProxyCase
{
    const char *name;
    ProxyServer::TKind kind;
    const char *scheme;
    bool login = false;
    bool passive = true;
    /// The server named by its name, for a proxy that resolves it.
    bool byName = false;
};

class ProxyDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.addFile(QStringLiteral("pub/package.bin"), content));
    }

    /// Starts the server and fences it; false (with a failure) when either fails.
    void StartServer()
    {
        VSFTPD_START_OR_SKIP(server);
        fenced = fence.Raise(server);
    }

    QString ProxyUrl(const char *scheme, const ProxyServer &proxy, const QString &user = {},
                     const QString &password = {}) const
    {
        QString credentials;
        if (!user.isEmpty())
            credentials = user + (password.isEmpty() ? QString() : QLatin1Char(':') + password) +
                          QLatin1Char('@');
        return QStringLiteral("%1://%2%3:%4")
            .arg(QLatin1String(scheme), credentials, QStringLiteral("127.0.0.1"))
            .arg(proxy.port());
    }

    /// Runs the download of the package through `proxyUrl`.
    TPackageDownload::TResult Download(const QString &proxyUrl, bool passive = true,
                                       bool byName = false, quint16 port = 0,
                                       const QString &tlsCaFile = QString())
    {
        TPackageDownload download;
        download.Tls = !tlsCaFile.isEmpty();
        download.CaFile = tlsCaFile;
        download.Host = byName ? QStringLiteral("localhost") : server.host();
        download.Port = QString::number(port ? port : server.port());
        download.PassWord = QStringLiteral("tester");
        download.Directory = QStringLiteral("/pub");
        download.FileName = QStringLiteral("package.bin");
        download.LocalPath = dir.filePath(QStringLiteral("package.bin"));
        download.Passive = passive;
        download.Proxy = proxyUrl;
        download.QuitWhenDone = true;
        download.OnLog = [this](const QString &line) { lines << line; };
        TFtpClient client;
        ClientSetup::Configure(client, 15, [this](const QString &line) { lines << line; });
        return download.Run(client);
    }

    /// The lines of the download, one a line, for a failure's message.
    std::string Log() const { return lines.join(QLatin1Char('\n')).toStdString(); }

    const QByteArray content = Content();
    VsftpdServer server;
    Fence fence;
    bool fenced = false;
    QTemporaryDir dir;
    QStringList lines;
};

void PrintTo(const TProxyCase &c, std::ostream *os)
{
    *os << c.name;
}

const TProxyCase ProxyCases[] = {
    {"Socks5", ProxyServer::Dante, "socks5"},
    {"Socks5ProxyResolves", ProxyServer::Dante, "socks5h", false, true, true},
    {"Socks5WithLogin", ProxyServer::Dante, "socks5", true},
    {"Socks5AskedForActive", ProxyServer::Dante, "socks5", false, false},
    {"Socks4", ProxyServer::Dante, "socks4"},
    {"Socks4A", ProxyServer::Socks4Relay, "socks4a", false, true, true},
    {"HttpConnect", ProxyServer::Tinyproxy, "http"},
    {"HttpConnectWithLogin", ProxyServer::Tinyproxy, "http", true, true, true},
    {"FtpProxyPassive", ProxyServer::FtpProxy, "ftp"},
    {"FtpProxyActive", ProxyServer::FtpProxy, "ftp", false, false},
};

class ThroughProxyTest : public ProxyDownloadTest, public ::testing::WithParamInterface<TProxyCase>
{
};

TEST_P(ThroughProxyTest, DownloadsThePackageAndNeverReachesTheServerDirectly)
{
    const TProxyCase &c = GetParam();
    StartServer();
    ProxyServer proxy(c.kind);
    proxy.allowPorts(server.port(), server.port());
    proxy.allowPorts(server.pasvMinPort(), server.pasvMaxPort());
    const QString user = qEnvironmentVariable("PAYROLL_TEST_PROXY_USER");
    const QString password =
        c.kind == ProxyServer::Dante
            ? qEnvironmentVariable("PAYROLL_TEST_PROXY_PASSWORD")
            : QStringLiteral("pw%1").arg(QRandomGenerator::global()->generate());
    if (c.login) {
        // Dante checks a system user: only the private password database has one.
        if (c.kind == ProxyServer::Dante && user.isEmpty())
            GTEST_SKIP() << "no proxy user: not in a private network (in-private-net.sh)";
        proxy.requireLogin(c.kind == ProxyServer::Dante ? user : QStringLiteral("payroll"),
                           password);
    }
    PROXY_START_OR_SKIP(proxy);
    const QString url =
        c.login
            ? ProxyUrl(c.scheme, proxy,
                       c.kind == ProxyServer::Dante ? user : QStringLiteral("payroll"), password)
            : ProxyUrl(c.scheme, proxy);

    const TPackageDownload::TResult result = Download(url, c.passive, c.byName);
    ASSERT_TRUE(result.Counted) << result.Reason.toStdString() << "\n"
                                << Log() << "\n"
                                << proxy.log().toStdString();
    EXPECT_TRUE(PackageBytes(result) == content);
    EXPECT_TRUE(lines.filter(QStringLiteral("through proxy ")).size() >= 1) << Log();
    if (c.kind == ProxyServer::FtpProxy) {
        // The proxy logs in to the server named after the at sign.
        EXPECT_TRUE(
            lines.contains(QStringLiteral("FTP > USER anonymous@127.0.0.1:%1").arg(server.port())))
            << Log();
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^FTP > PORT "))).isEmpty(),
                  c.passive)
            << Log();
    } else {
        // SOCKS and HTTP carry only connections made from this side: passive, always.
        EXPECT_TRUE(lines.contains(QStringLiteral("FTP > PASV"))) << Log();
    }
    if (c.login) {
        EXPECT_TRUE(lines.filter(password).isEmpty()) << "the proxy's password was shown:\n"
                                                      << Log();
    }
    if (fenced) {
        EXPECT_EQ(fence.Refused(), 0) << "the client tried the server's ports directly";
    }
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughProxyTest, ::testing::ValuesIn(ProxyCases),
                         [](const ::testing::TestParamInfo<TProxyCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProxyDownloadTest, TheDirectRouteIsClosedByTheFence)
{
    StartServer();
    if (!fenced)
        GTEST_SKIP() << "no fence: not in a private network with nftables";
    const TPackageDownload::TResult result = Download(QString());
    EXPECT_FALSE(result.Counted);
    EXPECT_EQ(result.Failure, TPackageDownload::TFailure::ConnectionRefused)
        << result.Reason.toStdString();
    EXPECT_GE(fence.Refused(), 1);
}

struct TRefusalCase
{
    const char *name;
    ProxyServer::TKind kind;
    const char *scheme;
    bool login;
    bool wrongPassword;
    /// Asks for a port the proxy does not allow.
    bool closedPort;
    /// What the proxy answers, as the line repeats it.
    const char *answer;
};

void PrintTo(const TRefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

const TRefusalCase RefusalCases[] = {
    {"Socks5WrongPassword", ProxyServer::Dante, "socks5", true, true, false,
     "SOCKS5 user name or password refused (status "},
    {"Socks5NoCredentials", ProxyServer::Dante, "socks5", true, false, false,
     "SOCKS5 no acceptable authentication method"},
    {"Socks5ClosedDestination", ProxyServer::Dante, "socks5", false, false, true,
     "SOCKS5 reply 2 (connection not allowed by ruleset)"},
    {"Socks4ClosedDestination", ProxyServer::Dante, "socks4", false, false, true,
     "SOCKS4 reply 91 (request rejected or failed)"},
    {"Socks4AClosedDestination", ProxyServer::Socks4Relay, "socks4a", false, false, true,
     "SOCKS4 reply 91 (request rejected or failed)"},
    {"HttpWrongPassword", ProxyServer::Tinyproxy, "http", true, true, false, "HTTP/1.0 401"},
    {"HttpClosedDestination", ProxyServer::Tinyproxy, "http", false, false, true, "HTTP/1.1 403"},
};

class ProxyRefusalTest : public ProxyDownloadTest,
                         public ::testing::WithParamInterface<TRefusalCase>
{
};

TEST_P(ProxyRefusalTest, FailsWithOneLineNamingTheProxyAndItsAnswer)
{
    const TRefusalCase &c = GetParam();
    StartServer();
    ProxyServer proxy(c.kind);
    proxy.allowPorts(server.port(), server.port());
    proxy.allowPorts(server.pasvMinPort(), server.pasvMaxPort());
    QString user = QStringLiteral("payroll");
    QString password = QStringLiteral("pw%1").arg(QRandomGenerator::global()->generate());
    if (c.login && c.kind == ProxyServer::Dante) {
        user = qEnvironmentVariable("PAYROLL_TEST_PROXY_USER");
        password = qEnvironmentVariable("PAYROLL_TEST_PROXY_PASSWORD");
        if (user.isEmpty())
            GTEST_SKIP() << "no proxy user: not in a private network (in-private-net.sh)";
    }
    if (c.login)
        proxy.requireLogin(user, password);
    PROXY_START_OR_SKIP(proxy);
    const QString given = c.wrongPassword ? QStringLiteral("not-%1").arg(password) : password;
    const QString url = c.login && (c.wrongPassword || c.kind != ProxyServer::Dante)
                            ? ProxyUrl(c.scheme, proxy, user, given)
                            : ProxyUrl(c.scheme, proxy);
    // A port outside those the proxy allows: the server's passive range ends below it.
    const quint16 closed = server.pasvMaxPort() + 1;

    const TPackageDownload::TResult result =
        Download(url, true, c.kind == ProxyServer::Socks4Relay, c.closedPort ? closed : 0);
    ASSERT_FALSE(result.Counted) << Log();
    const QString expected =
        QStringLiteral("Download failed: Proxy 127.0.0.1:%1 refused the "
                       "connection to %2:%3: %4")
            .arg(proxy.port())
            .arg(c.kind == ProxyServer::Socks4Relay ? QStringLiteral("localhost") : server.host())
            .arg(c.closedPort ? closed : server.port())
            .arg(QLatin1String(c.answer));
    EXPECT_TRUE(result.Reason.startsWith(expected))
        << result.Reason.toStdString() << "\nexpected: " << expected.toStdString() << "\n"
        << proxy.log().toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("Download failed: ")).size(), 1) << Log();
    EXPECT_TRUE(lines.filter(given).isEmpty() || given.isEmpty())
        << "the proxy's password was shown:\n"
        << Log();
    if (fenced) {
        EXPECT_EQ(fence.Refused(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyRefusalTest, ::testing::ValuesIn(RefusalCases),
                         [](const ::testing::TestParamInfo<TRefusalCase> &info) {
                             return std::string(info.param.name);
                         });

// FTP over TLS through SOCKS and HTTP: the handshakes with the proxy are in clear, then
// the control and every data connection speak TLS with the server through the tunnel, its
// certificate checked for the name given.
TEST_F(ProxyDownloadTest, ExplicitTlsGoesThroughTheTunnel)
{
    TestCertificates certificates;
    if (!certificates.make())
        GTEST_SKIP() << "no test certificates: " << certificates.errorString().toStdString();
    server.setTls(certificates, TestCertificates::Localhost);
    StartServer();
    for (ProxyServer::TKind kind : {ProxyServer::Dante, ProxyServer::Tinyproxy}) {
        ProxyServer proxy(kind);
        proxy.allowPorts(server.port(), server.port());
        proxy.allowPorts(server.pasvMinPort(), server.pasvMaxPort());
        PROXY_START_OR_SKIP(proxy);
        const QString url = ProxyUrl(kind == ProxyServer::Dante ? "socks5h" : "http", proxy);
        SCOPED_TRACE(url.toStdString());
        lines.clear();
        const TPackageDownload::TResult result =
            Download(url, true, true, 0, certificates.caFile());
        ASSERT_TRUE(result.Counted) << result.Reason.toStdString() << "\n" << Log();
        EXPECT_TRUE(PackageBytes(result) == content);
        EXPECT_TRUE(lines.contains(QStringLiteral("FTP > AUTH TLS"))) << Log();
        if (fenced) {
            EXPECT_EQ(fence.Refused(), 0);
        }
    }
}

// The machine setting UpdateProxy, as the window takes it: the delivery's downloads go
// through it, and no_proxy takes it away for the servers it names.
TEST_F(ProxyDownloadTest, TheMachineSettingIsTheWindowsProxy)
{
    StartServer();
    ProxyServer proxy(ProxyServer::Dante);
    proxy.allowPorts(server.port(), server.port());
    proxy.allowPorts(server.pasvMinPort(), server.pasvMaxPort());
    PROXY_START_OR_SKIP(proxy);
    const QString url = ProxyUrl("socks5", proxy);
    ScopedMachineSettings machine({{QStringLiteral("UpdateProxy"), url}});
    ScopedEnv ftp("ftp_proxy", std::nullopt);
    ScopedEnv ftpUpper("FTP_PROXY", std::nullopt);
    ScopedEnv all("all_proxy", std::nullopt);
    ScopedEnv allUpper("ALL_PROXY", std::nullopt);
    ScopedEnv noProxy("no_proxy", std::nullopt);
    ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

    const QString serverSetting = QStringLiteral("%1:%2").arg(server.host()).arg(server.port());
    EXPECT_EQ(ClientSetup::TDownloads().Make(serverSetting).Proxy, url);
    ScopedEnv bypass("no_proxy", QByteArray("localhost,127.0.0.1"));
    EXPECT_TRUE(ClientSetup::TDownloads().Make(serverSetting).Proxy.isEmpty());
}

// ftpget and payroll-update take --proxy; a URL they cannot use is a usage error.
TEST_F(ProxyDownloadTest, TheToolsTakeTheProxyOnTheCommandLine)
{
    StartServer();
    ProxyServer proxy(ProxyServer::Tinyproxy);
    proxy.allowPorts(server.port(), server.port());
    proxy.allowPorts(server.pasvMinPort(), server.pasvMaxPort());
    const QString password = QStringLiteral("pw%1").arg(QRandomGenerator::global()->generate());
    proxy.requireLogin(QStringLiteral("payroll"), password);
    PROXY_START_OR_SKIP(proxy);

    QProcess ftpget;
    const QString local = dir.filePath(QStringLiteral("got.bin"));
    ftpget.setProcessChannelMode(QProcess::MergedChannels);
    ftpget.start(QStringLiteral(FTPGET_BINARY),
                 {QStringLiteral("--proxy"),
                  ProxyUrl("http", proxy, QStringLiteral("payroll"), password),
                  QStringLiteral("%1:%2").arg(server.host()).arg(server.port()),
                  QStringLiteral("/pub"), QStringLiteral("package.bin"), local});
    ASSERT_TRUE(ftpget.waitForFinished(30000));
    const QString output = QString::fromUtf8(ftpget.readAll());
    EXPECT_EQ(ftpget.exitCode(), 0) << output.toStdString();
    QFile got(local);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_TRUE(got.readAll() == content);
    EXPECT_TRUE(output.contains(
        QStringLiteral("Proxy http://payroll:****@127.0.0.1:%1 (from --proxy)").arg(proxy.port())))
        << output.toStdString();
    EXPECT_FALSE(output.contains(password)) << output.toStdString();
    if (fenced) {
        EXPECT_EQ(fence.Refused(), 0);
    }

    for (const QString &program :
         {QStringLiteral(FTPGET_BINARY), QStringLiteral(PAYROLL_UPDATE_BINARY)}) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QStringLiteral("--proxy"),
                              QStringLiteral("socks9://joe:secret@proxy")};
        if (program.endsWith(QLatin1String("ftpget")))
            arguments << QStringLiteral("host") << QStringLiteral("/") << QStringLiteral("f")
                      << dir.filePath(QStringLiteral("f"));
        tool.start(program, arguments);
        ASSERT_TRUE(tool.waitForFinished(30000));
        const QString said = QString::fromUtf8(tool.readAll());
        EXPECT_NE(tool.exitCode(), 0);
        EXPECT_TRUE(said.contains(QStringLiteral("--proxy: proxy socks9://joe:****@proxy cannot be "
                                                 "used: unknown scheme socks9://")))
            << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("secret"))) << said.toStdString();
    }
}

// The proxies that scripts/windows.sh runs on the Linux side for the Windows build, which
// cannot start its own: a download through each, and a refused password.
TEST_F(ProxyDownloadTest, ThroughTheProxiesTheTestsShare)
{
    const QString socks = qEnvironmentVariable("PAYROLL_TEST_SOCKS_PROXY");
    const QString http = qEnvironmentVariable("PAYROLL_TEST_HTTP_PROXY");
    if (socks.isEmpty() && http.isEmpty())
        GTEST_SKIP() << "no shared proxies (PAYROLL_TEST_SOCKS_PROXY, PAYROLL_TEST_HTTP_PROXY): "
                        "scripts/windows.sh starts them for the Windows build";
    StartServer();
    for (const QString &url : {socks, http}) {
        if (url.isEmpty())
            continue;
        SCOPED_TRACE(url.toStdString());
        lines.clear();
        const TPackageDownload::TResult result = Download(url);
        ASSERT_TRUE(result.Counted) << result.Reason.toStdString() << "\n" << Log();
        EXPECT_TRUE(PackageBytes(result) == content);
        EXPECT_TRUE(lines.contains(QStringLiteral("FTP > PASV"))) << Log();
    }
    if (!http.isEmpty()) {
        // http://payroll:PASSWORD@host:port with another password.
        const QString wrong = QString(http).replace(QRegularExpression(QStringLiteral(":[^:@/]+@")),
                                                    QStringLiteral(":wrong-password@"));
        lines.clear();
        const TPackageDownload::TResult result = Download(wrong);
        EXPECT_FALSE(result.Counted);
        EXPECT_TRUE(result.Reason.contains(QStringLiteral(" refused the connection to ")))
            << result.Reason.toStdString();
        EXPECT_TRUE(lines.filter(QStringLiteral("wrong-password")).isEmpty()) << Log();
        const QString password = http.section(QLatin1Char(':'), 2).section(QLatin1Char('@'), 0, 0);
        EXPECT_TRUE(lines.filter(password).isEmpty()) << Log();
    }
}

TEST_F(ProxyDownloadTest, AProxyThatIsNotThereIsNamedWithoutItsCredentials)
{
    StartServer();
    // A port nothing listens on: taken and let go.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const TPackageDownload::TResult result =
        Download(QStringLiteral("socks5://someone:s3cret@127.0.0.1:%1").arg(port));
    EXPECT_FALSE(result.Counted);
    EXPECT_EQ(result.Reason, QStringLiteral("Download failed: Proxy 127.0.0.1:%1 could not be "
                                            "reached: Connection refused")
                                 .arg(port));
    EXPECT_TRUE(lines.filter(QStringLiteral("s3cret")).isEmpty()) << Log();
    EXPECT_TRUE(lines.contains(QStringLiteral("Connecting to 127.0.0.1 through proxy "
                                              "socks5://someone:****@127.0.0.1:%1")
                                   .arg(port)))
        << Log();
}

} // namespace
