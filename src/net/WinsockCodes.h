#pragma once

// The socket layer's error codes and their texts. A header of their own, without any
// system header: <winsock2.h> defines the same names as macros, so no unit includes both.

// Socket error codes, numbered as on Winsock on every platform so that log
// lines read the same everywhere.
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAENOTEMPTY = 10066,
    WSAEPROCLIM = 10067,
    WSAEUSERS = 10068,
    WSAEDQUOT = 10069,
    WSAESTALE = 10070,
    WSAEREMOTE = 10071,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    WSAEDISCON = 10101,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// The proxy handshake's own codes. SOCKS: 20001-20008 are the SOCKS 5 reply codes 1-8 of
// RFC 1928 plus 20000. HTTP CONNECT: 21000 plus the proxy's status code (21407 for 407),
// 21000 itself for a reply that is no HTTP status.
enum : int {
    SOCKS_PROTOCOL_ERROR = 20000,   ///< the reply is no SOCKS reply
    SOCKS_GENERAL_FAILURE = 20001,  ///< SOCKS 5 reply 1
    SOCKS_NOT_ALLOWED = 20002,      ///< reply 2: connection not allowed by ruleset
    SOCKS_NET_UNREACHABLE = 20003,  ///< reply 3
    SOCKS_HOST_UNREACHABLE = 20004, ///< reply 4
    SOCKS_CONN_REFUSED = 20005,     ///< reply 5
    SOCKS_TTL_EXPIRED = 20006,      ///< reply 6
    SOCKS_CMD_UNSUPPORTED = 20007,  ///< reply 7
    SOCKS_ADDR_UNSUPPORTED = 20008, ///< reply 8
    SOCKS_UNKNOWN_REPLY = 20009,    ///< a reply code RFC 1928 does not assign
    SOCKS_CLOSED = 20010,           ///< the proxy closed the connection during the handshake
    SOCKS_NO_METHOD = 20011,        ///< no authentication method both sides accept
    SOCKS_AUTH_FAILED = 20012,      ///< the user name or password was refused
    SOCKS4_REJECTED = 20013,        ///< SOCKS 4 reply 91: rejected or failed
    SOCKS4_NO_IDENTD = 20014,       ///< SOCKS 4 reply 92: the client's identd unreachable
    SOCKS4_IDENT_MISMATCH = 20015,  ///< SOCKS 4 reply 93: identd and user id differ
    SOCKS_VERSION_ERROR = 20016,    ///< the proxy answered in another SOCKS version
    SOCKS_TARGET_INVALID = 20017,   ///< the target cannot be put in a request of this kind
    HTTP_TUNNEL_ERROR = 21000,      ///< no HTTP status, or the proxy closed the connection
};

struct TWinsockText
{
    int code;
    const char *text;
};

/// The usual descriptions of the codes, as SocketErrorDesc gives them.
inline constexpr TWinsockText WinsockTexts[] = {
    {0, "No Error"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Address not available"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Connection aborted"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after socket shutdown"},
    {WSAETOOMANYREFS, "Too many references: can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disk quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network subsystem is unusable"},
    {WSAVERNOTSUPPORTED, "Winsock DLL cannot support this application"},
    {WSANOTINITIALISED, "Winsock not initialized"},
    {WSAEDISCON, "Disconnect"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non-authoritative host not found"},
    {WSANO_RECOVERY, "Non-recoverable error"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
    {SOCKS_PROTOCOL_ERROR, "SOCKS - reply is no SOCKS reply"},
    {SOCKS_GENERAL_FAILURE, "SOCKS - general SOCKS server failure"},
    {SOCKS_NOT_ALLOWED, "SOCKS - connection not allowed by ruleset"},
    {SOCKS_NET_UNREACHABLE, "SOCKS - network unreachable"},
    {SOCKS_HOST_UNREACHABLE, "SOCKS - host unreachable"},
    {SOCKS_CONN_REFUSED, "SOCKS - connection refused"},
    {SOCKS_TTL_EXPIRED, "SOCKS - TTL expired"},
    {SOCKS_CMD_UNSUPPORTED, "SOCKS - command not supported"},
    {SOCKS_ADDR_UNSUPPORTED, "SOCKS - address type not supported"},
    {SOCKS_UNKNOWN_REPLY, "SOCKS - unassigned reply code"},
    {SOCKS_CLOSED, "SOCKS - proxy closed the connection"},
    {SOCKS_NO_METHOD, "SOCKS - no acceptable authentication method"},
    {SOCKS_AUTH_FAILED, "SOCKS - authentication failed"},
    {SOCKS4_REJECTED, "SOCKS - request rejected or failed"},
    {SOCKS4_NO_IDENTD, "SOCKS - identd unreachable"},
    {SOCKS4_IDENT_MISMATCH, "SOCKS - identd and user id differ"},
    {SOCKS_VERSION_ERROR, "SOCKS - unexpected SOCKS version"},
    {SOCKS_TARGET_INVALID, "SOCKS - target cannot be requested"},
    {HTTP_TUNNEL_ERROR, "HTTP Proxy - no tunnel"},
};
