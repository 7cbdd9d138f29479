#include "app/SetAsideCopy.h"

#include "app/FileUtils.h"
#include "files/DirectoryEntries.h"
#include "files/NativePath.h"

#include <QFile>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using PrivateFiles::TKind;

constexpr qint64 BlockSize = 8192;

/// Why an entry of kind `kind` is no installed file that could be set aside; empty when
/// it is one (or when the rename will tell).
QString NotAFile(TKind kind)
{
    switch (kind) {
    case TKind::Link:
        return QStringLiteral("it is a symbolic link, not an installed copy");
    case TKind::Directory:
        return QStringLiteral("it is a directory");
    case TKind::Other:
        return QStringLiteral("it is not a regular file");
    default:
        return {};
    }
}

/// What holds a name, for a line that says so; empty when nothing is known to hold it.
QString Holder(TKind kind)
{
    switch (kind) {
    case TKind::File:
        return QStringLiteral("a file");
    case TKind::Link:
        return QStringLiteral("a symbolic link");
    case TKind::Directory:
        return QStringLiteral("a directory");
    case TKind::Other:
        return QStringLiteral("another kind of entry");
    default:
        return {};
    }
}

/// Opens `source` for reading; with `mayBeLink` false, only when it is a file itself.
bool OpenSource(QFile &in, const QString &source, bool mayBeLink)
{
    if (mayBeLink) {
        in.setFileName(source);
        return in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
#ifdef Q_OS_WIN
    if (PrivateFiles::KindOf(source) != TKind::File)
        return false;
    in.setFileName(source);
    return in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
#else
    const int fd =
        open(NativePath::Encode(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !in.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    return true;
#endif
}

/// Copies `source` to the free name `name` of `dir` (the file `path`), creating it new.
/// Throws as CopyFileTo does; after a failed read or write the new file goes again.
void CopyToFreedName(const TDirectoryEntries &dir, const QString &name, const QString &path,
                     const QString &source, const TSetAsideSteps &steps)
{
    std::vector<char> buffer(BlockSize);
    QFile in;
    if (steps.OpenSource ? !steps.OpenSource(in) : !OpenSource(in, source, steps.SourceMayBeLink))
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(NativePath::Shown(source)));
    QString reason;
    const std::unique_ptr<QFile> out = dir.CreateNew(name, &reason);
    if (!out) {
        // The rename freed the name a moment ago: whatever holds it came in between.
        if (const QString holder = Holder(dir.Kind(name)); !holder.isEmpty())
            reason = QStringLiteral("its name was taken again after the backup, by %1").arg(holder);
        throw EFCreateError(
            QStringLiteral("Cannot create file %1: %2").arg(NativePath::Shown(path), reason));
    }
    try {
        // A short read means the end of the file; a read error is reported, not taken for it.
        for (;;) {
            const qint64 got = in.read(buffer.data(), BlockSize);
            if (got < 0)
                throw EReadError(QStringLiteral("Cannot read file %1: %2")
                                     .arg(NativePath::Shown(source), in.errorString()));
            for (qint64 done = 0; done < got;) {
                const qint64 put = out->write(buffer.data() + done, got - done);
                if (put <= 0)
                    throw EWriteError(QStringLiteral("Cannot write file %1: %2")
                                          .arg(NativePath::Shown(path), out->errorString()));
                done += put;
            }
            if (got < BlockSize)
                break;
        }
        out->close();
        if (out->error() != QFileDevice::NoError)
            throw EWriteError(QStringLiteral("Cannot write file %1: %2")
                                  .arg(NativePath::Shown(path), out->errorString()));
    } catch (const EFileError &) {
        dir.RemoveCreated(name, *out);
        throw;
    }
}

} // namespace

TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words, const TSetAsideSteps &steps)
{
    const QString shownPath = NativePath::Shown(path);
    const QString shownAside = NativePath::Shown(aside);
    const auto say = [&](const QString &line) {
        if (steps.OnLog)
            steps.OnLog(line);
    };
    const auto sayError = [&](const QString &error) {
        say(QStringLiteral("Error %1 %2 %3")
                .arg(error, QLatin1String(words.Activity), shownPath));
    };
    TSetAsideResult result;
    const auto failed = [&](const QString &error) {
        result.Error = error;
        sayError(error);
    };

    say(QStringLiteral("Renaming %1 to %2").arg(shownPath, shownAside));
    std::optional<TDirectoryEntries> own;
    if (!steps.Directory)
        own.emplace(TDirectoryEntries::DirectoryOf(path));
    const TDirectoryEntries &dir = steps.Directory ? *steps.Directory : *own;
    const QString name = TDirectoryEntries::NameOf(path);
    const QString asideName = TDirectoryEntries::NameOf(aside);
    // Never copy over a file that is not kept under another name.
    QString reason = dir.Error();
    if (reason.isEmpty())
        reason = NotAFile(dir.Kind(name));
    if (!reason.isEmpty() || !dir.Rename(name, asideName, &reason)) {
        result.Outcome = TSetAsideOutcome::SetAsideFailed;
        failed(QStringLiteral("%1: %2").arg(
            QString::fromLatin1(words.SetAsideError).arg(shownPath, shownAside), reason));
        return result;
    }

    say(QStringLiteral("Copy %1 to %2").arg(NativePath::Shown(source), shownPath));
    try {
        CopyToFreedName(dir, name, path, source, steps);
        result.Outcome = TSetAsideOutcome::Copied;
        return result;
    } catch (const std::exception &error) {
        failed(QString::fromUtf8(error.what()));
    }

    // The old file goes back to its place, so the installation keeps a working file. A
    // link that took the place meanwhile is no file of anybody's: it goes; a file is kept.
    say(QString::fromLatin1(words.PutBack).arg(shownPath, shownAside));
    bool putBack = dir.Rename(asideName, name, &reason);
    if (!putBack && dir.Kind(name) == TKind::Link && dir.RemoveLink(name))
        putBack = dir.Rename(asideName, name, &reason);
    if (putBack) {
        result.Outcome = TSetAsideOutcome::CopyFailedPutBack;
    } else {
        result.Outcome = TSetAsideOutcome::CopyFailedNotPutBack;
        result.PutBackError = QStringLiteral("%1: %2").arg(
            QString::fromLatin1(words.PutBackError).arg(shownPath, shownAside), reason);
        sayError(result.PutBackError);
    }
    return result;
}
