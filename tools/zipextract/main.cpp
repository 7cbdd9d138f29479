// zipextract ARCHIVE MEMBER [DIRECTORY]
// Extracts one member with the updater's ZIP reader, creating the directories
// its name holds. Exits 0 on success; 1 with the reader's message, after the archive and the
// member it was reading; 64 for a usage error.

#include "version/Version.h"
#include "zip/ZipError.h"
#include "zip/ZipFile.h"

#include "ToolConsole.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zipextract"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));
    ToolConsole::Setup();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Extracts one member of a ZIP archive with the updater's reader."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("ARCHIVE"), QStringLiteral("The ZIP archive."));
    parser.addPositionalArgument(QStringLiteral("MEMBER"),
                                 QStringLiteral("The member to extract."));
    parser.addPositionalArgument(
        QStringLiteral("DIRECTORY"),
        QStringLiteral("Where to put it (default: the current directory)."),
        QStringLiteral("[DIRECTORY]"));
    if (const std::optional<int> status = ToolConsole::ParseOrExit(
            parser, QCoreApplication::arguments(),
            QStringLiteral("Exit status: 0 extracted, 1 not, 64 usage error "
                           "(a bad option, a missing argument).")))
        return *status;
    const QStringList args = parser.positionalArguments();
    if (args.size() < 2 || args.size() > 3)
        return ToolConsole::UsageError(QStringLiteral("expected ARCHIVE MEMBER [DIRECTORY]"));
    const QString &archive = args.at(0);
    const QString &member = args.at(1);
    const QString directory = args.size() == 3 ? args.at(2) : QString();
    try {
        TZipFile zip;
        zip.Open(archive, zmRead);
        zip.Extract(member, directory, true);
    } catch (const EZipException &error) {
        // The reader's words say what is wrong, not where.
        ToolConsole::WriteLine(stderr, QStringLiteral("zipextract: %1: %2: %3")
                                           .arg(archive, member, QString::fromUtf8(error.what())));
        return 1;
    }
    return 0;
}
