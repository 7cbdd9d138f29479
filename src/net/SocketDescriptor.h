#pragma once

#include <QHostAddress>
#include <QtGlobal>

// Direct operations on a system socket descriptor, for what Qt does not offer.
// Each returns 0 or a Winsock error code.
namespace SocketDescriptor {

/// A second descriptor for the same connection, or -1 when the platform has none.
qintptr Duplicate(qintptr fd);
void Close(qintptr fd);
int SetLinger(qintptr fd, bool on, int seconds);
/// 0 = receive, 1 = send, 2 = both.
int Shutdown(qintptr fd, int how);
int BufferSize(qintptr fd, bool receive, int *bytes);
int SetBufferSize(qintptr fd, bool receive, int bytes);
/// TCP keep-alive on, with probes after `idleMs` without traffic, then every `intervalMs`,
/// `probes` unanswered ones ending the connection (where the system lets the count be set).
/// `idleMs` 0: on with the system's own times.
int SetKeepAlive(qintptr fd, int idleMs, int intervalMs, int probes);
/// Keep-alive as the system reports it; a time or count the system does not report is -1.
struct KeepAliveValues
{
    bool On = false;
    int IdleMs = -1;
    int IntervalMs = -1;
    int Probes = -1;
};
int KeepAlive(qintptr fd, KeepAliveValues *values);
/// Address of the connection's peer; null when it has none or cannot be read.
QHostAddress PeerAddress(qintptr fd);
/// Close code of a connection whose end of stream has been seen: 0 for an
/// orderly close, WSAECONNRESET when the peer reset it. `shutDownSend` tells
/// that this side stopped sending itself, which makes a finished connection
/// look the same as a reset one.
int PeerCloseError(qintptr fd, bool shutDownSend);

} // namespace SocketDescriptor
