#include "FakeFtpServer.h"

#include "PlainSocket.h"

#include <algorithm>
#include <utility>

namespace {

// Answers of the verbs that need no state.
const QHash<QString, QByteArray> &CannedReplies()
{
    // Keys are in upper case because handleLine turns the verb to upper case before the lookup.
    static const QHash<QString, QByteArray> replies = {
        {QStringLiteral("USER"), "331 Password required\r\n"},
        {QStringLiteral("PASS"), "230 Login successful\r\n"},
        {QStringLiteral("ACCT"), "230 Account accepted\r\n"},
        {QStringLiteral("CWD"), "250 Directory successfully changed\r\n"},
        {QStringLiteral("CDUP"), "250 Directory successfully changed\r\n"},
        {QStringLiteral("PWD"), "257 \"/\" is the current directory\r\n"},
        {QStringLiteral("SYST"), "215 UNIX Type: L8\r\n"},
        {QStringLiteral("NOOP"), "200 NOOP ok\r\n"},
        {QStringLiteral("MODE"), "200 Mode set to S\r\n"},
        {QStringLiteral("STRU"), "200 Structure set to F\r\n"},
    };
    return replies;
}

// Puts the port into a reply template. Port 50000 gives {p1} = 195 and {p2} = 80, since 195 * 256
// + 80 = 50000. A template without placeholders comes back unchanged, so a test can announce a
// fixed port.
QByteArray Fill(QByteArray text, quint16 port)
{
    text.replace("{p1}", QByteArray::number(port / 256));
    text.replace("{p2}", QByteArray::number(port % 256));
    text.replace("{port}", QByteArray::number(port));
    return text;
}

// "h1,h2,h3,h4,p1,p2" of PORT, or "|1|addr|port|" of EPRT (any delimiter).
bool ParseHostPort(const QString &arg, bool extended, QHostAddress *host, quint16 *port)
{
    bool ok = false;
    if (!extended) {
        const QStringList f = arg.trimmed().split(QLatin1Char(','));
        if (f.size() != 6)
            return false;
        int v[6];
        for (int i = 0; i < 6; ++i) {
            v[i] = f[i].trimmed().toInt(&ok);
            if (!ok || v[i] < 0 || v[i] > 255)
                return false;
        }
        *host = QHostAddress(QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]));
        *port = quint16(v[4] * 256 + v[5]);
        return *port != 0;
    }
    const QString text = arg.trimmed();
    if (text.size() < 2)
        return false;
    const QStringList f = text.split(text.at(0));
    if (f.size() != 5 || !f[0].isEmpty() || !f[4].isEmpty())
        return false;
    const int family = f[1].toInt(&ok);
    if (!ok || !host->setAddress(f[2]))
        return false;
    if ((family == 1) != (host->protocol() == QAbstractSocket::IPv4Protocol))
        return false;
    const uint p = f[3].toUInt(&ok);
    if (!ok || p == 0 || p > 65535)
        return false;
    *port = quint16(p);
    return true;
}

} // namespace

//---------------------------------------------------------------------------
// FakeFtpSession

FakeFtpSession::FakeFtpSession(FakeFtpServer *server, QTcpSocket *control)
    : m_server(server), m_control(control)
{
    control->setParent(this);
    connect(control, &QIODevice::readyRead, this, &FakeFtpSession::readCommands);
    m_queueTimer.setSingleShot(true);
    connect(&m_queueTimer, &QTimer::timeout, this, [this] {
        // Cleared first, because runQueue does nothing while a pause is marked.
        m_waiting = false;
        runQueue();
    });
    m_dataTimer.setSingleShot(true);
    connect(&m_dataTimer, &QTimer::timeout, this, &FakeFtpSession::sendData);
}

FakeFtpSession::~FakeFtpSession()
{
    closeData();
}

// Sends an answer with the joining, delay and chunking set on the server. With two answers to
// join, the first is held back and the second sends both as one. An empty answer returns before
// the count, so it does not use up a place. The delay applies once to the joined text, not to its
// parts.
void FakeFtpSession::reply(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    FakeFtpServer &srv = *m_server;
    QByteArray out = bytes;
    if (srv.m_joinLeft > 0) {
        srv.m_joined += bytes;
        if (--srv.m_joinLeft > 0)
            return;
        out = std::exchange(srv.m_joined, {});
    }
    if (srv.m_replyDelayMs > 0)
        pause(srv.m_replyDelayMs);
    if (srv.m_chunkBytes <= 0) {
        write(out);
        return;
    }
    // Ten bytes in chunks of 4 go out as 4, 4 and 2, with a pause before the second and third
    // piece.
    for (qsizetype i = 0; i < out.size(); i += srv.m_chunkBytes) {
        if (i > 0)
            pause(srv.m_chunkPauseMs);
        write(out.mid(i, srv.m_chunkBytes));
    }
}

// Queues the bytes as they are, past the joining, delay and chunking of reply().
void FakeFtpSession::write(const QByteArray &bytes)
{
    enqueue({Action::Write, bytes, 0, {}});
}

void FakeFtpSession::pause(int ms)
{
    enqueue({Action::Pause, {}, ms, {}});
}

// Runs the step once what was queued before it is done, pauses included. With an idle queue it
// runs at once, before this call returns.
void FakeFtpSession::then(std::function<void()> step)
{
    enqueue({Action::Call, {}, 0, std::move(step)});
}

void FakeFtpSession::close()
{
    enqueue({Action::Close, {}, 0, {}});
}

// Ends the connection without sending what is still queued, unlike close(), which waits its turn.
// The waiting mark has to be reset along with the timer; otherwise nothing would clear it and the
// queue would stand still for good.
void FakeFtpSession::closeNow()
{
    m_queue.clear();
    m_queueTimer.stop();
    m_waiting = false;
    if (m_control)
        m_control->abort();
}

void FakeFtpSession::resetNow()
{
    // Linger on with a zero time-out turns the close into a reset.
    if (m_control && m_control->socketDescriptor() >= 0)
        PlainSocket::ResetOnClose(m_control->socketDescriptor());
    // Has to come after the linger option is set, since aborting the socket gives up its
    // descriptor.
    closeNow();
}

bool FakeFtpSession::isOpen() const
{
    return m_control && m_control->state() == QAbstractSocket::ConnectedState;
}

void FakeFtpSession::enqueue(Action action)
{
    m_queue.push_back(std::move(action));
    runQueue();
}

// Works through the queue until it is empty or a pause starts.
void FakeFtpSession::runQueue()
{
    // A step may queue further actions and so come back here. The inner call returns at once and
    // the outer loop picks the new actions up, which keeps them in order and avoids recursion.
    if (m_running)
        return;
    m_running = true;
    while (!m_waiting && !m_queue.empty()) {
        // Taken out of the queue before it runs, because a step may add to the queue or clear it
        // through closeNow().
        Action a = std::move(m_queue.front());
        m_queue.pop_front();
        switch (a.kind) {
        case Action::Write:
            if (isOpen()) {
                m_control->write(a.bytes);
                m_control->flush();
            }
            break;
        case Action::Pause:
            m_waiting = true;
            m_queueTimer.start(a.ms);
            break;
        case Action::Call:
            a.step();
            break;
        case Action::Close:
            // What was queued behind a close is dropped. Bytes written earlier still go out, as
            // disconnectFromHost waits for pending writes.
            m_queue.clear();
            if (m_control)
                m_control->disconnectFromHost();
            break;
        }
    }
    m_running = false;
}

void FakeFtpSession::readCommands()
{
    if (!m_control)
        return;
    // A read may end in the middle of a line, so the rest stays in m_input: "NOOP\r\nPW" handles
    // NOOP and keeps "PW" for the next read. The connection is checked again in each round because
    // a command may have closed it.
    m_input += m_control->readAll();
    for (;;) {
        const qsizetype end = m_input.indexOf('\n');
        if (end < 0 || !isOpen())
            break;
        QByteArray line = m_input.left(end);
        m_input.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        handleLine(line);
    }
}

void FakeFtpSession::handleLine(const QByteArray &line)
{
    // Recorded before the Telnet bytes are stripped, so tests see the line as the client sent it,
    // without its line end.
    m_server->m_commands << QString::fromUtf8(line);
    m_server->m_rawCommands << line;
    // Telnet IP and Synch (IAC IP IAC DM) may come before ABOR.
    QByteArray cmd = line;
    while (cmd.size() >= 2 && uchar(cmd.at(0)) == 0xFF)
        cmd.remove(0, 2);
    // Only the first space separates: "retr a b.txt" gives the verb RETR and the argument "a
    // b.txt".
    const qsizetype space = cmd.indexOf(' ');
    const QString verb = QString::fromUtf8(space < 0 ? cmd : cmd.left(space)).toUpper();
    const QString arg = space < 0 ? QString() : QString::fromUtf8(cmd.mid(space + 1));
    dispatch(verb, arg);
}

// Order: close without reply, one-shot reply, custom handler, canned reply,
// built-in answer, default reply.
void FakeFtpSession::dispatch(const QString &verb, const QString &arg)
{
    FakeFtpServer &srv = *m_server;
    const auto closing = srv.m_closeAfter.constFind(verb);
    const bool closeAfter = closing != srv.m_closeAfter.constEnd();
    if (closeAfter && !closing.value()) {
        closeNow();
        return;
    }
    // A list whose replies are used up stays in the map, hence the test for empty; the verb then
    // falls through to its lasting answer.
    auto once = srv.m_onceReplies.find(verb);
    if (once != srv.m_onceReplies.end() && !once->isEmpty()) {
        reply(once->takeFirst());
    } else if (srv.m_handlers.contains(verb)) {
        // A copy, so that a handler can replace itself through setHandler while it is running.
        const FakeFtpServer::Handler handler = srv.m_handlers.value(verb);
        handler(*this, arg);
    } else if (srv.m_replies.contains(verb)) {
        reply(srv.m_replies.value(verb));
    } else if (!builtin(verb, arg)) {
        reply(srv.m_defaultReply);
    }
    if (closeAfter)
        close();
}

// Returns false just for a verb it does not know, which makes dispatch send the default reply. A
// command answered with an error still counts as handled.
bool FakeFtpSession::builtin(const QString &verb, const QString &arg)
{
    FakeFtpServer &srv = *m_server;
    if (CannedReplies().contains(verb)) {
        reply(CannedReplies().value(verb));
    } else if (verb == QLatin1String("TYPE")) {
        reply("200 Type set to " + arg.toUtf8() + "\r\n");
    } else if (verb == QLatin1String("SIZE")) {
        if (srv.m_files.contains(arg))
            reply("213 " + QByteArray::number(srv.m_files.value(arg).size()) + "\r\n");
        else
            reply("550 Could not get file size\r\n");
    } else if (verb == QLatin1String("REST")) {
        bool ok = false;
        const qint64 offset = arg.trimmed().toLongLong(&ok);
        if (!ok || offset < 0) {
            reply("501 REST needs a number\r\n");
            return true;
        }
        m_restAt = offset;
        reply("350 Restart position accepted\r\n");
    } else if (verb == QLatin1String("QUIT")) {
        reply("221 Goodbye\r\n");
        close();
    } else if (verb == QLatin1String("PASV")) {
        // The listener is opened before the reply is queued, so the announced port already accepts
        // connections when the client learns of it.
        reply(Fill(srv.m_pasvReply, openPassive()));
    } else if (verb == QLatin1String("EPSV")) {
        reply(Fill(srv.m_epsvReply, openPassive()));
    } else if (verb == QLatin1String("PORT") || verb == QLatin1String("EPRT")) {
        cmdPort(arg, verb == QLatin1String("EPRT"));
    } else if (verb == QLatin1String("RETR") || verb == QLatin1String("LIST") ||
               verb == QLatin1String("NLST")) {
        cmdTransfer(verb, arg);
    } else if (verb == QLatin1String("ABOR")) {
        cmdAbort();
    } else {
        return false;
    }
    return true;
}

void FakeFtpSession::cmdPort(const QString &arg, bool extended)
{
    QHostAddress host;
    quint16 port = 0;
    // Only loopback: the fake never connects anywhere else.
    if (!ParseHostPort(arg, extended, &host, &port) || !host.isLoopback()) {
        reply(extended ? "500 Illegal EPRT command\r\n" : "500 Illegal PORT command\r\n");
        return;
    }
    // Drops the earlier passive listener or data socket, so the latest of PORT and PASV decides
    // how the next transfer connects. A refused command returns above and leaves the earlier
    // arrangement in place.
    closeData();
    m_activeHost = host;
    m_activePort = port;
    reply(extended ? "200 EPRT command successful\r\n" : "200 PORT command successful\r\n");
}

void FakeFtpSession::cmdTransfer(const QString &verb, const QString &arg)
{
    FakeFtpServer &srv = *m_server;
    QByteArray content;
    if (verb == QLatin1String("RETR")) {
        if (!srv.m_files.contains(arg)) {
            reply("550 Failed to open file\r\n");
            return;
        }
        // After REST 4 a file of 10 bytes sends its last 6; a position past the end sends nothing.
        content = srv.m_files.value(arg).mid(m_restAt);
    } else if (srv.m_listingSet) {
        content = srv.m_listing;
    } else {
        QStringList names = srv.m_files.keys();
        // Sorted so that the listing has a fixed order, whatever order the keys come in.
        names.sort();
        for (const QString &name : names) {
            if (verb == QLatin1String("LIST"))
                content += "-rw-r--r--    1 ftp      ftp      " +
                           QByteArray::number(srv.m_files.value(name).size()) + " Jan 01  2024 " +
                           name.toUtf8() + "\r\n";
            else
                content += name.toUtf8() + "\r\n";
        }
    }
    // A restart position holds for the next transfer only.
    m_restAt = 0;
    if (!m_dataListener && !m_data && m_activePort == 0) {
        reply("425 Use PORT or PASV first\r\n");
        return;
    }
    serve(content, srv.m_transfer);
}

// The abort reply is the one answer the client gets for the broken transfer: closeData cuts the
// socket's signals first, so no failure reply is added.
void FakeFtpSession::cmdAbort()
{
    if (!m_transfer.running) {
        reply("225 No transfer to abort\r\n");
        return;
    }
    const QByteArray answer = m_transfer.how.abortReply;
    closeData();
    reply(answer);
}

quint16 FakeFtpSession::openPassive()
{
    closeData();
    // Marks the next transfer as passive, since startData connects out itself when a port is set
    // here.
    m_activePort = 0;
    m_dataListener = new QTcpServer(this);
    const QHostAddress local =
        m_control ? m_control->localAddress() : QHostAddress(QHostAddress::LocalHost);
    if (!m_dataListener->listen(local, 0))
        qWarning("fake FTP server: cannot listen for a data connection");
    connect(m_dataListener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_dataListener->nextPendingConnection()) {
            ++m_server->m_dataConnections;
            // One data connection per listener is used. Later ones are aborted, though they have
            // been counted.
            if (m_data) {
                s->abort();
                s->deleteLater();
            } else {
                takeDataConnection(s);
            }
        }
    });
    return m_dataListener->serverPort();
}

void FakeFtpSession::serve(const QByteArray &content, const FakeTransfer &how)
{
    // A stall or chunk pause of an earlier transfer must not wake up in this one.
    m_dataTimer.stop();
    m_transfer = Transfer{};
    m_transfer.running = true;
    m_transfer.content = content;
    m_transfer.how = how;
    reply(how.firstReply);
    // A first reply outside the 1xx range refuses the transfer: no data is sent, and the data
    // connection goes once the reply is out.
    if (!how.firstReply.startsWith('1')) {
        then([this] { closeData(); });
        return;
    }
    if (!how.secondReply.isEmpty())
        reply(how.secondReply);
    then([this] { startData(); });
}

void FakeFtpSession::startData()
{
    // The transfer may have been aborted while this step waited in the queue.
    if (!m_transfer.running)
        return;
    // Lets a client that connects from now on be served at once. One that connected earlier was
    // merely kept, so no data overtakes the first reply.
    m_transfer.started = true;
    if (m_data) {
        if (m_data->state() == QAbstractSocket::ConnectedState)
            sendData();
        return;
    }
    if (m_activePort == 0)
        return; // passive: the transfer starts when the client connects
    auto *s = new QTcpSocket(this);
    ++m_server->m_dataConnections;
    // Set before the connection is made, so that the two handlers can tell whether their socket is
    // still the current one. Errors after connecting are left to dataDisconnected.
    m_data = s;
    connect(s, &QAbstractSocket::connected, this, [this, s] {
        if (s == m_data)
            takeDataConnection(s);
    });
    connect(s, &QAbstractSocket::errorOccurred, this, [this, s] {
        if (s != m_data || s->state() == QAbstractSocket::ConnectedState)
            return;
        m_data = nullptr;
        s->deleteLater();
        if (m_transfer.running) {
            m_transfer.running = false;
            reply("425 Failed to establish connection\r\n");
        }
    });
    s->connectToHost(m_activeHost, m_activePort);
}

void FakeFtpSession::takeDataConnection(QTcpSocket *socket)
{
    m_data = socket;
    // A socket accepted by a listener is that listener's child; as the session's child it no
    // longer depends on the listener's life.
    socket->setParent(this);
    connect(socket, &QAbstractSocket::disconnected, this,
            [this, socket] { dataDisconnected(socket); });
    if (m_transfer.running && m_transfer.started)
        sendData();
}

void FakeFtpSession::sendData()
{
    Transfer &t = m_transfer;
    if (!t.running || !m_data || m_data->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 total = t.content.size();
    for (;;) {
        if (t.how.failAfter >= 0 && t.pos >= t.how.failAfter) {
            failData();
            return;
        }
        if (t.how.resetControlAfter >= 0 && t.pos >= t.how.resetControlAfter && isOpen())
            resetNow();
        if (t.pos >= total)
            break;
        if (t.how.stallAfter >= 0 && t.pos >= t.how.stallAfter && !t.stalled) {
            t.stalled = true;
            m_dataTimer.start(t.how.stallMs);
            return;
        }
        qint64 n = total - t.pos;
        if (t.how.chunkSize > 0)
            n = std::min<qint64>(n, t.how.chunkSize);
        if (t.how.failAfter >= 0)
            n = std::min(n, t.how.failAfter - t.pos);
        if (t.how.resetControlAfter > t.pos)
            n = std::min(n, t.how.resetControlAfter - t.pos);
        if (t.how.stallAfter >= 0 && !t.stalled)
            n = std::min(n, t.how.stallAfter - t.pos);
        m_data->write(t.content.constData() + t.pos, n);
        t.pos += n;
        m_server->m_dataBytesSent += n;
        // A flush that finds the connection gone ends the transfer inside it
        // (dataDisconnected).
        m_data->flush();
        if (!m_data || !t.running)
            return;
        if (t.how.chunkPauseMs > 0 && t.pos < total) {
            m_dataTimer.start(t.how.chunkPauseMs);
            return;
        }
    }
    finishData();
}

void FakeFtpSession::finishData()
{
    Transfer &t = m_transfer;
    if (t.how.doneBeforeClose) {
        // Ended before the socket closes, so that dataDisconnected stays silent and the done reply
        // is not sent twice.
        t.running = false;
        reply(t.how.doneReply);
        if (!t.how.afterDone.isEmpty())
            write(t.how.afterDone);
        if (t.how.closeDelayMs > 0)
            pause(t.how.closeDelayMs);
        then([this] {
            if (m_data)
                m_data->disconnectFromHost();
        });
        if (t.how.closeControlAfterDone)
            close();
        return;
    }
    // The done reply follows once the close has gone out (dataDisconnected).
    t.closing = true;
    // With nothing left to write, the disconnected signal can come from inside this call, so the
    // closing mark has to be set by then.
    m_data->disconnectFromHost();
}

// The client sees its data end with an ordinary close after too few bytes; the failure shows in
// the reply on the control connection.
void FakeFtpSession::failData()
{
    m_transfer.closing = true;
    m_transfer.failing = true;
    m_data->disconnectFromHost();
}

void FakeFtpSession::dataDisconnected(QTcpSocket *socket)
{
    if (socket != m_data)
        return;
    m_data = nullptr;
    socket->deleteLater();
    Transfer &t = m_transfer;
    // The outcome has been reported already, as when the done reply went out before the close.
    if (!t.running)
        return;
    t.running = false;
    m_dataTimer.stop();
    // Closed by the fake: done or failed as planned; closed by the client: failed.
    if (!t.closing || t.failing) {
        reply(t.how.failReply);
        return;
    }
    reply(t.how.doneReply);
    if (!t.how.afterDone.isEmpty())
        write(t.how.afterDone);
    if (t.how.closeControlAfterDone)
        close();
}

void FakeFtpSession::closeData()
{
    m_dataTimer.stop();
    // Also turns a start that is still queued into a no-op. No reply is sent here; that is up to
    // the caller.
    m_transfer.running = false;
    dropDataSocket();
    if (m_dataListener) {
        m_dataListener->close();
        m_dataListener->deleteLater();
        m_dataListener = nullptr;
    }
}

void FakeFtpSession::dropDataSocket()
{
    if (!m_data)
        return;
    QTcpSocket *s = m_data;
    // Forgotten and disconnected before the abort, which would otherwise signal dataDisconnected
    // and could send a failure reply. Deletion is deferred because the call may come from one of
    // the socket's own signals.
    m_data = nullptr;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

//---------------------------------------------------------------------------
// FakeFtpServer

FakeFtpServer::FakeFtpServer(const QHostAddress &address, QObject *parent) : QObject(parent)
{
    // Port 0 lets the system choose a free one, which port() then reports. After a failed listen,
    // port() gives 0.
    if (!m_listener.listen(address, 0))
        qWarning("fake FTP server: cannot listen on %s", qPrintable(address.toString()));
    connect(&m_listener, &QTcpServer::newConnection, this, &FakeFtpServer::acceptControl);
}

FakeFtpServer::~FakeFtpServer() = default;

quint16 FakeFtpServer::port() const
{
    return m_listener.serverPort();
}

// Holds until it is replaced, and ranks behind one-shot replies and handlers. Empty bytes leave
// the verb without an answer, because reply() sends nothing for them and the default is not tried.
void FakeFtpServer::setReply(const QString &verb, const QByteArray &bytes)
{
    m_replies.insert(verb.toUpper(), bytes);
}

// Several replies for one verb are used up in the order they were added.
void FakeFtpServer::setReplyOnce(const QString &verb, const QByteArray &bytes)
{
    m_onceReplies[verb.toUpper()].append(bytes);
}

void FakeFtpServer::setHandler(const QString &verb, Handler handler)
{
    m_handlers.insert(verb.toUpper(), std::move(handler));
}

// A size of 0 or less sends answers in one piece.
void FakeFtpServer::setChunking(int bytes, int pauseMs)
{
    m_chunkBytes = bytes;
    m_chunkPauseMs = pauseMs;
}

// With reply false the connection is aborted in place of an answer; with true it closes behind the
// answer in the queue.
void FakeFtpServer::closeAfter(const QString &verb, bool reply)
{
    m_closeAfter.insert(verb.toUpper(), reply);
}

void FakeFtpServer::sendUnsolicited(const QByteArray &bytes)
{
    if (m_session)
        m_session->write(bytes);
}

void FakeFtpServer::dropClient()
{
    if (m_session)
        m_session->closeNow();
}

bool FakeFtpServer::clientConnected() const
{
    return m_session && m_session->isOpen();
}

void FakeFtpServer::acceptControl()
{
    while (QTcpSocket *s = m_listener.nextPendingConnection()) {
        ++m_connections;
        // The old session goes before the new one is made, so a newly connected client displaces
        // the current one. Settings, recorded commands and counters live in the server and carry
        // over.
        m_session.reset();
        m_session = std::make_unique<FakeFtpSession>(this, s);
        // The greeting counts as an answer, so joining, delay and chunking apply to it too.
        m_session->reply(m_greeting);
    }
}
