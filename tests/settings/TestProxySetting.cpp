#include "settings/ProxySetting.h"
#include "settings/UpdateSettings.h"

#include "ScopedEnv.h"
#include "ScopedMachineSettings.h"
#include "ScopedRegistrySettings.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using ProxySetting::TKind;

struct TUrlCase
{
    const char *url;
    TKind kind;
    const char *host;
    const char *port;
    const char *user;
    const char *password;
    /// The shown URL, or the start of the error when the URL is refused (kind None).
    const char *shownOrError;
};

void PrintTo(const TUrlCase &c, std::ostream *os)
{
    *os << c.url;
}

class ProxyUrlTest : public ::testing::TestWithParam<TUrlCase>
{
};

TEST_P(ProxyUrlTest, ReadsTheUrl)
{
    const TUrlCase &c = GetParam();
    const ProxySetting::TProxy proxy = ProxySetting::Parse(QString::fromUtf8(c.url));
    EXPECT_EQ(proxy.Kind, c.kind);
    if (c.kind == TKind::None) {
        EXPECT_TRUE(proxy.Error.startsWith(QString::fromUtf8(c.shownOrError)))
            << proxy.Error.toStdString();
        return;
    }
    EXPECT_TRUE(proxy.Error.isEmpty()) << proxy.Error.toStdString();
    EXPECT_EQ(proxy.Host.toStdString(), c.host);
    EXPECT_EQ(proxy.Port.toStdString(), c.port);
    EXPECT_EQ(proxy.User.toStdString(), c.user);
    EXPECT_EQ(proxy.Password.toStdString(), c.password);
    EXPECT_EQ(proxy.Shown.toStdString(), c.shownOrError);
}

const TUrlCase UrlCases[] = {
    {"socks5://127.0.0.1:1080", TKind::Socks5, "127.0.0.1", "1080", "", "",
     "socks5://127.0.0.1:1080"},
    {"SOCKS5H://proxy.example.com", TKind::Socks5h, "proxy.example.com", "1080", "", "",
     "socks5h://proxy.example.com:1080"},
    {"socks5://joe:s%40cret@[::1]:1081/", TKind::Socks5, "::1", "1081", "joe", "s@cret",
     "socks5://joe:****@[::1]:1081"},
    {"socks5://joe:p@ss@proxy:1080", TKind::Socks5, "proxy", "1080", "joe", "p@ss",
     "socks5://joe:****@proxy:1080"},
    {"socks4://joe@10.0.0.1", TKind::Socks4, "10.0.0.1", "1080", "joe", "",
     "socks4://joe@10.0.0.1:1080"},
    {"socks4a://proxy:9050", TKind::Socks4A, "proxy", "9050", "", "", "socks4a://proxy:9050"},
    {"http://u:p@proxy:3128", TKind::Http, "proxy", "3128", "u", "p", "http://u:****@proxy:3128"},
    {"proxy.example.com:8080", TKind::Http, "proxy.example.com", "8080", "", "",
     "http://proxy.example.com:8080"},
    {"ftp://gateway", TKind::Ftp, "gateway", "21", "", "", "ftp://gateway:21"},
    {"ftp://u:p@gateway", TKind::None, "", "", "", "", "proxy ftp://u:****@gateway cannot"},
    {"https://proxy:443", TKind::None, "", "", "", "",
     "proxy https://proxy:443 cannot be used: HTTPS"},
    {"socks9://proxy", TKind::None, "", "", "", "", "proxy socks9://proxy cannot be used: unknown"},
    {"socks5://proxy:0", TKind::None, "", "", "", "",
     "proxy socks5://proxy:0 cannot be used: the port"},
    {"socks5://proxy:99999", TKind::None, "", "", "", "", "proxy socks5://proxy:99999 cannot"},
    {"socks5://:1080", TKind::None, "", "", "", "",
     "proxy socks5://:1080 cannot be used: no proxy host"},
    {"http://pro\rxy:80", TKind::None, "", "", "", "",
     "proxy http://pro\rxy:80 cannot be used: it holds"},
    {"http://proxy:80/path", TKind::None, "", "", "", "",
     "proxy http://proxy:80/path cannot be used: a proxy"},
    {"socks4://u:p@proxy", TKind::None, "", "", "", "",
     "proxy socks4://u:****@proxy cannot be used: SOCKS 4"},
};

INSTANTIATE_TEST_SUITE_P(Urls, ProxyUrlTest, ::testing::ValuesIn(UrlCases));

TEST(ProxySettingTest, ABlankUrlIsNoProxy)
{
    const ProxySetting::TProxy proxy = ProxySetting::Parse(QStringLiteral("  "));
    EXPECT_EQ(proxy.Kind, TKind::None);
    EXPECT_TRUE(proxy.Error.isEmpty());
}

TEST(ProxySettingTest, NoProxyNamesHostsDomainsAddressesAndRanges)
{
    const struct
    {
        const char *list;
        const char *host;
        bool bypassed;
    } cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "ftp.example.com", true},
        {".example.com", "ftp.Example.COM", true},
        {"example.com", "badexample.com", false},
        {"localhost, 127.0.0.1", "127.0.0.1", true},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"[::1]", "::1", true},
        {"other.org", "ftp.example.com", false},
        {"", "ftp.example.com", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ProxySetting::Bypassed(QString::fromLatin1(c.list), QString::fromLatin1(c.host)),
                  c.bypassed)
            << c.list << " / " << c.host;
}

TEST(ProxySettingTest, TheCommandLineThenTheEnvironmentAsCurlReadsItThenTheMachine)
{
    ScopedMachineSettings machine(
        {{QStringLiteral("UpdateProxy"), QStringLiteral("socks5://m:1")}});
    ScopedEnv ftp("ftp_proxy", std::nullopt);
    ScopedEnv ftpUpper("FTP_PROXY", std::nullopt);
    ScopedEnv all("all_proxy", std::nullopt);
    ScopedEnv allUpper("ALL_PROXY", std::nullopt);
    ScopedEnv noProxy("no_proxy", std::nullopt);
    ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
    using UpdateSettings::TSource;

    EXPECT_EQ(UpdateSettings::Proxy().Value, QStringLiteral("socks5://m:1"));
    EXPECT_EQ(UpdateSettings::Proxy().Source, TSource::Machine);
    {
        ScopedEnv set("ALL_PROXY", QByteArray("http://all:2"));
        EXPECT_EQ(UpdateSettings::Proxy().Value, QStringLiteral("http://all:2"));
        ScopedEnv ftpSet("ftp_proxy", QByteArray("http://ftp:3"));
        EXPECT_EQ(UpdateSettings::Proxy().Value, QStringLiteral("http://ftp:3"));
        EXPECT_EQ(UpdateSettings::ProxyLine(UpdateSettings::Proxy()),
                  QStringLiteral("Proxy http://ftp:3 (from ftp_proxy)"));
        // The command line's value wins; an empty one is no proxy at all.
        EXPECT_EQ(UpdateSettings::Proxy(QStringLiteral("socks5://c:4"), true).Value,
                  QStringLiteral("socks5://c:4"));
        const UpdateSettings::TSetting none = UpdateSettings::Proxy(QString(), true);
        EXPECT_TRUE(none.Value.isEmpty());
        EXPECT_EQ(none.Source, TSource::CommandLine);
        EXPECT_TRUE(UpdateSettings::ProxyLine(none).isEmpty());
    }
    // no_proxy takes the environment's and the machine's proxy away for its hosts, not the
    // command line's.
    ScopedEnv bypass("NO_PROXY", QByteArray("updates.example.com"));
    EXPECT_TRUE(
        UpdateSettings::ProxyFor(UpdateSettings::Proxy(), QStringLiteral("updates.example.com"))
            .isEmpty());
    EXPECT_EQ(
        UpdateSettings::ProxyFor(UpdateSettings::Proxy(), QStringLiteral("mirror.example.org")),
        QStringLiteral("socks5://m:1"));
    EXPECT_EQ(UpdateSettings::ProxyFor(UpdateSettings::Proxy(QStringLiteral("socks5://c:4"), true),
                                       QStringLiteral("updates.example.com")),
              QStringLiteral("socks5://c:4"));
}

TEST(ProxySettingTest, TheLogLineMasksThePassword)
{
    ScopedMachineSettings machine({});
    const UpdateSettings::TSetting given =
        UpdateSettings::Proxy(QStringLiteral("socks5://joe:secret@proxy:1080"), true);
    EXPECT_EQ(UpdateSettings::ProxyLine(given, QStringLiteral("--proxy")),
              QStringLiteral("Proxy socks5://joe:****@proxy:1080 (from --proxy)"));
    // Even a URL that cannot be used is shown without its password.
    EXPECT_EQ(ProxySetting::Masked(QStringLiteral("socks9://joe:secret@proxy")),
              QStringLiteral("socks9://joe:****@proxy"));
}

#ifdef Q_OS_WIN
// On Windows UpdateProxy is a registry value: Group Policy's wins over the installer's.
TEST(ProxySettingTest, TheRegistryValuesGroupPolicyFirst)
{
    ScopedRegistrySettings keys(
        {{QStringLiteral("UpdateProxy"), QStringLiteral("socks5://msi:1080")}},
        {{QStringLiteral("UpdateProxy"), QStringLiteral("http://gp:3128")}});
    if (!keys.Usable())
        GTEST_SKIP() << "HKEY_LOCAL_MACHINE cannot be written by this account";
    ScopedEnv all("ALL_PROXY", std::nullopt);
    ScopedEnv allLower("all_proxy", std::nullopt);
    ScopedEnv ftp("ftp_proxy", std::nullopt);
    ScopedEnv ftpUpper("FTP_PROXY", std::nullopt);
    const UpdateSettings::TSetting proxy = UpdateSettings::Proxy();
    EXPECT_EQ(proxy.Value, QStringLiteral("http://gp:3128"));
    EXPECT_EQ(proxy.Source, UpdateSettings::TSource::Policy);
    EXPECT_EQ(TMachineSettings::ReadInstalled().Proxy, QStringLiteral("socks5://msi:1080"));
    EXPECT_TRUE(UpdateSettings::ProxyLine(proxy).startsWith(
        QStringLiteral("Proxy http://gp:3128 (from Group Policy, HKEY_LOCAL_MACHINE\\")));
}
#endif

} // namespace
