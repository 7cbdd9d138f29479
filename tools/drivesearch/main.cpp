// drivesearch [--readers N] DIR [NAME]: the updater's drive search without its window.
// Prints every copy of NAME (default PayrollSys.zip) under DIR, one path a line, in the
// order the window lists them; the "Excluding" lines go to standard error. It shows and
// pumps messages for each directory as the window does, so it measures the same walk.
// --readers sets the threads that read directories ahead of the walk (0: none, the walk
// reads each directory itself; default: as the window).

#include "update/DriveSearch.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    TDriveSearch search;
    if (args.size() > 2 && args.at(1) == QLatin1String("--readers")) {
        bool number = false;
        search.Readers = args.at(2).toInt(&number);
        if (!number || search.Readers < 0)
            args.clear();
        else
            args.remove(1, 2);
    }
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: drivesearch [--readers N] DIR [NAME]\n");
        return 2;
    }
    QString shown; // stands for the window's directory label
    search.OnLog = [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
    search.OnShow = [&shown](const QString &text) {
        shown = text;
        QCoreApplication::processEvents();
    };
    search.OnFound = [](const QString &path) {
        std::fputs(path.toLocal8Bit().constData(), stdout);
        std::fputc('\n', stdout);
    };
    search.Run(args.at(1), args.size() > 2 ? args.at(2) : QStringLiteral("PayrollSys.zip"));
    return 0;
}
