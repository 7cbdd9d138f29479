/*
 * Walks a directory tree breadth first and reports through callbacks where a given file name turns
 * up. Run takes directories from a queue of native strings; one Walk lists each of them, supplies
 * the subdirectories to queue, and then looks the file name up in that same directory. Paths are
 * turned into QString only to be shown, logged or reported. Excluded directories and skipped files
 * are compared with just the letters a to z upper-cased, so any other letter must match exactly.
 */
#include "app/DriveSearch.h"

#include "app/DirectoryScan.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <deque>
#include <vector>

using DirectoryScan::NativeString;
using DirectoryScan::Separator;

namespace {

NativeString ToNative(const QString &text)
{
#ifdef _WIN32
    // Paths may come in Qt's form, with "/"; the walk joins and shows native ones.
    return QDir::toNativeSeparators(text).toStdWString();
#else
    return NativePath::Encode(text).toStdString();
#endif
}

QString FromNative(const NativeString &text)
{
#ifdef _WIN32
    return QString::fromStdWString(text);
#else
    return NativePath::Decode(text.data(), qsizetype(text.size()));
#endif
}

// In UTF-8 the bytes of a to z never occur inside another character, so upper-casing
// them in place matches upper-casing the text.
NativeString UpperAscii(NativeString text)
{
    for (auto &c : text)
        if (c >= 'a' && c <= 'z')
            c = NativeString::value_type(c - 'a' + 'A');
    return text;
}

} // namespace

QStringList TDriveSearch::ExcludedFromEnvironment()
{
    QStringList excluded;
    // An unset variable still adds an empty entry, which Run logs but leaves out of its
    // comparison.
    for (const char *name : {"windir", "ProgramW6432", "ProgramFiles(x86)"})
        excluded << UpperAscii(qEnvironmentVariable(name));
    return excluded;
}

QString TDriveSearch::UpperAscii(QString text)
{
    for (QChar &c : text)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    return text;
}

void TDriveSearch::Run(const QString &startDir, const QString &fileName)
{
    for (const QString &dir : Excluded)
        if (OnLog)
            OnLog(QStringLiteral("Excluding ") + dir);

    std::vector<NativeString> excluded;
    for (const QString &dir : Excluded)
        if (!dir.isEmpty())
            excluded.push_back(::UpperAscii(ToNative(dir)));
    // Compares whole paths, not prefixes: a match keeps that directory out of the queue, and its
    // subtree is then never reached. The start directory itself is not tested.
    const auto isExcluded = [&excluded](const NativeString &path) {
        return !excluded.empty() &&
               std::find(excluded.begin(), excluded.end(), ::UpperAscii(path)) != excluded.end();
    };
    QStringList skip;
    for (const QString &file : SkipFiles)
        if (!file.isEmpty())
            skip << UpperAscii(QDir::toNativeSeparators(file));
    const NativeString name = ToNative(fileName);
    const auto show = [this](const QString &text) {
        if (OnShow)
            OnShow(text);
    };

    std::deque<NativeString> queue{ToNative(startDir)};
    // The walk takes its limits from the start directory, so it is built while that is still at
    // the front of the queue.
    DirectoryScan::Walk walk(queue.front());
    NativeString entry, stored;
    bool link = false;
    while (!queue.empty() && !Aborted()) {
        NativeString dir = std::move(queue.front());
        queue.pop_front();
        // Gives "/home/" for "/home" but leaves "/" alone, so that names can be appended directly;
        // the empty test guards back().
        if (dir.empty() || dir.back() != Separator)
            dir += Separator;
        const QString shown = FromNative(dir);
        show(shown);

        // Subdirectory pass.
        if (walk.Open(dir)) {
            bool enter = false;
            while (walk.Next(entry, enter)) {
                if (enter) {
                    NativeString path = dir + entry;
                    if (!isExcluded(path))
                        queue.push_back(std::move(path));
                }
                // Leaves only the listing; the outer loop's condition ends the search after the
                // file pass.
                if (Aborted())
                    break;
            }
        }

        // File pass: it runs even after an abort, for this one directory.
        show(shown + fileName);
        // Must come before Close: on POSIX the lookup goes through the open listing.
        if (walk.Find(name, stored, link)) {
            const QString hit = FromNative(dir + stored);
            const bool skipped = skip.contains(UpperAscii(hit));
            if (!skipped && link) {
                if (OnLog)
                    OnLog(QStringLiteral("Skipping %1: a symbolic link to %2, not an installed copy")
                              .arg(NativePath::Shown(hit),
                                   NativePath::Shown(PrivateFiles::LinkTarget(hit))));
            } else if (!skipped && OnFound) {
                OnFound(hit);
            }
        }
        walk.Close();
    }
}
