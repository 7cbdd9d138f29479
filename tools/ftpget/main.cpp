// ftpget: downloads one file the way the updater's download step does
// (login, CWD, TYPE I, SIZE, passive RETR) and prints the lines the updater's
// activity log would show. Exit code 0 on success, 1 with the error otherwise.

#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Every line may carry the server's text: nothing in it may drive the terminal.
void Print(const QString &line)
{
    out() << TerminalSafeText(line) << Qt::endl;
}

int Fail(const QString &message)
{
    out().flush();
    QTextStream(stderr) << "ftpget: " << TerminalSafeText(message) << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ftpget"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Downloads one file by FTP like the updater."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Control port."),
                                        QStringLiteral("P"), QStringLiteral("ftp"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("User name."),
                                        QStringLiteral("U"), QStringLiteral("anonymous"));
    const QCommandLineOption passOption(QStringLiteral("pass"),
                                        QStringLiteral("Password (default: the account name)."),
                                        QStringLiteral("W"));
    const QCommandLineOption activeOption(QStringLiteral("active"),
                                          QStringLiteral("Active data connection (PORT)."));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds without progress (0 = none)."),
                                           QStringLiteral("S"), QStringLiteral("15"));
    parser.addOptions({portOption, userOption, passOption, activeOption, timeoutOption});
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("Server name or address."));
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Remote directory."));
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Remote file name."));
    parser.addPositionalArgument(QStringLiteral("LOCALPATH"), QStringLiteral("Where to save it."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 4)
        return Fail(QStringLiteral("expected HOST DIR FILE LOCALPATH (see --help)"));
    bool timeoutOk = false;
    const int timeout = parser.value(timeoutOption).toInt(&timeoutOk);
    if (!timeoutOk)
        return Fail(QStringLiteral("--timeout needs a number of seconds"));

    QString password = parser.value(passOption);
    if (!parser.isSet(passOption)) {
        password = qEnvironmentVariable("USER");
        if (password.isEmpty())
            password = qEnvironmentVariable("LOGNAME");
    }

    TFtpClient client;
    QString lastError;
    client.SetTimeout(timeout);
    client.SetOptions({ftpAcceptLF});
    client.OnCommand = [](TCustomFtpCli *, QString &cmd) {
        Print(QStringLiteral("Command ") + MaskedCommand(cmd));
    };
    client.OnDisplay = [](TCustomFtpCli *, QString &msg) { Print(QStringLiteral("FTP ") + msg); };
    client.OnError = [&lastError](TCustomFtpCli *, QString &msg) {
        lastError = msg;
        Print(QStringLiteral("FTP Error ") + msg);
    };
    client.OnSessionConnected = [](TCustomFtpCli *, uint16_t errCode) {
        Print(QStringLiteral("FTP connect ") + QString::number(errCode));
    };

    const QString host = args.at(0);
    const QString localPath = args.at(3);
    client.SetHostName(host);
    client.SetPort(parser.value(portOption));
    client.SetUserName(parser.value(userOption));
    client.SetPassWord(password);
    client.SetPassive(!parser.isSet(activeOption));

    const auto failure = [&client, &lastError]() {
        QString text = client.ErrorMessage();
        if (text.isEmpty())
            text = client.LastResponse();
        if (text.isEmpty())
            text = lastError;
        return Fail(text.isEmpty() ? QStringLiteral("request failed") : text);
    };

    Print(QStringLiteral("Connecting to ") + host);
    if (!client.Connect())
        return failure();
    Print(QStringLiteral("Connected ") + client.HostName());
    // As in the updater, a refused CWD is not fatal: the RETR then tells.
    // A step that lost the session (a time-out, a close) ends the run with its own reason.
    client.SetHostDirName(args.at(1));
    if (!client.Cwd() && !client.Connected())
        return failure();
    client.SetBinary(true);
    if (!client.TypeSet() && !client.Connected())
        return failure();
    client.SetHostFileName(args.at(2));
    client.SetLocalFileName(localPath);
    // "213 0" is a size too: only a refused SIZE leaves it unknown.
    qint64 size = -1;
    if (client.Size())
        size = client.SizeResult();
    else if (!client.Connected())
        return failure();
    client.SetExpectedSize(size);
    if (!client.Get())
        return failure();
    const qint64 received = client.ByteCount();
    if (size >= 0 && received != size)
        return Fail(
            QStringLiteral("download incomplete: %1 of %2 bytes received").arg(received).arg(size));
    const QFileInfo saved(localPath);
    if (!saved.exists() || saved.size() != received)
        return Fail(QStringLiteral("download incomplete: %1 holds %2 of the %3 bytes received")
                        .arg(localPath)
                        .arg(saved.exists() ? saved.size() : 0)
                        .arg(received));
    Print(localPath + QStringLiteral(" downloaded"));
    client.Quit();
    return 0;
}
