/*
 * Wraps the system's TCP calls so that callers need not know whether Winsock or POSIX sockets lie
 * beneath. The platform block supplies the same small set of types and helpers twice, and the code
 * after it is written once against them. Each path that creates a socket runs StartWinsock first,
 * a Client doing so in its constructor. A Client holds one descriptor from Connect until its
 * destructor, and Send and ReadToEnd work on that descriptor, so Connect has to come first.
 */
#include "PlainSocket.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace PlainSocket {

namespace {

#ifdef Q_OS_WIN
using Native = SOCKET;
using Length = int;
const Native Invalid = INVALID_SOCKET;

// Qt starts Winsock with its first socket; a test may come here before that.
void StartWinsock()
{
    // The static's initialiser runs once per process, however many callers come. No WSACleanup
    // follows, so Winsock stays up until the process ends.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}

void CloseNative(Native fd)
{
    ::closesocket(fd);
}

bool WasReset()
{
    return WSAGetLastError() == WSAECONNRESET;
}

void MakeNonBlocking(Native fd)
{
    u_long on = 1;
    ::ioctlsocket(fd, FIONBIO, &on);
}

bool WaitReadable(Native fd, int waitMs)
{
    WSAPOLLFD wait{fd, POLLRDNORM, 0};
    return WSAPoll(&wait, 1, waitMs) == 1;
}
#else
using Native = int;
using Length = socklen_t;
const Native Invalid = -1;

void StartWinsock() {}

void CloseNative(Native fd)
{
    ::close(fd);
}

// Reads the last error, so call it straight after the failed recv, before another system call can
// overwrite it.
bool WasReset()
{
    return errno == ECONNRESET;
}

void MakeNonBlocking(Native fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A close or reset by the peer also ends the wait with true, and the recv that follows tells which
// it was. A time-out (0) and a failed poll (-1) both give false.
bool WaitReadable(Native fd, int waitMs)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, waitMs) == 1;
}
#endif

// Port 0 lets bind choose a free port.
sockaddr_in Loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

void ResetOnClose(qintptr fd)
{
    linger resetOnClose{};
    resetOnClose.l_onoff = 1;
    resetOnClose.l_linger = 0;
    ::setsockopt(Native(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&resetOnClose),
                 sizeof resetOnClose);
}

int DefaultReceiveBuffer()
{
    StartWinsock();
    const Native fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == Invalid)
        return 0;
    int size = 0;
    Length len = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&size), &len);
    CloseNative(fd);
    return size;
}

quint16 PortThatNeverAccepts()
{
    StartWinsock();
    const Native listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    Length length = sizeof address;
    if (listener == Invalid ||
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    // Connects that do not wait: the first ones fill the queue, the rest stay pending.
    for (int i = 0; i < 3; ++i) {
        const Native filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // Must precede connect: a blocking connect would hang here once the queue is full.
        MakeNonBlocking(filler);
        ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    return ntohs(address.sin_port);
}

Client::Client()
{
    StartWinsock();
}

Client::~Client()
{
    if (m_fd != -1)
        CloseNative(Native(m_fd));
}

bool Client::Connect(quint16 port)
{
    const Native fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == Invalid)
        return false;
    // Stored before connecting, so the destructor closes the socket even when the connect fails.
    m_fd = qintptr(fd);
    const sockaddr_in address = Loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool Client::Send(const QByteArray &bytes)
{
    return ::send(Native(m_fd), bytes.constData(), int(bytes.size()), 0) == bytes.size();
}

bool Client::ReadToEnd(QByteArray *received, bool *reset, int waitMs)
{
    *reset = false;
    // Seeing the end takes a read of its own, so at most 99 reads can carry data: 99 * 256 = 25344
    // bytes.
    for (int reads = 0; reads < 100; ++reads) {
        if (!WaitReadable(Native(m_fd), waitMs))
            return false;
        char buffer[256];
        const auto got = ::recv(Native(m_fd), buffer, sizeof buffer, 0);
        if (got > 0) {
            received->append(buffer, got);
            continue;
        }
        *reset = got < 0 && WasReset();
        return got == 0 || *reset;
    }
    return false;
}

} // namespace PlainSocket
