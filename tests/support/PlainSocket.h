#pragma once

#include <QByteArray>
#include <QtGlobal>

// Plain system sockets, without Qt, for tests that look at what TCP itself does: a reset
// told from a close, the system's default buffer sizes, a port that takes no connection.
namespace PlainSocket {

/// Makes the next close of the socket `fd` reset its connection (a zero linger time-out).
void ResetOnClose(qintptr fd);

/// The receive buffer size a fresh TCP socket gets; 0 when it cannot be read.
int DefaultReceiveBuffer();

/// A loopback port whose listener's queue is full: a connect to it stays pending (the
/// system drops its SYNs). Its sockets live as long as the process; 0 on failure.
quint16 PortThatNeverAccepts();

/// A blocking TCP client on 127.0.0.1.
class Client
{
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool Connect(quint16 port);
    bool Send(const QByteArray &bytes);
    /// Reads until the peer ends the connection, waiting at most `waitMs` for each of at
    /// most 100 reads. False when it did not end; `reset` tells a reset from a close.
    bool ReadToEnd(QByteArray *received, bool *reset, int waitMs = 5000);

private:
    qintptr m_fd = -1;
};

} // namespace PlainSocket
