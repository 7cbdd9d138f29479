// replace-driver: runs the replace (or the restore) of the update on the copies named,
// without download or search, and prints the lines the log shows. For benchmarks and for
// tests that stop the process at each file-system call of a replace.
//   replace-driver replace SOURCE COPY...   each COPY replaced by SOURCE, after a backup
//   replace-driver restore COPY...          each COPY's earlier version put back
// Exit status 0 when every copy was replaced (or up to date) or restored, 2 otherwise,
// 64 on a usage error.

#include "update/ReplaceCopy.h"
#include "update/RestoreCopy.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

namespace {

void Print(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const bool replace = !args.isEmpty() && args.front() == QLatin1String("replace");
    const bool restore = !args.isEmpty() && args.front() == QLatin1String("restore");
    if ((!replace && !restore) || args.size() < (replace ? 3 : 2)) {
        std::fprintf(stderr, "usage: replace-driver replace SOURCE COPY... | restore COPY...\n");
        return 64;
    }
    bool allDone = true;
    if (replace) {
        TReplaceCopy copy;
        copy.OnLog = Print;
        const QString source = args.at(1);
        for (const QString &path : args.mid(2)) {
            const TReplaceCopy::TOutcome outcome =
                copy.Run(path, source, QDateTime::currentDateTime()).Outcome;
            allDone = allDone && (outcome == TReplaceCopy::TOutcome::Replaced ||
                                  outcome == TReplaceCopy::TOutcome::UpToDate);
        }
    } else {
        TRestoreCopy copy;
        copy.OnLog = Print;
        for (const QString &path : args.mid(1))
            allDone = copy.Run(path, QDateTime::currentDateTime()).Outcome ==
                          TRestoreCopy::TOutcome::Restored &&
                      allDone;
    }
    return allDone ? 0 : 2;
}
