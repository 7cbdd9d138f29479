// ftpget: downloads one file the way the updater's download step does
// (login, CWD, TYPE I, SIZE, passive RETR) and prints the lines the updater's
// activity log would show. Exit code 0 on success, 1 with the error otherwise.

#include "app/PackageDownload.h"
#include "app/Platform.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "version/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

// One stream for all log output, made on the first call, so lines from the download and from the
// client keep their order.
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

// Returns the exit code, so that main can leave with "return Fail(...)". The message is filtered
// like the log lines, because a failed download's reason may quote the server.
int Fail(const QString &message)
{
    // Puts the log lines out before the error, which goes to another stream.
    out().flush();
    QTextStream(stderr) << "ftpget: " << TerminalSafeText(message) << Qt::endl;
    return 1;
}

} // namespace

// Turns the command line into the fields of a TPackageDownload, then runs it once on a client. Bad
// arguments return before the client is made, so they cause no network traffic.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ftpget"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Downloads one file by FTP like the updater."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The default is the service name "ftp", not a number; the choice of port below compares with
    // the same word.
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Control port."),
                                        QStringLiteral("P"), QStringLiteral("ftp"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("User name."),
                                        QStringLiteral("U"), QStringLiteral("anonymous"));
    // Has no default value here, as the account name is looked up only when the option is absent.
    const QCommandLineOption passOption(QStringLiteral("pass"),
                                        QStringLiteral("Password (default: the account name)."),
                                        QStringLiteral("W"));
    const QCommandLineOption activeOption(QStringLiteral("active"),
                                          QStringLiteral("Active data connection (PORT)."));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds without progress (0 = none)."),
                                           QStringLiteral("S"), QStringLiteral("15"));
    const QCommandLineOption tlsOption(
        QStringLiteral("tls"),
        QStringLiteral("Explicit TLS (AUTH TLS, PROT P); the server's certificate is checked."));
    const QCommandLineOption caOption(
        QStringLiteral("cacert"),
        QStringLiteral("PEM file of the certificate authorities to trust for --tls "
                       "(default: the system's)."),
        QStringLiteral("FILE"));
    const QCommandLineOption continueOption(
        QStringLiteral("continue"),
        QStringLiteral("Keep an interrupted download as LOCALPATH.partial and continue it the "
                       "next time (REST), while the server's size and time of the file are "
                       "unchanged."));
    // With both defaults the transfer must bring 1024 bytes within 15 seconds, about 68 bytes a
    // second.
    const QCommandLineOption minRateOption(
        QStringLiteral("min-rate"),
        QStringLiteral("Bytes the transfer must bring within every --timeout seconds (0: no "
                       "such limit)."),
        QStringLiteral("BYTES"), QStringLiteral("1024"));
    parser.addOptions({portOption, userOption, passOption, activeOption, timeoutOption, tlsOption,
                       caOption, continueOption, minRateOption});
    parser.addPositionalArgument(QStringLiteral("HOST"),
                                 QStringLiteral("Server name or address (ftpes://HOST for TLS)."));
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Remote directory."));
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Remote file name."));
    parser.addPositionalArgument(QStringLiteral("LOCALPATH"), QStringLiteral("Where to save it."));
    // Ends the program itself for --help, --version and options it does not know, so the code
    // below sees only a command line that parsed.
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 4)
        return Fail(QStringLiteral("expected HOST DIR FILE LOCALPATH (see --help)"));
    // toInt gives 0 for text that is no number, and 0 means no timeout: without this flag,
    // "--timeout abc" would silently switch the limit off.
    bool timeoutOk = false;
    const int timeout = parser.value(timeoutOption).toInt(&timeoutOk);
    if (!timeoutOk)
        return Fail(QStringLiteral("--timeout needs a number of seconds"));

    QString password = parser.value(passOption);
    // Asks whether the option was given, not whether its value is empty, so an explicitly empty
    // password is kept.
    if (!parser.isSet(passOption))
        password = Platform::AccountName();

    // The host may carry its port ("host:2121", "[::1]:2121"); --port is used otherwise.
    const Platform::HostAndPort target = Platform::SplitHostAndPort(args.at(0));
    TPackageDownload download;
    download.Host = target.host;
    // A --port on the command line wins over the port in HOST: "host:2121" alone gives 2121, and
    // with --port 2200 it gives 2200. If neither names one, the option's default "ftp" is used.
    download.Port = target.port == QLatin1String("ftp") || parser.isSet(portOption)
                        ? parser.value(portOption)
                        : target.port;
    download.UserName = parser.value(userOption);
    download.PassWord = password;
    download.Directory = args.at(1);
    download.FileName = args.at(2);
    download.LocalPath = args.at(3);
    download.Passive = !parser.isSet(activeOption);
    download.Tls = target.tls || parser.isSet(tlsOption);
    download.CaFile = parser.value(caOption);
    // A fault found while splitting HOST is not reported here but handed to the download.
    download.SetupError = target.error;
    if (parser.isSet(caOption) && !download.Tls)
        return Fail(QStringLiteral("--cacert needs --tls"));
    download.QuitWhenDone = true;
    download.Resume = parser.isSet(continueOption);
    bool minRateOk = false;
    // As with the timeout, the flag tells a real 0 (no limit) from text that is no number.
    // Negative values are refused too.
    download.MinTransferBytes = parser.value(minRateOption).toLongLong(&minRateOk);
    if (!minRateOk || download.MinTransferBytes < 0)
        return Fail(QStringLiteral("--min-rate needs a number of bytes"));
    download.OnLog = Print;
    // The retrieval makes LOCALPATH (any older file went first): a download that does not
    // count leaves nothing there, not even an empty file.
    bool retrieving = false;
    // Set through a reference to the local variable, which outlives Run below.
    download.OnTransferStart = [&retrieving](qint64) { retrieving = true; };

    TFtpClient client;
    client.SetTimeout(timeout);
    client.SetOptions({ftpAcceptLF});
    // Bound before Run, so that the client's lines are printed from the start of the session.
    BindFtpLogLines(client, Print);
    const TPackageDownload::TResult result = download.Run(client);
    if (!result.Counted) {
        // If the download failed before the retrieval began, for instance at login, a file already
        // at LOCALPATH is left alone. Only LOCALPATH is removed here; the .partial file of
        // --continue is not touched.
        if (retrieving)
            QFile::remove(download.LocalPath);
        return Fail(result.Reason);
    }
    return 0;
}
