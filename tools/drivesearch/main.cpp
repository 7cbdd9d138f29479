// drivesearch [--readers N] DIR [NAME]: the updater's drive search without its window.
// Prints every copy of NAME (default PayrollSys.zip) under DIR, one path a line, in the
// order the window lists them; the "Excluding" lines go to standard error (none for an
// exclusion the environment does not name). It shows and pumps messages for each directory
// as the window does, so it measures the same walk.
// --readers sets the threads that read directories ahead of the walk (0: none, the walk
// reads each directory itself; default: as the window).
// Exit status 0 after the search, 64 for a usage error.

#include "update/DriveSearch.h"
#include "version/Version.h"

#include "ToolConsole.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("drivesearch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));
    ToolConsole::Setup();

    TDriveSearch search;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The updater's drive search without its window: prints every copy of "
                       "NAME under DIR, one path a line."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption readers(
        QStringLiteral("readers"),
        QStringLiteral("Threads that read directories ahead of the walk (0: none; default: "
                       "%1, as the window).")
            .arg(search.Readers),
        QStringLiteral("N"), QString::number(search.Readers));
    parser.addOption(readers);
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Where to search."));
    parser.addPositionalArgument(QStringLiteral("NAME"),
                                 QStringLiteral("The file name to find (default: PayrollSys.zip)."),
                                 QStringLiteral("[NAME]"));
    if (const std::optional<int> status = ToolConsole::ParseOrExit(
            parser, QCoreApplication::arguments(),
            QStringLiteral("Exit status: 0 after the search, 64 usage error "
                           "(a bad option, a bad value, a missing argument).")))
        return *status;
    bool number = false;
    search.Readers = parser.value(readers).toInt(&number);
    if (!number || search.Readers < 0)
        return ToolConsole::UsageError(QStringLiteral("--readers needs a number of threads"));
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty() || args.size() > 2)
        return ToolConsole::UsageError(QStringLiteral("expected DIR [NAME]"));

    QString shown; // stands for the window's directory label
    search.OnLog = [](const QString &line) {
        if (line != QLatin1String("Excluding "))
            ToolConsole::WriteLine(stderr, line);
    };
    search.OnShow = [&shown](const QString &text) {
        shown = text;
        QCoreApplication::processEvents();
    };
    search.OnFound = [](const QString &path) { ToolConsole::WriteLine(stdout, path); };
    search.Run(args.at(0), args.size() > 1 ? args.at(1) : QStringLiteral("PayrollSys.zip"));
    return 0;
}
