#include "settings/ServerAddress.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerAddressTest, SplitHostAndPort)
{
    struct Row
    {
        const char *value;
        const char *host;
        const char *port;
        bool ipv6;
        bool tls = false;
        const char *error = "";
    };
    static const Row rows[] = {
        {"updates.example.com", "updates.example.com", "ftp", false},
        {"updates.example.com:2121", "updates.example.com", "2121", false},
        {"127.0.0.1:21", "127.0.0.1", "21", false},
        {"[::1]:2121", "::1", "2121", true},
        {"[::1]", "::1", "ftp", true},
        {"fe80::1", "fe80::1", "ftp", true},
        {" host:ftp ", "host", "ftp", false},
        {"host:", "host", "ftp", false},
        {"ftp://updates.example.com/", "updates.example.com", "ftp", false},
        {"ftpes://updates.example.com", "updates.example.com", "ftp", false, true},
        {"FTPES://updates.example.com:2121/", "updates.example.com", "2121", false, true},
        {"ftpes://[::1]:990", "::1", "990", true, true},
        {"ftps://updates.example.com", "", "ftp", false, false, "implicit TLS (ftps://)"},
        {"https://updates.example.com", "", "ftp", false, false, "https:// is no FTP server"},
    };
    for (const Row &row : rows) {
        const ServerAddress::HostAndPort split =
            ServerAddress::Parse(QString::fromLatin1(row.value));
        EXPECT_EQ(split.host, QString::fromLatin1(row.host)) << row.value;
        EXPECT_EQ(split.port, QString::fromLatin1(row.port)) << row.value;
        EXPECT_EQ(split.ipv6, row.ipv6) << row.value;
        EXPECT_EQ(split.tls, row.tls) << row.value;
        if (*row.error)
            EXPECT_TRUE(split.error.startsWith(QString::fromLatin1(row.error))) << row.value;
        else
            EXPECT_TRUE(split.error.isEmpty()) << row.value;
    }
}

TEST(ServerAddressTest, ServerLists)
{
    const struct
    {
        const char *setting;
        QStringList servers;
    } lists[] = {
        {"updates.example", {QStringLiteral("updates.example")}},
        {" a:2121, ftpes://b ,,[::1]:21 ",
         {QStringLiteral("a:2121"), QStringLiteral("ftpes://b"), QStringLiteral("[::1]:21")}},
        {" , ", {}},
    };
    for (const auto &row : lists)
        EXPECT_EQ(ServerAddress::SplitList(QString::fromLatin1(row.setting)), row.servers)
            << row.setting;
}

} // namespace
