/*
 * Converts errno values, Qt socket errors and host lookup errors into Winsock numbers, and turns
 * such numbers into text for messages. The two directions meet only in the code: the
 * SocketErrorFrom functions produce it, and the text functions build on SocketErrorDesc, which
 * takes its wording from WinsockTexts. Proxy codes go through the same text functions but keep
 * their own prefix instead of "Winsock - ". The tables are constant and are searched from the top,
 * so the first match wins.
 */
#include "net/SocketErrors.h"

#include "net/AsyncSocket.h"
#include "net/WinsockCodes.h"

#include <cerrno>
#include <iterator>

namespace {

// One row of the errno table: the system's value and the Winsock code it becomes.
struct ErrnoCode
{
    int err;
    int code;
};

// Several errno values may share one code, as EACCES and EPERM do, so the mapping cannot be
// reversed. EAGAIN and EWOULDBLOCK are the same number on many systems, which is harmless in a
// searched table but would be a duplicate case in a switch. Names that some systems lack stand
// inside #ifdef.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
#endif
    {EOPNOTSUPP, WSAEOPNOTSUPP},
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
#endif
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    // A write after the sending side was shut down.
    {EPIPE, WSAESHUTDOWN},
#ifdef ESHUTDOWN
    {ESHUTDOWN, WSAESHUTDOWN},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, WSAETOOMANYREFS},
#endif
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
#ifdef EHOSTDOWN
    {EHOSTDOWN, WSAEHOSTDOWN},
#endif
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
#ifdef EUSERS
    {EUSERS, WSAEUSERS},
#endif
#ifdef EDQUOT
    {EDQUOT, WSAEDQUOT},
#endif
#ifdef ESTALE
    {ESTALE, WSAESTALE},
#endif
#ifdef EREMOTE
    {EREMOTE, WSAEREMOTE},
#endif
};

// Texts that Qt gives to the system errors it reports as NetworkError.
struct QtTextCode
{
    const char *text;
    int code;
};

// Texts are compared whole, so different wordings of one error need a row each, as the two for a
// timeout show.
constexpr QtTextCode kNetworkErrorTexts[] = {
    {"Connection timed out", WSAETIMEDOUT},
    {"Network operation timed out", WSAETIMEDOUT},
    {"Host unreachable", WSAEHOSTUNREACH},
    {"No route to host", WSAEHOSTUNREACH},
    {"Network unreachable", WSAENETUNREACH},
    {"Network is unreachable", WSAENETUNREACH},
    {"Network dropped connection on reset", WSAENETRESET},
    {"Connection reset by peer", WSAECONNRESET},
    {"Connection refused", WSAECONNREFUSED},
    {"Permission denied", WSAEACCES},
    {"The bound address is already in use", WSAEADDRINUSE},
    {"Address already in use", WSAEADDRINUSE},
};

} // namespace

// The message is stored as UTF-8, which is what what() returns; the numeric code is kept beside
// it.
ESocketException::ESocketException(const QString &message, int errorCode)
    : std::runtime_error(message.toStdString()), m_errorCode(errorCode)
{
}

namespace {

// True for 20000 to 20017 and for 21000 to 21599, both ends included. A new SOCKS code above
// SOCKS_TARGET_INVALID would need the first range widened, or its text would get the Winsock
// prefix.
bool IsProxyCode(int code)
{
    return (code >= SOCKS_PROTOCOL_ERROR && code <= SOCKS_TARGET_INVALID) ||
           (code >= HTTP_TUNNEL_ERROR && code <= HTTP_TUNNEL_ERROR + 599);
}

} // namespace

QString SocketErrorDesc(int code)
{
    // The status is computed rather than looked up: 21407 gives "HTTP Proxy - status 407". The
    // comparison is strict so that 21000, which carries no status, finds its own text in the
    // table.
    if (code > HTTP_TUNNEL_ERROR && code <= HTTP_TUNNEL_ERROR + 599)
        return QStringLiteral("HTTP Proxy - status %1").arg(code - HTTP_TUNNEL_ERROR);
    for (const TWinsockText &d : WinsockTexts) {
        if (d.code == code)
            return QString::fromLatin1(d.text);
    }
    return QStringLiteral("Unknown Error");
}

// Appends the number, so 10061 reads "Connection refused (#10061)" and a code without a text can
// still be identified.
QString SocketErrorText(int code)
{
    return SocketErrorDesc(code) + QStringLiteral(" (#") + QString::number(code) + QLatin1Char(')');
}

// Names the source of the error without its number: 10061 gives "Winsock - Connection refused",
// and 0 or an unknown code gets the prefix too.
QString SocketErrorOriginDesc(int code)
{
    // The proxy's texts carry their own origin ("SOCKS - ", "HTTP Proxy - ").
    if (IsProxyCode(code))
        return SocketErrorDesc(code);
    return QStringLiteral("Winsock - ") + SocketErrorDesc(code);
}

// Same choice of prefix as SocketErrorOriginDesc, but with the number at the end.
QString SocketErrorOriginText(int code)
{
    if (IsProxyCode(code))
        return SocketErrorText(code);
    return QStringLiteral("Winsock - ") + SocketErrorText(code);
}

int SocketErrorFromErrno(int err)
{
    // 0 is handled before the search because it has no row and would otherwise come back as
    // WSAECONNABORTED.
    if (err == 0)
        return 0;
    for (const ErrnoCode &e : kErrnoCodes) {
        if (e.err == err)
            return e.code;
    }
    return WSAECONNABORTED;
}

// `errorString` is consulted only for NetworkError; for the other values the enum alone decides.
int SocketErrorFromQt(QAbstractSocket::SocketError error, const QString &errorString)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return WSAECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return WSAECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return WSAHOST_NOT_FOUND;
    case QAbstractSocket::SocketAccessError:
        return WSAEACCES;
    case QAbstractSocket::SocketResourceError:
        return WSAENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::DatagramTooLargeError:
        return WSAEMSGSIZE;
    case QAbstractSocket::AddressInUseError:
        return WSAEADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return WSAEADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return WSAEOPNOTSUPP;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return WSAEINPROGRESS;
    case QAbstractSocket::TemporaryError:
        return WSAEWOULDBLOCK;
    case QAbstractSocket::OperationError:
        return WSAEINVAL;
    // Failures to reach a proxy share their codes with those of a direct connection, so the number
    // alone does not tell which of the two failed.
    case QAbstractSocket::ProxyConnectionRefusedError:
        return WSAECONNREFUSED;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::ProxyNotFoundError:
        return WSAHOST_NOT_FOUND;
    case QAbstractSocket::ProxyConnectionClosedError:
        return WSAECONNRESET;
    case QAbstractSocket::NetworkError:
        // A translated or unlisted text matches no row and ends as WSAECONNABORTED.
        for (const QtTextCode &t : kNetworkErrorTexts) {
            if (errorString.compare(QLatin1String(t.text), Qt::CaseInsensitive) == 0)
                return t.code;
        }
        return WSAECONNABORTED;
    default:
        return WSAECONNABORTED;
    }
}

// A name that does not exist gives 11001, while an unspecified failure gives 11002, which in
// Winsock marks a lookup that may succeed later.
int SocketErrorFromHostInfo(QHostInfo::HostInfoError error)
{
    switch (error) {
    case QHostInfo::NoError:
        return 0;
    case QHostInfo::HostNotFound:
        return WSAHOST_NOT_FOUND;
    case QHostInfo::UnknownError:
        // Leaves the switch for the return below, which also serves values that have no case here.
        break;
    }
    return WSATRY_AGAIN;
}
