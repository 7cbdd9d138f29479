#include "app/SetAsideCopy.h"

#include "app/FileUtils.h"
#include "files/DirectoryEntries.h"
#include "files/NativePath.h"

#include <QFile>
#include <QRandomGenerator>

#include <exception>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using PrivateFiles::TKind;

/// How many other names ("-2", "-3", ...) are tried when the aside name is taken.
constexpr int AsideNames = 1000;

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

/// The `index`th name tried for the old file: `aside` itself, then `aside` + "-N".
QString AsideCandidate(const QString &aside, int index)
{
    return index == 0 ? aside : aside + QStringLiteral("-%1").arg(index + 1);
}

/// Opens the source: a path as the system resolves it, or an entry of `dir`.
std::unique_ptr<QFile> OpenSource(const TDirectoryEntries &dir, const QString &source,
                                  bool besideFile)
{
    if (besideFile) {
        QString reason;
        return dir.OpenRead(TDirectoryEntries::NameOf(source), &reason);
    }
    auto file = std::make_unique<QFile>(source);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return nullptr;
    return file;
}

/// The staged copy, removed again unless it took its place.
class TStaged
{
public:
    TStaged(const TDirectoryEntries &dir, const QString &forName) : m_dir(dir)
    {
        // A name taken already (by chance or on purpose) is never used: another is tried.
        for (int attempt = 0; attempt < 8 && !m_file; ++attempt) {
            m_name = StagedName(forName);
            m_file = m_dir.CreateNew(m_name, &m_error);
        }
        // Locked while it is written, so that a clean-up of leftovers leaves it alone.
        if (m_file)
            HeldByAnother(*m_file);
    }
    ~TStaged()
    {
        if (m_placed)
            return;
        if (m_file && m_file->isOpen()) {
            m_dir.RemoveCreated(m_name, *m_file);
        } else if (m_file) {
            QString ignored;
            m_dir.Remove(m_name, &ignored);
        }
    }
    TStaged(const TStaged &) = delete;
    TStaged &operator=(const TStaged &) = delete;

    QFile *File() const { return m_file.get(); }
    QString Name() const { return m_name; }
    QString Error() const { return m_error; }
    /// The staged file took its place: it stays.
    void Placed() { m_placed = true; }

private:
    const TDirectoryEntries &m_dir;
    QString m_name;
    std::unique_ptr<QFile> m_file;
    QString m_error;
    bool m_placed = false;
};

} // namespace

bool IsStagedName(const QString &entry, const QString &name)
{
#ifdef Q_OS_WIN
    const Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    const QString head = QLatin1Char('.') + name + QLatin1Char('.');
    if (entry.size() <= head.size() || !entry.startsWith(head, cs))
        return false;
    for (const QChar c : QStringView(entry).sliced(head.size()))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z')))
            return false;
    return true;
}

QString StagedName(const QString &name)
{
    return QStringLiteral(".%1.%2").arg(
        name, QString::number(QRandomGenerator::global()->generate64(), 36));
}

int RemoveLeftovers(const QString &path, const std::function<void(const QString &)> &log)
{
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path));
    if (!dir.Error().isEmpty())
        return 0;
    const QString name = TDirectoryEntries::NameOf(path);
    [[maybe_unused]] const TFileFacts copy = dir.Facts(name);
    int removed = 0;
    for (const QString &entry : dir.Names()) {
        if (!IsStagedName(entry, name))
            continue;
        const TFileFacts facts = dir.Facts(entry);
        if (facts.Kind != TKind::File)
            continue;
#ifndef Q_OS_WIN
        // Only what this account or the copy's owner could have made is ours to remove.
        const uint me = geteuid();
        if (facts.Owner != me && !(copy.Known && facts.Owner == copy.Owner) &&
            !(me == 0 && facts.Owner == 0))
            continue;
#endif
        QString reason;
        const std::unique_ptr<QFile> file = dir.OpenRead(entry, &reason);
        if (!file || !HeldByAnother(*file).isEmpty())
            continue;
        if (dir.Remove(entry, &reason)) {
            ++removed;
            if (log)
                log(QStringLiteral("Removed %1, left by an interrupted run")
                        .arg(NativePath::Shown(dir.PathOf(entry))));
        }
    }
    if (removed > 0) {
        QString ignored;
        dir.Sync(&ignored);
    }
    return removed;
}

TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words, const TSetAsideSteps &steps)
{
    const QString shownPath = NativePath::Shown(path);
    const QString shownSource = NativePath::Shown(source);
    const auto say = [&](const QString &line) {
        if (steps.OnLog)
            steps.OnLog(line);
    };
    const auto sayError = [&](const QString &error) {
        say(QStringLiteral("Error %1 %2 %3").arg(error, QLatin1String(words.Activity), shownPath));
    };
    TSetAsideResult result;
    result.Aside = aside;
    const auto fail = [&](TSetAsideOutcome outcome, const QString &error) {
        result.Outcome = outcome;
        result.Error = error;
        sayError(error);
        return result;
    };
    const auto cannotSetAside = [&](const QString &reason) {
        return fail(
            TSetAsideOutcome::SetAsideFailed,
            QStringLiteral("%1: %2").arg(
                QString::fromLatin1(words.SetAsideError).arg(shownPath, NativePath::Shown(aside)),
                reason));
    };

    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path));
    const QString name = TDirectoryEntries::NameOf(path);
    if (!dir.Error().isEmpty())
        return cannotSetAside(dir.Error());
    const TFileFacts facts = dir.Facts(name);
    // Nothing at the name: only the backup of a swap cut short is left, which stays.
    const bool placeOnly = facts.Kind == TKind::Missing;
    if (const QString why = NotAFile(facts.Kind); !why.isEmpty())
        return cannotSetAside(why);

    QString reason;
    std::unique_ptr<QFile> old;
    if (!placeOnly) {
        old = dir.OpenRead(name, &reason);
        if (!old)
            return cannotSetAside(reason);
        // A copy the running payroll system holds is left to it.
        if (const QString held = HeldByAnother(*old); !held.isEmpty()) {
            result.Outcome = TSetAsideOutcome::InUse;
            result.Error = held;
            say(QStringLiteral("Skipping %1: %2").arg(shownPath, held));
            return result;
        }
    }

    const std::unique_ptr<QFile> in = OpenSource(dir, source, steps.SourceBesideFile);
    if (!in)
        return fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot open file %1").arg(shownSource));
    if (old && steps.SkipWhenSame && SameContents(*old, *in)) {
        result.Outcome = TSetAsideOutcome::UpToDate;
        say(QStringLiteral("%1 is up to date").arg(shownPath));
        return result;
    }
    if (!in->seek(0))
        return fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot read file %1: %2").arg(shownSource, in->errorString()));

    // The new copy, complete and on stable storage before any name changes.
    TStaged staged(dir, name);
    if (!staged.File())
        return fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot create file %1: %2")
                        .arg(NativePath::Shown(dir.PathOf(staged.Name())), staged.Error()));
    const QString shownStaged = NativePath::Shown(dir.PathOf(staged.Name()));
    try {
        CopyContents(*in, *staged.File(), shownSource, shownStaged, steps.OnBlock);
    } catch (const std::exception &error) {
        return fail(TSetAsideOutcome::CopyFailed, QString::fromUtf8(error.what()));
    }
    // The owner, group and mode of the file it replaces (for a place left empty, those of
    // the backup that holds the old file).
    std::unique_ptr<QFile> model =
        old ? std::move(old) : dir.OpenRead(TDirectoryEntries::NameOf(aside), &reason);
    if (model) {
        if (const QString why = KeepOwnership(*model, *staged.File()); !why.isEmpty())
            return fail(
                TSetAsideOutcome::CopyFailed,
                QStringLiteral("Cannot keep the owner and mode of %1: %2").arg(shownPath, why));
    }
    if (!FlushToDisk(*staged.File(), &reason))
        return fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot write file %1: %2").arg(shownStaged, reason));
    staged.File()->close();
    if (staged.File()->error() != QFileDevice::NoError)
        return fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot write file %1: %2")
                        .arg(shownStaged, staged.File()->errorString()));

    const auto flushed = [&]() {
        if (dir.Sync(&reason)) {
            result.Outcome = TSetAsideOutcome::Copied;
            return result;
        }
        return fail(TSetAsideOutcome::CopiedNotFlushed,
                    QStringLiteral("Cannot flush the folder of %1: %2").arg(shownPath, reason));
    };

    if (placeOnly) {
        say(QStringLiteral("Copy %1 to %2").arg(shownSource, shownPath));
        if (!dir.Rename(staged.Name(), name, &reason))
            return fail(TSetAsideOutcome::CopyFailed,
                        QStringLiteral("Cannot create file %1: %2").arg(shownPath, reason));
        staged.Placed();
        return flushed();
    }

    // The old file's name among the free ones; a backup that is the old file already (a
    // swap cut short after its link) is kept as it is.
    QString asideName = TDirectoryEntries::NameOf(aside);
    bool kept = dir.Facts(asideName).SameFile(facts);
    if (!kept) {
        int index = 0;
        while (index < AsideNames &&
               dir.Kind(TDirectoryEntries::NameOf(AsideCandidate(aside, index))) != TKind::Missing)
            ++index;
        if (index == AsideNames)
            return cannotSetAside(QStringLiteral("every name for it is taken"));
        result.Aside = AsideCandidate(aside, index);
        asideName = TDirectoryEntries::NameOf(result.Aside);
    }
    const QString shownAside = NativePath::Shown(result.Aside);
    say(QStringLiteral("Renaming %1 to %2").arg(shownPath, shownAside));

#ifdef Q_OS_WIN
    say(QStringLiteral("Copy %1 to %2").arg(shownSource, shownPath));
    // The system's swap opens the old file itself: this handle, and its lock, go first.
    model.reset();
    // A read-only copy cannot be replaced; it is read-only again afterwards, backup too.
    const QString full = dir.PathOf(name);
    const auto wide = [](const QString &p) { return reinterpret_cast<const wchar_t *>(p.utf16()); };
    const bool readOnly = facts.Attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly)
        SetFileAttributesW(wide(full), facts.Attributes & ~FILE_ATTRIBUTE_READONLY);
    bool swapped = false;
    if (kept) {
        swapped = dir.Replace(staged.Name(), name, &reason);
    } else {
        swapped = dir.ReplaceKeeping(staged.Name(), name, asideName, &reason);
    }
    if (swapped) {
        staged.Placed();
        if (readOnly) {
            SetFileAttributesW(wide(full), facts.Attributes);
            SetFileAttributesW(wide(dir.PathOf(asideName)), facts.Attributes);
        }
        return flushed();
    }
    // The system may stop between its two moves: the old file then waits under the aside
    // name and goes back.
    const QString error = QStringLiteral("Cannot create file %1: %2").arg(shownPath, reason);
    if (dir.Kind(name) != TKind::Missing) {
        if (readOnly)
            SetFileAttributesW(wide(full), facts.Attributes);
        return fail(TSetAsideOutcome::CopyFailed, error);
    }
    fail(TSetAsideOutcome::CopyFailed, error);
    say(QString::fromLatin1(words.PutBack).arg(shownPath, shownAside));
    if (dir.Rename(asideName, name, &reason)) {
        if (readOnly)
            SetFileAttributesW(wide(full), facts.Attributes);
        result.Outcome = TSetAsideOutcome::CopyFailedPutBack;
        return result;
    }
#else
    // A second name for the old file first, so that its name never lacks a file; where
    // the filesystem has no hard links, a rename (the name is empty until the next one).
    bool linked = kept;
    while (!linked) {
        if (dir.Link(name, asideName, &reason)) {
            linked = true;
            break;
        }
        if (dir.Kind(asideName) == TKind::Missing)
            break;
        // Taken in between: the next free name.
        int index = 1;
        while (index < AsideNames &&
               dir.Kind(TDirectoryEntries::NameOf(AsideCandidate(aside, index))) != TKind::Missing)
            ++index;
        if (index == AsideNames)
            return cannotSetAside(QStringLiteral("every name for it is taken"));
        result.Aside = AsideCandidate(aside, index);
        asideName = TDirectoryEntries::NameOf(result.Aside);
    }
    if (!linked && !dir.Rename(name, asideName, &reason))
        return cannotSetAside(reason);

    say(QStringLiteral("Copy %1 to %2").arg(shownSource, shownPath));
    if (linked) {
        if (dir.Replace(staged.Name(), name, &reason)) {
            staged.Placed();
            return flushed();
        }
        const QString error = QStringLiteral("Cannot create file %1: %2").arg(shownPath, reason);
        // The old file never left its name: its second name goes again.
        if (!kept && dir.Facts(asideName).SameFile(dir.Facts(name)))
            dir.Remove(asideName, &reason);
        return fail(TSetAsideOutcome::CopyFailed, error);
    }
    if (dir.Rename(staged.Name(), name, &reason)) {
        staged.Placed();
        return flushed();
    }
    fail(TSetAsideOutcome::CopyFailed,
         QStringLiteral("Cannot create file %1: %2").arg(shownPath, reason));
    say(QString::fromLatin1(words.PutBack).arg(shownPath, shownAside));
    if (dir.Rename(asideName, name, &reason)) {
        result.Outcome = TSetAsideOutcome::CopyFailedPutBack;
        QString ignored;
        dir.Sync(&ignored);
        return result;
    }
#endif
    result.Outcome = TSetAsideOutcome::CopyFailedNotPutBack;
    result.PutBackError = QStringLiteral("%1: %2").arg(
        QString::fromLatin1(words.PutBackError).arg(shownPath, shownAside), reason);
    sayError(result.PutBackError);
    return result;
}
