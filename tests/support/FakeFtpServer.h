#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

class FakeFtpServer;

/// How the fake answers a transfer command (RETR, LIST, NLST).
struct FakeTransfer
{
    /// First reply. One that does not begin with '1' (550, or 226 with no data)
    /// ends the command there: no data is sent and the data connection is closed.
    QByteArray firstReply = "150 Opening BINARY mode data connection\r\n";
    /// A second preliminary reply right after the first one (empty: none).
    QByteArray secondReply;
    QByteArray doneReply = "226 Transfer complete\r\n";
    /// Send doneReply before closing the data connection (default: after the close).
    bool doneBeforeClose = false;
    /// With doneBeforeClose: the pause between doneReply and the data connection's close.
    int closeDelayMs = 0;
    /// Raw bytes sent right after doneReply (a stray reply line, a zero byte).
    QByteArray afterDone;
    /// Close the control connection once doneReply (and afterDone) has gone out.
    bool closeControlAfterDone = false;
    /// Data bytes per write (0: all at once) and the pause after each write.
    int chunkSize = 0;
    int chunkPauseMs = 0;
    /// After this many bytes close the data connection and reply failReply (-1: never).
    qint64 failAfter = -1;
    QByteArray failReply = "426 Connection closed; transfer aborted\r\n";
    /// After this many bytes reset the control connection; the data goes on (-1: never).
    qint64 resetControlAfter = -1;
    /// After this many bytes send nothing for stallMs, then go on (-1: never).
    qint64 stallAfter = -1;
    int stallMs = 0;
    /// Reply to ABOR while a transfer runs; it stops the transfer.
    QByteArray abortReply = "426 Transfer aborted\r\n226 Abort successful\r\n";
};

/// One control connection of the fake server and its data connection.
/// Custom verb handlers receive it to answer as they like.
class FakeFtpSession : public QObject
{
public:
    FakeFtpSession(FakeFtpServer *server, QTcpSocket *control);
    ~FakeFtpSession() override;

    /// Sends a reply, shaped like every reply (delay, join, split writes).
    void reply(const QByteArray &bytes);
    /// Sends bytes as they are, after what is queued, unshaped.
    void write(const QByteArray &bytes);
    /// Waits before what is queued after it.
    void pause(int ms);
    /// Runs `step` once everything queued before it has been written.
    void then(std::function<void()> step);
    /// Closes the control connection once everything queued has been written.
    void close();
    /// Closes the control connection at once, dropping what is queued.
    void closeNow();
    /// Resets the control connection (RST instead of FIN), dropping what is queued.
    void resetNow();
    bool isOpen() const;

    /// Listens for a passive data connection on the control connection's
    /// address; returns its port.
    quint16 openPassive();
    /// Sends `content` over the data connection as the transfer knobs say,
    /// with the first, done and failure replies.
    void serve(const QByteArray &content, const FakeTransfer &how);
    /// Closes the data connection and its listener, stopping a transfer.
    void closeData();
    bool transferRunning() const { return m_transfer.running; }

private:
    friend class FakeFtpServer;

    struct Action
    {
        enum Kind { Write, Pause, Call, Close } kind;
        QByteArray bytes;
        int ms = 0;
        std::function<void()> step;
    };

    struct Transfer
    {
        bool running = false;
        bool connected = false;
        QByteArray content;
        qint64 pos = 0;
        bool stalled = false;
        // The preliminary replies are out: data may flow once connected.
        bool started = false;
        // The fake itself is closing the data connection.
        bool closing = false;
        bool failing = false;
        FakeTransfer how;
    };

    void enqueue(Action action);
    void runQueue();
    void readCommands();
    void handleLine(const QByteArray &line);
    void dispatch(const QString &verb, const QString &arg);
    bool builtin(const QString &verb, const QString &arg);

    void takeDataConnection(QTcpSocket *socket);
    void dataDisconnected(QTcpSocket *socket);
    void startData();
    void sendData();
    void finishData();
    void failData();
    void dropDataSocket();

    void cmdPort(const QString &arg, bool extended);
    void cmdTransfer(const QString &verb, const QString &arg);
    void cmdAbort();

    FakeFtpServer *m_server;
    QPointer<QTcpSocket> m_control;
    QByteArray m_input;
    std::deque<Action> m_queue;
    bool m_waiting = false;
    bool m_running = false;
    QTimer m_queueTimer;

    QTcpServer *m_dataListener = nullptr;
    QPointer<QTcpSocket> m_data;
    QHostAddress m_activeHost;
    quint16 m_activePort = 0;
    /// Offset of the next RETR, from REST.
    qint64 m_restAt = 0;
    Transfer m_transfer;
    QTimer m_dataTimer;
};

/// A scripted FTP server on loopback for tests, on the test's thread: canned
/// replies per verb, handlers for the data-connection verbs, shaping knobs and
/// the transcript of commands received. One control connection at a time; a
/// new one replaces the old.
class FakeFtpServer : public QObject
{
public:
    using Handler = std::function<void(FakeFtpSession &session, const QString &arg)>;

    /// Listens on `address` (127.0.0.1, or ::1 for IPv6 tests), port 0.
    explicit FakeFtpServer(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost),
                           QObject *parent = nullptr);
    ~FakeFtpServer() override;

    QString host() const { return m_listener.serverAddress().toString(); }
    /// Whether it listens; false when the address is not available here (no IPv6).
    bool isListening() const { return m_listener.isListening(); }
    quint16 port() const;

    // Replies
    /// Greeting sent on connect (raw bytes, may hold several lines); empty: never greet.
    void setGreeting(const QByteArray &bytes) { m_greeting = bytes; }
    /// Canned reply for a verb; replaces the built-in answer.
    void setReply(const QString &verb, const QByteArray &bytes);
    /// Reply for the next occurrence of a verb only (several queue up in order).
    void setReplyOnce(const QString &verb, const QByteArray &bytes);
    /// Reply to verbs with no reply of their own.
    void setDefaultReply(const QByteArray &bytes) { m_defaultReply = bytes; }
    /// Custom answer to a verb; `arg` is the text after the verb and one space.
    void setHandler(const QString &verb, Handler handler);

    // Shaping of control-connection writes
    /// Splits every reply into writes of `bytes` bytes, `pauseMs` apart (0: no split).
    void setChunking(int bytes, int pauseMs = 20);
    /// Holds the next `replies` replies and writes them together in one write.
    void setJoin(int replies) { m_joinLeft = replies; }
    /// Waits `ms` before each reply (the greeting too).
    void setReplyDelay(int ms) { m_replyDelayMs = ms; }
    /// Closes the control connection after `verb`, with its reply or without one.
    void closeAfter(const QString &verb, bool reply = true);
    /// Sends bytes to the client now (after what is queued).
    void sendUnsolicited(const QByteArray &bytes);
    /// Drops the control connection at once.
    void dropClient();

    // Files and transfers
    void addFile(const QString &name, const QByteArray &bytes) { m_files.insert(name, bytes); }
    /// Text sent for LIST and NLST (default: made from the files).
    void setListing(const QByteArray &text)
    {
        m_listing = text;
        m_listingSet = true;
    }
    /// Knobs of RETR, LIST and NLST.
    FakeTransfer &transfer() { return m_transfer; }
    /// Text of the PASV reply; {p1}, {p2} and {port} stand for the data port.
    void setPasvReply(const QByteArray &text) { m_pasvReply = text; }
    /// Text of the EPSV reply; {port} stands for the data port.
    void setEpsvReply(const QByteArray &text) { m_epsvReply = text; }

    // What happened
    /// Every command line received, without its line end, decoded as UTF-8.
    QStringList commands() const { return m_commands; }
    /// The same lines as the bytes that came.
    QList<QByteArray> rawCommands() const { return m_rawCommands; }
    int connectionCount() const { return m_connections; }
    int dataConnectionCount() const { return m_dataConnections; }
    /// Bytes written to data connections, all transfers together.
    qint64 dataBytesSent() const { return m_dataBytesSent; }
    bool clientConnected() const;
    FakeFtpSession *session() const { return m_session.get(); }

private:
    friend class FakeFtpSession;

    void acceptControl();

    QTcpServer m_listener;
    std::unique_ptr<FakeFtpSession> m_session;

    QByteArray m_greeting = "220 Fake FTP server ready\r\n";
    QHash<QString, QByteArray> m_replies;
    QHash<QString, QList<QByteArray>> m_onceReplies;
    QHash<QString, Handler> m_handlers;
    QByteArray m_defaultReply = "502 Command not implemented\r\n";
    QHash<QString, bool> m_closeAfter;

    int m_chunkBytes = 0;
    int m_chunkPauseMs = 0;
    int m_joinLeft = 0;
    QByteArray m_joined;
    int m_replyDelayMs = 0;

    QHash<QString, QByteArray> m_files;
    QByteArray m_listing;
    bool m_listingSet = false;
    FakeTransfer m_transfer;
    QByteArray m_pasvReply = "227 Entering Passive Mode (127,0,0,1,{p1},{p2})\r\n";
    QByteArray m_epsvReply = "229 Entering Extended Passive Mode (|||{port}|)\r\n";

    QStringList m_commands;
    QList<QByteArray> m_rawCommands;
    int m_connections = 0;
    int m_dataConnections = 0;
    qint64 m_dataBytesSent = 0;
};
