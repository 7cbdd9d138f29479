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
/// Address of the connection's peer; null when it has none or cannot be read.
QHostAddress PeerAddress(qintptr fd);
/// Close code of a connection whose end of stream has been seen: 0 for an
/// orderly close, WSAECONNRESET when the peer reset it. `shutDownSend` tells
/// that this side stopped sending itself, which makes a finished connection
/// look the same as a reset one.
int PeerCloseError(qintptr fd, bool shutDownSend);

} // namespace SocketDescriptor
