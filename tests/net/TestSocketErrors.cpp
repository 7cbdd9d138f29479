/*
 * Checks the helpers around the sockets: error texts, the mapping of errno, Qt and host lookup
 * failures to WSA codes, port parsing and the tick counter. The three mappings share one code
 * space in which 0 means no error, and the text helpers turn such a code into a message. Most
 * tests walk a table and print the failing input. They can run in any order, but the tick test
 * replaces a process-wide source and has to put the default back before it ends.
 */
#include "net/AsyncSocket.h"
#include "net/SocketErrors.h"
#include "net/TickCount.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct DescCase
{
    int code;
    const char *desc;
};

// The last two rows are numbers without a name, one positive and one negative, and pin the
// fallback text.
const DescCase kDescCases[] = {
    {0, "No Error"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Address not available"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAECONNABORTED, "Connection aborted"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non-authoritative host not found"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
    {12345, "Unknown Error"},
    {-1, "Unknown Error"},
};

TEST(SocketErrorText, DescriptionsOfTheUsualCodes)
{
    // The table holds only the bare description; the three longer forms are built from it. Code
    // 12345 must give "Unknown Error", "Unknown Error (#12345)", "Winsock - Unknown Error" and
    // "Winsock - Unknown Error (#12345)".
    for (const DescCase &c : kDescCases) {
        const QString desc = QString::fromLatin1(c.desc);
        const QString number = QString::number(c.code);
        EXPECT_EQ(SocketErrorDesc(c.code), desc) << c.code;
        EXPECT_EQ(SocketErrorText(c.code), desc + " (#" + number + ")") << c.code;
        EXPECT_EQ(SocketErrorOriginDesc(c.code), "Winsock - " + desc) << c.code;
        EXPECT_EQ(SocketErrorOriginText(c.code), "Winsock - " + desc + " (#" + number + ")")
            << c.code;
    }
}

TEST(SocketErrorText, EveryNamedCodeHasItsOwnDescription)
{
    const int codes[] = {
        WSAEINTR,           WSAEBADF,        WSAEACCES,         WSAEFAULT,       WSAEINVAL,
        WSAEMFILE,          WSAEWOULDBLOCK,  WSAEINPROGRESS,    WSAEALREADY,     WSAENOTSOCK,
        WSAEDESTADDRREQ,    WSAEMSGSIZE,     WSAEPROTOTYPE,     WSAENOPROTOOPT,  WSAEPROTONOSUPPORT,
        WSAESOCKTNOSUPPORT, WSAEOPNOTSUPP,   WSAEPFNOSUPPORT,   WSAEAFNOSUPPORT, WSAEADDRINUSE,
        WSAEADDRNOTAVAIL,   WSAENETDOWN,     WSAENETUNREACH,    WSAENETRESET,    WSAECONNABORTED,
        WSAECONNRESET,      WSAENOBUFS,      WSAEISCONN,        WSAENOTCONN,     WSAESHUTDOWN,
        WSAETOOMANYREFS,    WSAETIMEDOUT,    WSAECONNREFUSED,   WSAELOOP,        WSAENAMETOOLONG,
        WSAEHOSTDOWN,       WSAEHOSTUNREACH, WSAENOTEMPTY,      WSAEPROCLIM,     WSAEUSERS,
        WSAEDQUOT,          WSAESTALE,       WSAEREMOTE,        WSASYSNOTREADY,  WSAVERNOTSUPPORTED,
        WSANOTINITIALISED,  WSAEDISCON,      WSAHOST_NOT_FOUND, WSATRY_AGAIN,    WSANO_RECOVERY,
        WSANO_DATA,
    };
    QSet<QString> seen;
    for (int code : codes) {
        const QString desc = SocketErrorDesc(code);
        // The set alone would let one missing description through, because the first "Unknown
        // Error" is not yet in it, so the fallback is ruled out separately.
        EXPECT_NE(desc, "Unknown Error") << code;
        EXPECT_FALSE(seen.contains(desc)) << code << " repeats " << desc.toStdString();
        seen.insert(desc);
    }
}

TEST(SocketErrorMapping, FromErrno)
{
    // EDOM has no socket meaning and stands for any errno without a mapping: it must become
    // WSAECONNABORTED, not 0, or a failure would read as success.
    const struct
    {
        int err;
        int code;
    } cases[] = {
        {0, 0},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {ECONNRESET, WSAECONNRESET},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEINPROGRESS},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ENETUNREACH, WSAENETUNREACH},
        {ENOTCONN, WSAENOTCONN},
        {EPIPE, WSAESHUTDOWN},
        {EACCES, WSAEACCES},
        {EMFILE, WSAEMFILE},
        {ENOBUFS, WSAENOBUFS},
        {EINTR, WSAEINTR},
        {EDOM, WSAECONNABORTED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SocketErrorFromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(SocketErrorMapping, FromQt)
{
    using E = QAbstractSocket;
    // NetworkError covers several failures, so there the code is picked from the message: "Host
    // unreachable" gives WSAEHOSTUNREACH, while a text that names no known cause gives
    // WSAECONNABORTED. The row with an empty text shows that the other kinds do not depend on the
    // message.
    const struct
    {
        QAbstractSocket::SocketError error;
        const char *text;
        int code;
    } cases[] = {
        {E::ConnectionRefusedError, "Connection refused", WSAECONNREFUSED},
        {E::RemoteHostClosedError, "The remote host closed the connection", WSAECONNRESET},
        {E::HostNotFoundError, "Host not found", WSAHOST_NOT_FOUND},
        {E::SocketAccessError, "Permission denied", WSAEACCES},
        {E::SocketResourceError, "Out of resources", WSAENOBUFS},
        {E::SocketTimeoutError, "Socket operation timed out", WSAETIMEDOUT},
        {E::AddressInUseError, "The bound address is already in use", WSAEADDRINUSE},
        {E::SocketAddressNotAvailableError, "The address is not available", WSAEADDRNOTAVAIL},
        {E::UnsupportedSocketOperationError, "", WSAEOPNOTSUPP},
        {E::NetworkError, "Connection timed out", WSAETIMEDOUT},
        {E::NetworkError, "Host unreachable", WSAEHOSTUNREACH},
        {E::NetworkError, "Network unreachable", WSAENETUNREACH},
        {E::NetworkError, "Connection reset by peer", WSAECONNRESET},
        {E::NetworkError, "Network error", WSAECONNABORTED},
        {E::UnknownSocketError, "Unknown error", WSAECONNABORTED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SocketErrorFromQt(c.error, QString::fromLatin1(c.text)), c.code)
            << "Qt error " << int(c.error) << " " << c.text;
    }
}

TEST(SocketErrorMapping, FromHostInfo)
{
    EXPECT_EQ(SocketErrorFromHostInfo(QHostInfo::NoError), 0);
    EXPECT_EQ(SocketErrorFromHostInfo(QHostInfo::HostNotFound), WSAHOST_NOT_FOUND);
    // Only "not success" is fixed here; which code an unknown lookup failure gets is left open.
    EXPECT_NE(SocketErrorFromHostInfo(QHostInfo::UnknownError), 0);
}

TEST(ResolvePort, NumbersAndServiceNames)
{
    // Refusal is -1, because 0 is a valid result. 65535 is the largest value 16 bits hold, so
    // 65536 is refused. Blanks around a number are dropped, but a sign is not accepted, even in
    // "+21". Service names match in either case.
    const struct
    {
        const char *port;
        int value;
    } cases[] = {
        {"21", 21},       {"0", 0},
        {"65535", 65535}, {"65536", -1},
        {" 2121 ", 2121}, {"", -1},
        {"-1", -1},       {"+21", -1},
        {"21x", -1},      {"ftp", 21},
        {"FTP", 21},      {"ftp-data", 20},
        {"http", 80},     {"no-such-service-here", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ResolvePort(QString::fromLatin1(c.port)), c.value) << '"' << c.port << '"';
}

TEST(TickCount, SourceCanBeReplacedAndRestored)
{
    uint32_t fake = 0xFFFFFF00u;
    // The lambda holds `fake` by reference, so changing the variable moves the clock. The source
    // must therefore be removed before `fake` goes out of scope.
    SetTickCountSource([&] { return fake; });
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    fake += 0x200; // wraps
    EXPECT_EQ(GetTickCount(), 0x100u);
    // The earlier reading comes first. Unsigned subtraction carries over the wrap: 0x100 -
    // 0xFFFFFF00 is 0x200 modulo 2^32.
    EXPECT_EQ(TickDiff(0xFFFFFF00u, GetTickCount()), 0x200u);
    // An empty function brings the system counter back.
    SetTickCountSource({});
    // The reads are separate statements to fix their order. Were `b` one less than `a`, the
    // difference would be 0xFFFFFFFF, in the upper half that the check below refuses.
    const uint32_t a = GetTickCount();
    const uint32_t b = GetTickCount();
    // The system counter does not run backwards (barring a wrap between the two reads).
    EXPECT_LT(TickDiff(a, b), 0x80000000u);
}

} // namespace
