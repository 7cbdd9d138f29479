/*
 * Carries out socket calls on a raw descriptor, with one set of bodies for Unix and one for
 * Winsock, chosen at compile time, and a shared PeerAddress at the end. Unix failures pass through
 * SocketErrorFromErrno, while the Winsock ones come from WSAGetLastError, so callers see one
 * numbering on both. Nothing is stored between calls: the descriptor is the only state, and a
 * descriptor obtained from Duplicate is the caller's to hand to Close. PeerCloseError is
 * meaningful only after the end of the stream has been seen.
 */
#include "net/SocketDescriptor.h"

#include "net/AsyncSocket.h"
#include "net/SocketErrors.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>
#endif

#include <algorithm>

namespace {

#ifdef Q_OS_UNIX
using NativeSocket = int;
using AddressLength = socklen_t;
#else
using NativeSocket = SOCKET;
using AddressLength = int;
#endif

} // namespace

namespace SocketDescriptor {

#ifdef Q_OS_UNIX

// The copy is a descriptor of its own on the same open socket, so closing one leaves the
// connection up until the other is closed too, whereas a Shutdown or an option set through either
// acts on both. A failed fcntl also yields -1.
qintptr Duplicate(qintptr fd)
{
    if (fd < 0)
        return -1;
    // The close-on-exec flag is set in the same call, so a program started by another thread
    // cannot inherit the copy in between and hold the connection open.
    return ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
}

// Negative values are ignored, so the -1 of a failed Duplicate can be passed here.
void Close(qintptr fd)
{
    if (fd >= 0)
        ::close(int(fd));
}

// With `on` and 0 seconds a close discards unsent data and resets the connection; negative seconds
// are raised to 0 and so act the same way.
int SetLinger(qintptr fd, bool on, int seconds)
{
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds < 0 ? 0 : seconds;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        return SocketErrorFromErrno(errno);
    return 0;
}

int Shutdown(qintptr fd, int how)
{
    // Values other than 0 and 1 shut down both directions, not just 2.
    const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(int(fd), mode) != 0)
        return SocketErrorFromErrno(errno);
    return 0;
}

// `bytes` is written only on success. Linux reports twice the size that was set, to count its own
// bookkeeping, so the value read need not equal the one given to SetBufferSize.
int BufferSize(qintptr fd, bool receive, int *bytes)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(int(fd), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &value, &len) != 0)
        return SocketErrorFromErrno(errno);
    *bytes = value;
    return 0;
}

int SetBufferSize(qintptr fd, bool receive, int bytes)
{
    if (::setsockopt(int(fd), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes) !=
        0)
        return SocketErrorFromErrno(errno);
    return 0;
}

// The options are set one after another and the first failure returns, so an error can leave
// keep-alive on with only part of the times applied.
int SetKeepAlive(qintptr fd, int idleMs, int intervalMs, int probes)
{
    const int on = 1;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        return SocketErrorFromErrno(errno);
    // Without an idle time, `intervalMs` and `probes` are ignored as well.
    if (idleMs <= 0)
        return 0;
    // The system counts whole seconds.
    const int idle = std::max(1, (idleMs + 999) / 1000);
    // Rounds up, so 1500 ms gives 2499 / 1000 = 2 seconds, and the floor of 1 covers an interval
    // of 0, which the system would refuse.
    const int interval = std::max(1, (intervalMs + 999) / 1000);
#ifdef TCP_KEEPIDLE
    if (::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
        return SocketErrorFromErrno(errno);
#elif defined(TCP_KEEPALIVE)
    // Systems without TCP_KEEPIDLE, such as macOS, set the idle time under this name.
    if (::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle) != 0)
        return SocketErrorFromErrno(errno);
#endif
#ifdef TCP_KEEPINTVL
    if (::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        return SocketErrorFromErrno(errno);
#endif
#ifdef TCP_KEEPCNT
    if (probes > 0 && ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return SocketErrorFromErrno(errno);
#else
    Q_UNUSED(probes);
#endif
    return 0;
}

// Only a failure to read the on/off switch is an error. A time or count that cannot be read keeps
// its -1 and the call still returns 0.
int KeepAlive(qintptr fd, KeepAliveValues *values)
{
    *values = KeepAliveValues();
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &value, &len) != 0)
        return SocketErrorFromErrno(errno);
    values->On = value != 0;
#ifdef TCP_KEEPIDLE
    // getsockopt overwrites the length with the size it returned, so it is set again before each
    // call.
    len = sizeof value;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &value, &len) == 0)
        values->IdleMs = value * 1000;
#endif
#ifdef TCP_KEEPINTVL
    len = sizeof value;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &value, &len) == 0)
        values->IntervalMs = value * 1000;
#endif
#ifdef TCP_KEEPCNT
    len = sizeof value;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &value, &len) == 0)
        values->Probes = value;
#endif
    return 0;
}

// Looks first for an error still pending on the socket, then, on Linux, at the TCP state.
int PeerCloseError(qintptr fd, bool shutDownSend)
{
    if (fd < 0)
        return 0;
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call may no longer find the same error here.
    if (::getsockopt(int(fd), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return SocketErrorFromErrno(err);
#if defined(Q_OS_LINUX) && defined(TCP_INFO)
    // The read that met the reset has consumed the error, but the connection
    // is then fully closed, where an orderly close leaves it in CLOSE_WAIT.
    tcp_info info{};
    len = sizeof info;
    // Once this side has sent its own end of stream, an orderly close can reach TCP_CLOSE too, so
    // the state proves a reset only when `shutDownSend` is false.
    if (!shutDownSend && ::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state == TCP_CLOSE)
        return WSAECONNRESET;
#else
    Q_UNUSED(shutDownSend);
#endif
    return 0;
}

#else

// Winsock duplicates in two steps: it describes the socket for a target process, here this one,
// and then opens a new socket from that description. A failure of either step gives -1.
qintptr Duplicate(qintptr fd)
{
    if (fd < 0)
        return -1;
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(SOCKET(fd), ::GetCurrentProcessId(), &info) != 0)
        return -1;
    // The three FROM_PROTOCOL_INFO values take family, type and protocol from `info`; the last
    // flag keeps child processes from inheriting the copy.
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                     &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET)
        return -1;
    // PeerCloseError peeks at it and must never wait.
    u_long nonBlocking = 1;
    ::ioctlsocket(copy, FIONBIO, &nonBlocking);
    return qintptr(copy);
}

void Close(qintptr fd)
{
    if (fd >= 0)
        ::closesocket(SOCKET(fd));
}

int SetLinger(qintptr fd, bool on, int seconds)
{
    linger value{};
    value.l_onoff = on ? 1 : 0;
    // The field has 16 bits here, so the seconds are capped: 70000 becomes 65535, where a plain
    // cast would wrap to 4464.
    value.l_linger = u_short(seconds < 0 ? 0 : seconds > 0xFFFF ? 0xFFFF : seconds);
    if (::setsockopt(SOCKET(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&value),
                     sizeof value) != 0)
        return ::WSAGetLastError();
    return 0;
}

int Shutdown(qintptr fd, int how)
{
    const int mode = how == 0 ? SD_RECEIVE : how == 1 ? SD_SEND : SD_BOTH;
    if (::shutdown(SOCKET(fd), mode) != 0)
        return ::WSAGetLastError();
    return 0;
}

int BufferSize(qintptr fd, bool receive, int *bytes)
{
    int value = 0;
    int len = sizeof value;
    if (::getsockopt(SOCKET(fd), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF,
                     reinterpret_cast<char *>(&value), &len) != 0)
        return ::WSAGetLastError();
    *bytes = value;
    return 0;
}

int SetBufferSize(qintptr fd, bool receive, int bytes)
{
    if (::setsockopt(SOCKET(fd), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF,
                     reinterpret_cast<const char *>(&bytes), sizeof bytes) != 0)
        return ::WSAGetLastError();
    return 0;
}

// The TCP options of Windows 10 1709 and later, by their numbers where the headers lack them.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

// Switches keep-alive on first, then sets both times in one call, so they are applied together or
// not at all.
int SetKeepAlive(qintptr fd, int idleMs, int intervalMs, int probes)
{
    const BOOL on = TRUE;
    if (::setsockopt(SOCKET(fd), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                     sizeof on) != 0)
        return ::WSAGetLastError();
    if (idleMs <= 0)
        return 0;
    // Every Windows takes the times in milliseconds this way; the count (10 by default) only
    // the TCP option of newer ones, which older ones refuse and keep their own.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = ULONG(idleMs);
    // Milliseconds are passed on without rounding; an interval of 0 or less becomes 1 ms.
    values.keepaliveinterval = ULONG(std::max(intervalMs, 1));
    DWORD returned = 0;
    if (::WSAIoctl(SOCKET(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) != 0)
        return ::WSAGetLastError();
    // The result of this call is not checked, so a refused count does not turn the times already
    // set into a failure.
    if (probes > 0) {
        const DWORD count = DWORD(probes);
        ::setsockopt(SOCKET(fd), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&count),
                     sizeof count);
    }
    return 0;
}

// These options report whole seconds although SetKeepAlive passes milliseconds, hence the factor
// 1000: 120 is returned as 120000. Options the system refuses leave their fields at -1.
int KeepAlive(qintptr fd, KeepAliveValues *values)
{
    *values = KeepAliveValues();
    BOOL on = FALSE;
    int len = sizeof on;
    if (::getsockopt(SOCKET(fd), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&on), &len) !=
        0)
        return ::WSAGetLastError();
    values->On = on != FALSE;
    DWORD value = 0;
    len = sizeof value;
    if (::getsockopt(SOCKET(fd), IPPROTO_TCP, TCP_KEEPALIVE, reinterpret_cast<char *>(&value),
                     &len) == 0)
        values->IdleMs = int(value) * 1000;
    len = sizeof value;
    if (::getsockopt(SOCKET(fd), IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<char *>(&value),
                     &len) == 0)
        values->IntervalMs = int(value) * 1000;
    len = sizeof value;
    if (::getsockopt(SOCKET(fd), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<char *>(&value),
                     &len) == 0)
        values->Probes = int(value);
    return 0;
}

// The second parameter is unused, because the receive itself tells a reset from an orderly close
// whichever side stopped sending.
int PeerCloseError(qintptr fd, bool)
{
    if (fd < 0)
        return 0;
    // Qt reads a reset as the end of the stream. Winsock keeps failing a reset
    // connection's receives, where a closed one reads the end again.
    char byte;
    // MSG_PEEK leaves any waiting byte in the queue for the real reader. Other errors, such as
    // WSAEWOULDBLOCK when nothing has arrived, fall through to 0.
    if (::recv(SOCKET(fd), &byte, 1, MSG_PEEK) == SOCKET_ERROR) {
        const int err = ::WSAGetLastError();
        if (err == WSAECONNRESET || err == WSAECONNABORTED)
            return err;
    }
    return 0;
}

#endif

// Serves both platforms through the aliases at the top. Only the address is kept; the peer's port
// is dropped.
QHostAddress PeerAddress(qintptr fd)
{
    if (fd < 0)
        return {};
    // sockaddr_storage has room for IPv4 and IPv6 alike, and QHostAddress picks the form by the
    // family stored in it.
    sockaddr_storage address{};
    AddressLength len = sizeof address;
    if (::getpeername(NativeSocket(fd), reinterpret_cast<sockaddr *>(&address), &len) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

} // namespace SocketDescriptor
