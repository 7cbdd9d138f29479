/*
 * Table-driven tests for the FTP data port code, which turns the server's 227 and 229 replies into
 * a host and port and builds the PORT or EPRT command for an active transfer. Each test walks a
 * table of literal inputs and compares what the parser or builder returns with the expected
 * strings. The functions under test are called with plain values and no socket, so the rows are
 * independent and their order has no meaning.
 */
#include "ftp/DataPort.h"

#include <gtest/gtest.h>

namespace {

// The port is the fifth field times 256 plus the sixth: 19,137 gives 19 * 256 + 137 = 5001. An
// oversized field is reduced, not refused: 300,1 gives 76801, and 76801 - 65536 = 11265. Text
// after the closing parenthesis or the last number does no harm, yet an opening parenthesis
// without its partner costs the reply its port.
TEST(DataPortTest, PasvReplies)
{
    static const struct
    {
        const char *reply;
        const char *host;
        const char *port;
        // Tells whether a port could be read; port 0 still counts as valid.
        bool valid;
    } rows[] = {
        {"227 Entering Passive Mode (192,0,2,17,19,137)", "192.0.2.17", "5001", true},
        {"227 Entering Passive Mode (192,0,2,17,19,137).", "192.0.2.17", "5001", true},
        // The 16-bit sum wraps.
        {"227 Entering Passive Mode (10,0,0,1,300,1)", "10.0.0.1", "11265", true},
        // Host fields are taken as written, blanks included.
        {"227 Entering Passive Mode (192, 0,2,17,19,137)", "192. 0.2.17", "5001", true},
        {"227 Entering Passive Mode (127,0,0,1, 4, 1 )", "127.0.0.1", "1025", true},
        // Without parentheses the numbers start at the first digit after the code.
        {"227 =127,0,0,1,0,21)", "127.0.0.1", "21", true},
        {"227 Entering Passive Mode 127,0,0,1,19,137", "127.0.0.1", "5001", true},
        {"227 Entering Passive Mode 192,0,2,17,19,137.", "192.0.2.17", "5001", true},
        {"227 Entering Passive Mode. 10,0,0,1,300,1 ok", "10.0.0.1", "11265", true},
        {"227 Entering Passive Mode 192,0,2,17,19,0x1", "192.0.2.17", "", false},
        {"227 Entering Passive Mode 192,0,2,17,19", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (1,2,3,4,0,0)", "1.2.3.4", "0", true},
        // No port: a missing ")", fewer than six fields, fields that are not numbers.
        {"227 Entering Passive Mode (192,0,2,17,19,137", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (192,0,2,17,19)", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (192,0,2,17)", "192.0.2.", "", false},
        {"227 Entering Passive Mode (192,0,2,17,x,137)", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (192,0,2,17,19,0x1)", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (192,0,2,17,-1,137)", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (192,0,2,17,99999999999,1)", "192.0.2.17", "", false},
        {"227 Entering Passive Mode (192,0,2,17,,137)", "192.0.2.17", "", false},
        {"227 Entering Passive Mode", "...", "", false},
        {"", "...", "", false},
    };
    for (const auto &row : rows) {
        const PassiveReply r = ParsePasvReply(QString::fromLatin1(row.reply));
        EXPECT_EQ(r.valid, row.valid) << row.reply;
        // The host is compared for invalid replies too, so a partly filled one is expected
        // behaviour: four fields leave "192.0.2." and a reply without numbers leaves just the
        // three dots.
        EXPECT_EQ(r.host, QString::fromLatin1(row.host)) << row.reply;
        // For an invalid reply the port text is left open, so the empty strings in those rows are
        // not checked.
        if (row.valid) {
            EXPECT_EQ(r.port, QString::fromLatin1(row.port)) << row.reply;
        }
    }
}

// The delimiter is whatever character the server picks, as the "!" row shows. Unlike the 227 sum,
// a port beyond 16 bits does not wrap: 65535 is valid and 65536 is not.
TEST(DataPortTest, EpsvReplies)
{
    static const struct
    {
        const char *reply;
        const char *port;
        bool valid;
    } rows[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", "6446", true},
        {"229 Entering Extended Passive Mode (!!!6446!)", "6446", true},
        {"229 Entering Extended Passive Mode (|||65535|).", "65535", true},
        // Fewer than four delimiters: no port.
        {"229 Entering Extended Passive Mode", "0", false},
        {"229 Entering Extended Passive Mode (|||6446)", "0", false},
        {"229 Entering Extended Passive Mode (", "0", false},
        {"", "0", false},
        // The port text between the third and fourth delimiter is kept as written.
        {"229 Entering Extended Passive Mode (|||abc|)", "abc", false},
        {"229 Entering Extended Passive Mode (||||)", "", false},
        {"229 Entering Extended Passive Mode (|||65536|)", "65536", false},
    };
    for (const auto &row : rows) {
        const PassiveReply r = ParseEpsvReply(QString::fromLatin1(row.reply));
        EXPECT_EQ(r.valid, row.valid) << row.reply;
        // Checked for invalid replies as well: "0" means no port field was found, while other text
        // is the rejected field itself.
        EXPECT_EQ(r.port, QString::fromLatin1(row.port)) << row.reply;
        // A 229 reply names a port and no address, so the host has to stay empty for the caller to
        // supply.
        EXPECT_TRUE(r.host.isEmpty()) << row.reply;
    }
}

// Four decimal parts from 0 to 255 are required, with no blanks around them. The part "0004" is
// refused although its value would fit.
TEST(DataPortTest, DottedIPv4)
{
    static const struct
    {
        const char *text;
        bool dotted;
    } rows[] = {
        {"192.0.2.17", true},      {"0.0.0.0", true},
        {"255.255.255.255", true}, {"256.0.0.1", false},
        {"1.2.3", false},          {"1.2.3.4.5", false},
        {"a.b.c.d", false},        {"", false},
        {"1..3.4", false},         {" 1.2.3.4", false},
        {"example.com", false},    {"1.2.3.0004", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(IsDottedIPv4(QString::fromLatin1(row.text)), row.dotted) << row.text;
}

TEST(DataPortTest, ActivePortCommands)
{
    static const struct
    {
        const char *local;
        const char *server;
        const char *external;
        // PORT splits this into high and low byte, so 1025 becomes 4,1 and 256 becomes 1,0; EPRT
        // writes it undivided.
        uint16_t port;
        const char *command;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", "", 5001, "PORT 127,0,0,1,19,137"},
        {"192.0.2.5", "192.0.2.80", "", 1025, "PORT 192,0,2,5,4,1"},
        {"192.0.2.5", "192.0.2.80", "203.0.113.9", 65535, "PORT 203,0,113,9,255,255"},
        // An external address that is not a dotted IPv4 address is ignored.
        {"192.0.2.5", "192.0.2.80", "gateway.example", 256, "PORT 192,0,2,5,1,0"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "", 21, "PORT 127,0,0,1,0,21"},
        {"::1", "::1", "", 6446, "EPRT |2|::1|6446|"},
        {"2001:db8::5", "2001:db8::80", "203.0.113.9", 40000, "EPRT |2|2001:db8::5|40000|"},
    };
    for (const auto &row : rows) {
        const QString command = ActivePortCommand(QHostAddress(QString::fromLatin1(row.local)),
                                                  QHostAddress(QString::fromLatin1(row.server)),
                                                  QString::fromLatin1(row.external), row.port);
        EXPECT_EQ(command, QString::fromLatin1(row.command)) << row.local;
    }
}

} // namespace
