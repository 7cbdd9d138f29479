// zipextract ARCHIVE MEMBER [DIRECTORY]
// Extracts one member with the updater's ZIP reader, creating the directories
// its name holds. Exits 0 on success; otherwise prints the reader's message.

#include "zip/ZipError.h"
#include "zip/ZipFile.h"

#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: zipextract ARCHIVE MEMBER [DIRECTORY]\n");
        return 2;
    }
    const QString archive = QString::fromLocal8Bit(argv[1]);
    const QString member = QString::fromLocal8Bit(argv[2]);
    const QString directory = argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString();
    try {
        TZipFile zip;
        zip.Open(archive, zmRead);
        zip.Extract(member, directory, true);
    } catch (const EZipException &error) {
        std::fprintf(stderr, "zipextract: %s\n", error.what());
        return 1;
    }
    return 0;
}
