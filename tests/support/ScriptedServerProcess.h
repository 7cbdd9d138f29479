#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

/// The file the scripted server serves unless told otherwise: `size` bytes of
/// a pattern that does not repeat within a 32 KiB block, so a block written
/// twice or out of place changes the content.
inline QByteArray ScriptedPayload(qint64 size)
{
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251 + i / 65521) & 0xFF);
    return bytes;
}

/// What the scripted server has done so far.
struct ScriptedServerReport
{
    /// False when the server did not answer.
    bool valid = false;
    /// Bytes written to data connections, all transfers together.
    qint64 bytesSent = -1;
    int connections = 0;
    int dataConnections = 0;
    /// Every command line received, in order.
    QStringList commands;
};

/// The scripted FTP server (scripted_ftp_server) in a process of its own, so
/// that its timing does not depend on the client's event loop: a client that
/// runs a nested loop, blocks or crashes cannot hold the server back. It
/// listens on 127.0.0.1 and a port of the system's choice, serves one
/// scenario, and is stopped by the destructor. Scenarios and options are
/// listed in ScriptedFtpServerMain.cpp.
class ScriptedServerProcess
{
public:
    ScriptedServerProcess() = default;
    ~ScriptedServerProcess();
    ScriptedServerProcess(const ScriptedServerProcess &) = delete;
    ScriptedServerProcess &operator=(const ScriptedServerProcess &) = delete;

    /// Starts `scenario` with `options` and waits (at most 10 s) for its port.
    bool start(const QString &scenario, const QStringList &options = {});
    /// Why start() failed, with what the server wrote.
    QString errorString() const { return m_error; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    /// "127.0.0.1:PORT", as PAYROLL_UPDATE_HOST takes it.
    QByteArray hostAndPort() const;

    /// Asks the server what it has done; invalid when it gives no answer within 5 s.
    ScriptedServerReport report();
    /// What the server wrote to its error output so far, and how it ended if it did.
    QString diagnostics();
    /// Ends the server: its input is closed, which makes it quit; after 5 s it
    /// is killed. True when it quit by itself with status 0.
    bool stop();

    static QString program();

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_errorOutput;
};
