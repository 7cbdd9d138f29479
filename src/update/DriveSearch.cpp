/*
 * Walks a tree breadth-first looking for one file name and turns each directory's listing into
 * callbacks. Run first prepares the exclusion and skip lists, seeds a TDirectoryReaders queue with
 * the start directory, then keeps taking the front listing, queues the subdirectories that may be
 * entered and reports what the listing says about the name. The reader threads only produce
 * listings; the filtering, the abort checks and the callbacks stay on the calling thread. Paths
 * travel as native strings and become QString for display and events.
 */
#include "update/DriveSearch.h"

#include "files/DirectoryScan.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "update/DirectoryReaders.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

NativeString WithSeparator(NativeString dir)
{
    // An empty text becomes a lone separator, and testing for it first keeps back() off an empty
    // string. Run joins names directly onto the result, so each queued directory has to end this
    // way.
    if (dir.empty() || dir.back() != Separator)
        dir += Separator;
    return dir;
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

/// The system's words for the error `code` of a listing.
QString ErrorText(int code)
{
#ifdef _WIN32
    return qt_error_string(code);
#else
    return QString::fromLocal8Bit(std::strerror(code));
#endif
}

/// `dir` without its separator at the end, unless that is all of a root.
QString WithoutSeparator(const QString &dir)
{
    // "/usr/" becomes "/usr", while "/" (one character) and "C:\" (three, with a colon second)
    // stay whole.
    if (dir.size() > 1 && dir.endsWith(QDir::separator()) &&
        !(dir.size() == 3 && dir.at(1) == QLatin1Char(':')))
        return dir.chopped(1);
    return dir;
}

/// What the walk leaves out besides its own rules: on POSIX the directories `skip` names
/// as they are now (the ones that exist).
DirectoryScan::LeftOut LeftOutOf(const QStringList &skip, const QString &privatePrefix)
{
    DirectoryScan::LeftOut leftOut;
#ifdef _WIN32
    Q_UNUSED(skip);
    Q_UNUSED(privatePrefix);
#else
    // stat follows symbolic links, so an entry that is a link stands for the directory it leads
    // to. Entries that are empty, missing or no directory drop out without a message.
    for (const QString &dir : skip) {
        struct stat st;
        if (!dir.isEmpty() && stat(NativePath::Encode(dir).constData(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            leftOut.identities.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino)});
    }
    leftOut.privatePrefix = NativePath::Encode(privatePrefix).toStdString();
#endif
    return leftOut;
}

} // namespace

QStringList TDriveSearch::ExcludedFromEnvironment()
{
    QStringList excluded;
    for (const char *name : {"windir", "ProgramW6432", "ProgramFiles(x86)"})
        excluded << UpperAscii(qEnvironmentVariable(name));
    return excluded;
}

int TDriveSearch::DefaultReaders()
{
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1;
    // 16 processors give 4.
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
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
    // Matches whole paths, not prefixes: with "C:\WINDOWS" excluded, "C:\Windows" is not queued,
    // and so nothing beneath it is reached either. Callers pass the path before its closing
    // separator is added.
    const auto isExcluded = [&excluded](const NativeString &path) {
        return !excluded.empty() &&
               std::find(excluded.begin(), excluded.end(), ::UpperAscii(path)) != excluded.end();
    };
    QStringList skip;
    for (const QString &file : SkipFiles)
        if (!file.isEmpty())
            skip << UpperAscii(QDir::toNativeSeparators(file));
    const auto show = [this](const QString &text) {
        if (OnShow)
            OnShow(text);
    };

    // Windows names the directories left out; POSIX gives them to the walk.
    std::vector<NativeString> skippedDirs;
#ifdef _WIN32
    // The separator at the end goes because the walk compares a subdirectory's path before adding
    // one.
    for (const QString &dir : SkipDirectories)
        if (!dir.isEmpty())
            skippedDirs.push_back(
                ::UpperAscii(ToNative(WithoutSeparator(QDir::toNativeSeparators(dir)))));
#endif
    const auto report = [this](const QString &path, int code) {
        const QString reason = ErrorText(code);
        if (OnLog)
            OnLog(QStringLiteral("Cannot search %1: %2").arg(NativePath::Shown(path), reason));
        if (OnSkipped)
            OnSkipped(path, reason);
    };

    NativeString start = ToNative(startDir);
    // The queue's threads read through a reference to this walk, so it must be declared before the
    // queue: destruction runs in reverse and joins the threads first. The start path is moved away
    // only after the walk has been built from it.
    DirectoryScan::Walk walk(start, LeftOutOf(SkipDirectories, SkipPrivatePrefix));
    TDirectoryReaders queue(walk, ToNative(fileName), Readers);
    queue.Push({WithSeparator(std::move(start))});
    std::vector<NativeString> entered;
    // Take needs a non-empty queue. Only this thread pushes and takes, so the answer of Empty
    // still holds when Take runs.
    while (!queue.Empty() && !Aborted()) {
        const TDirectoryReaders::TTaken taken = queue.Take();
        const NativeString &dir = taken.Dir;
        const DirectoryScan::Listing &listing = taken.Listing;
        const QString shown = FromNative(dir);
        show(shown);

        // Subdirectory pass, over the listing read ahead.
        for (const DirectoryScan::Subdirectory &sub : listing.subdirectories) {
            if (walk.Enter(sub)) {
                NativeString path = dir + sub.name;
                if (!isExcluded(path) &&
                    (skippedDirs.empty() || std::find(skippedDirs.begin(), skippedDirs.end(),
                                                      ::UpperAscii(path)) == skippedDirs.end()))
                    entered.push_back(WithSeparator(std::move(path)));
            }
            // Subdirectories already collected are still queued after this break, but the loop
            // condition then ends the walk before they are taken.
            if (Aborted())
                break;
        }
        // Queued before this directory's own results are reported, so the readers can start on
        // them during the callbacks. The clear gives the moved-from vector a known state for the
        // next round.
        queue.Push(std::move(entered));
        entered.clear();

        // An error does not end the round: whatever the listing does hold is still used, above and
        // below.
        if (listing.error != 0)
            report(WithoutSeparator(shown), listing.error);

        // File pass: it runs even after an abort, for this one directory.
        show(shown + fileName);
        if (listing.found) {
            const QString hit = FromNative(dir + listing.stored);
            // Tested ahead of every outcome, so a skipped path is neither reported nor logged,
            // even when it is a link or a directory.
            const bool skipped = skip.contains(UpperAscii(hit));
            if (!skipped && listing.link) {
                if (OnLog)
                    OnLog(
                        QStringLiteral("Skipping %1: a symbolic link to %2, not an installed copy")
                            .arg(NativePath::Shown(hit),
                                 NativePath::Shown(PrivateFiles::LinkTarget(hit))));
            } else if (!skipped && !listing.regular) {
                if (OnLog)
                    OnLog(QStringLiteral("Skipping %1: %2, not an installed copy")
                              .arg(NativePath::Shown(hit),
                                   PrivateFiles::KindOf(hit) == PrivateFiles::TKind::Directory
                                       ? QStringLiteral("a directory")
                                       : QStringLiteral("not a regular file")));
            } else if (!skipped && OnFound) {
                OnFound(hit);
            }
        } else if (listing.backupSeen && OnBackupWithoutCopy) {
            // With no entry of that name there is no stored spelling, so the path is built from
            // the name asked for.
            const QString place = FromNative(dir) + fileName;
            if (!skip.contains(UpperAscii(place)))
                OnBackupWithoutCopy(place);
        }
    }
}
