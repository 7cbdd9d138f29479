// scripted_ftp_server SCENARIO [OPTION...]
//
// The fake FTP server in a process of its own, for tests of races between the
// client's control connection, its data connection and its event loop: an
// in-process fake shares the client's loop and would hold still while the
// client runs a nested loop or blocks. It listens on 127.0.0.1 and a port of
// the system's choice, writes that port as the first line of its output and
// serves "zpayroll.exe" as the scenario says, until its input ends (the test
// closed it or went away) or five minutes have passed. An input line "report"
// is answered with one line:
//   report<TAB>data bytes sent<TAB>connections<TAB>data connections<TAB>command<TAB>...
//
// Scenarios:
//   complete            226 after the data connection's close
//   done-before-close   226 as soon as all data is queued; the data connection closes 300 ms later
//   done-then-close     226 after the data close, then the control connection closes
//   done-then-nul       226 after the data close, then a zero byte on the control connection
//   stray-150           226 before the data close, then a stray "150" line; data close 300 ms later
//   size-zero           SIZE answers "213 0"
//   size-short          SIZE announces a third of the file; the data stalls 256 KiB past that
//   size-long           SIZE announces 100000 bytes more than the file holds
//   close-at-VERB       VERB is not answered: the control connection is closed
//   reset-at-VERB       VERB is not answered: the control connection is reset
//   421-at-VERB         VERB is answered "421 ..." and the control connection closed
//   close-after-VERB    VERB is answered as usual; 100 ms later the control connection
//   reset-after-VERB    is closed, reset, or gets "421 ..." and is closed
//   421-after-VERB      (VERB: PASS, CWD, TYPE or SIZE)
//   silent-VERB         VERB is never answered
//   pasv-bare           PASV is answered without parentheses ("227 ... 127,0,0,1,p1,p2")
//   epsv-only           PASV is refused (502); EPSV serves
//   426-after-close     after --fail-at bytes the data connection is closed and 426 follows
//   reset-in-transfer   after --reset-at bytes the control connection is reset; the data
//                       connection goes on to the end of the file (or to --fail-at bytes
//                       when that is given)
//
// Options:
//   --size N            serve N bytes of ScriptedPayload (default 3 MiB)
//   --file PATH         serve the content of PATH instead
//   --chunk N           data bytes per write (default: all at once)
//   --pause MS          pause after each data write
//   --stall-at N        after N data bytes send nothing for --stall-ms MS, then go on
//   --stall-ms MS
//   --connect-delay MS  in active mode, connect to the client MS after RETR
//   --pending-data      PASV names a port whose connections are never completed
//   --mdtm TIME         MDTM answers "213 TIME" (default 20250101120000; "none": 502)
//   --rest-refused      REST is answered "502" (else it sets the next RETR's offset)
//   --sig PATH          serve the content of PATH as "zpayroll.exe.sig" too
//   --busy N            the first N sessions get "421 ... try later" to USER and are closed
//   --fail-at N         bytes before 426-after-close fails (default 1 MiB)
//   --reset-at N        bytes before reset-in-transfer resets (default 1 MiB)

#include "FakeFtpServer.h"
#include "PlainSocket.h"
#include "ScriptedServerProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#ifdef Q_OS_WIN
#include <thread>

#include <windows.h>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>
#endif

namespace {

constexpr int kLifetimeMs = 5 * 60 * 1000;
const QString kFileName = QStringLiteral("zpayroll.exe");

struct Options
{
    QString scenario;
    QByteArray content = ScriptedPayload(3 * 1024 * 1024);
    int chunk = 0;
    int pauseMs = 0;
    qint64 stallAt = -1;
    int stallMs = 0;
    int connectDelayMs = 0;
    bool pendingData = false;
    QByteArray mdtm = "20250101120000";
    bool restRefused = false;
    QByteArray signature;
    int busy = 0;
    qint64 failAt = 1024 * 1024;
    bool failAtGiven = false;
    qint64 resetAt = 1024 * 1024;
};

bool ParseOptions(const QStringList &args, Options *options, QString *error)
{
    if (args.isEmpty()) {
        *error = QStringLiteral("usage: scripted_ftp_server SCENARIO [OPTION...]");
        return false;
    }
    options->scenario = args.first();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &name = args[i];
        if (name == QLatin1String("--pending-data")) {
            options->pendingData = true;
            continue;
        }
        if (name == QLatin1String("--rest-refused")) {
            options->restRefused = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = name + QStringLiteral(": value missing");
            return false;
        }
        const QString value = args[++i];
        bool ok = true;
        if (name == QLatin1String("--size")) {
            options->content = ScriptedPayload(value.toLongLong(&ok));
        } else if (name == QLatin1String("--file")) {
            QFile file(value);
            ok = file.open(QIODevice::ReadOnly);
            options->content = file.readAll();
        } else if (name == QLatin1String("--chunk")) {
            options->chunk = value.toInt(&ok);
        } else if (name == QLatin1String("--pause")) {
            options->pauseMs = value.toInt(&ok);
        } else if (name == QLatin1String("--stall-at")) {
            options->stallAt = value.toLongLong(&ok);
        } else if (name == QLatin1String("--stall-ms")) {
            options->stallMs = value.toInt(&ok);
        } else if (name == QLatin1String("--connect-delay")) {
            options->connectDelayMs = value.toInt(&ok);
        } else if (name == QLatin1String("--mdtm")) {
            options->mdtm = value.toLatin1();
        } else if (name == QLatin1String("--sig")) {
            QFile file(value);
            ok = file.open(QIODevice::ReadOnly);
            options->signature = file.readAll();
        } else if (name == QLatin1String("--busy")) {
            options->busy = value.toInt(&ok);
        } else if (name == QLatin1String("--fail-at")) {
            options->failAt = value.toLongLong(&ok);
            options->failAtGiven = true;
        } else if (name == QLatin1String("--reset-at")) {
            options->resetAt = value.toLongLong(&ok);

        } else {
            *error = name + QStringLiteral(": unknown option");
            return false;
        }
        if (!ok) {
            *error = name + QStringLiteral(": bad value ") + value;
            return false;
        }
    }
    return true;
}

const QByteArray k421 = "421 Service not available, closing control connection\r\n";

/// The answer a verb gets when all goes well.
QByteArray UsualReply(const QString &verb, qint64 size)
{
    if (verb == QLatin1String("PASS"))
        return "230 Login successful\r\n";
    if (verb == QLatin1String("CWD"))
        return "250 Directory successfully changed\r\n";
    if (verb == QLatin1String("TYPE"))
        return "200 Type set to I\r\n";
    if (verb == QLatin1String("SIZE"))
        return "213 " + QByteArray::number(size) + "\r\n";
    return "200 Command okay\r\n";
}

/// Ends the control connection as `how` says: "close", "reset" or "421".
void EndControl(FakeFtpSession &session, const QString &how)
{
    if (how == QLatin1String("reset")) {
        session.then([&session] { session.resetNow(); });
        return;
    }
    if (how == QLatin1String("421"))
        session.write(k421);
    session.close();
}

void ConfigureVerbScenario(FakeFtpServer &srv, const QString &how, const QString &when,
                           const QString &verb, qint64 size)
{
    if (when == QLatin1String("at") && how == QLatin1String("close")) {
        srv.closeAfter(verb, false);
    } else if (when == QLatin1String("at")) {
        srv.setHandler(
            verb, [how](FakeFtpSession &session, const QString &) { EndControl(session, how); });
    } else {
        const QByteArray usual = UsualReply(verb, size);
        srv.setHandler(verb, [how, usual](FakeFtpSession &session, const QString &) {
            session.reply(usual);
            session.pause(100);
            EndControl(session, how);
        });
    }
}

bool Configure(FakeFtpServer &srv, const Options &options)
{
    const qint64 size = options.content.size();
    FakeTransfer &t = srv.transfer();
    t.chunkSize = options.chunk;
    t.chunkPauseMs = options.pauseMs;
    t.stallAfter = options.stallAt;
    t.stallMs = options.stallMs;
    srv.addFile(kFileName, options.content);
    if (!options.signature.isNull())
        srv.addFile(kFileName + QStringLiteral(".sig"), options.signature);
    if (options.mdtm == "none")
        srv.setReply(QStringLiteral("MDTM"), "502 Command not implemented\r\n");
    else
        srv.setReply(QStringLiteral("MDTM"), "213 " + options.mdtm + "\r\n");
    if (options.restRefused)
        srv.setReply(QStringLiteral("REST"), "502 REST not implemented\r\n");
    if (options.busy > 0) {
        auto refused = std::make_shared<int>(0);
        const int busy = options.busy;
        srv.setHandler(
            QStringLiteral("USER"), [refused, busy](FakeFtpSession &session, const QString &) {
                if ((*refused)++ < busy) {
                    session.write("421 There are too many connected users, please try later.\r\n");
                    session.close();
                    return;
                }
                session.reply("331 Password required\r\n");
            });
    }

    if (options.connectDelayMs > 0) {
        const QByteArray content = options.content;
        const int delay = options.connectDelayMs;
        srv.setHandler(QStringLiteral("RETR"),
                       [&srv, content, delay](FakeFtpSession &session, const QString &) {
                           session.pause(delay);
                           session.serve(content, srv.transfer());
                       });
    }
    if (options.pendingData) {
        const quint16 port = PlainSocket::PortThatNeverAccepts();
        if (port == 0)
            return false;
        srv.setPasvReply(QStringLiteral("227 Entering Passive Mode (127,0,0,1,%1,%2)\r\n")
                             .arg(port / 256)
                             .arg(port % 256)
                             .toLatin1());
        srv.setEpsvReply(
            QStringLiteral("229 Entering Extended Passive Mode (|||%1|)\r\n").arg(port).toLatin1());
    }

    const QString &scenario = options.scenario;
    static const QRegularExpression endScenario(
        QStringLiteral("^(close|reset|421)-(at|after)-([A-Z]+)$"));
    static const QRegularExpression silentScenario(QStringLiteral("^silent-([A-Z]+)$"));
    const QRegularExpressionMatch end = endScenario.match(scenario);
    const QRegularExpressionMatch silent = silentScenario.match(scenario);
    if (end.hasMatch()) {
        ConfigureVerbScenario(srv, end.captured(1), end.captured(2), end.captured(3), size);
    } else if (silent.hasMatch()) {
        srv.setHandler(silent.captured(1), [](FakeFtpSession &, const QString &) {});
    } else if (scenario == QLatin1String("complete")) {
        // The fake's own order: data, data close, 226.
    } else if (scenario == QLatin1String("done-before-close")) {
        t.doneBeforeClose = true;
        t.closeDelayMs = 300;
    } else if (scenario == QLatin1String("done-then-close")) {
        t.closeControlAfterDone = true;
    } else if (scenario == QLatin1String("done-then-nul")) {
        t.afterDone = QByteArray(1, '\0');
    } else if (scenario == QLatin1String("stray-150")) {
        t.doneBeforeClose = true;
        t.closeDelayMs = 300;
        t.afterDone = "150 Opening BINARY mode data connection\r\n";
    } else if (scenario == QLatin1String("pasv-bare")) {
        srv.setPasvReply("227 Entering Passive Mode 127,0,0,1,{p1},{p2}\r\n");
    } else if (scenario == QLatin1String("epsv-only")) {
        srv.setReply(QStringLiteral("PASV"), "502 PASV not implemented, use EPSV\r\n");
    } else if (scenario == QLatin1String("426-after-close")) {
        t.failAfter = options.failAt;
    } else if (scenario == QLatin1String("reset-in-transfer")) {
        t.resetControlAfter = options.resetAt;
        if (options.failAtGiven)
            t.failAfter = options.failAt;
    } else if (scenario == QLatin1String("size-zero")) {
        srv.setReply(QStringLiteral("SIZE"), "213 0\r\n");
    } else if (scenario == QLatin1String("size-short")) {
        const qint64 announced = size / 3;
        srv.setReply(QStringLiteral("SIZE"), "213 " + QByteArray::number(announced) + "\r\n");
        t.stallAfter = announced + 256 * 1024;
        t.stallMs = kLifetimeMs;
    } else if (scenario == QLatin1String("size-long")) {
        srv.setReply(QStringLiteral("SIZE"), "213 " + QByteArray::number(size + 100000) + "\r\n");
    } else {
        return false;
    }
    return true;
}

void WriteLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/// Hands each piece of the standard input to `onBytes` on the main thread, and an empty
/// one at its end.
void WatchInput(QCoreApplication &app, std::function<void(const QByteArray &)> onBytes)
{
#ifdef Q_OS_WIN
    // Pipes have no readiness notification on Windows: a thread of its own waits on it.
    std::thread([&app, onBytes] {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            char buffer[256];
            DWORD got = 0;
            const bool read = ReadFile(in, buffer, sizeof buffer, &got, nullptr);
            const QByteArray bytes(buffer, read ? qsizetype(got) : 0);
            QMetaObject::invokeMethod(
                &app, [onBytes, bytes] { onBytes(bytes); }, Qt::QueuedConnection);
            if (bytes.isEmpty())
                return;
        }
    }).detach();
#else
    auto *requests = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(requests, &QSocketNotifier::activated, &app, [requests, onBytes] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0)
            requests->setEnabled(false);
        onBytes(QByteArray(buffer, got > 0 ? qsizetype(got) : 0));
    });
#endif
}

QByteArray Report(const FakeFtpServer &srv)
{
    QByteArray line = "report\t" + QByteArray::number(srv.dataBytesSent()) + '\t' +
                      QByteArray::number(srv.connectionCount()) + '\t' +
                      QByteArray::number(srv.dataConnectionCount());
    for (QByteArray command : srv.rawCommands()) {
        command.replace('\t', ' ');
        line += '\t' + command;
    }
    return line;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    QString error;
    if (!ParseOptions(app.arguments().mid(1), &options, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    FakeFtpServer srv;
    if (!srv.isListening() || !Configure(srv, options)) {
        std::fprintf(stderr, "scenario %s cannot be set up\n", qPrintable(options.scenario));
        return 2;
    }
    WriteLine(QByteArray::number(srv.port()));

    // The input carries the test's requests; its end means the test is done.
    QByteArray input;
    WatchInput(app, [&](const QByteArray &bytes) {
        if (bytes.isEmpty()) {
            app.quit();
            return;
        }
        input.append(bytes);
        for (qsizetype end; (end = input.indexOf('\n')) >= 0;) {
            const QByteArray request = input.left(end).trimmed();
            input.remove(0, end + 1);
            if (request == "report")
                WriteLine(Report(srv));
        }
    });
    QTimer::singleShot(kLifetimeMs, &app, &QCoreApplication::quit);
    return app.exec();
}
