#include "update/SetAsideCopy.h"

#include "files/DirectoryEntries.h"
#include "files/NativePath.h"
#include "update/FileUtils.h"

#include <QFile>
#include <QRandomGenerator>

#include <exception>
#include <memory>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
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
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path),
                                TDirectoryEntries::TLinks::TrustedOnly);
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

namespace {

/// One run of SetAsideAndCopy: the checks, the staged copy, then the swap, each step
/// saying what it does and ending the run with its outcome when it fails.
class TSwap
{
public:
    TSwap(const QString &path, const QString &aside, const QString &source,
          const TSetAsideWords &words, const TSetAsideSteps &steps)
        : m_own(steps.Directory ? std::nullopt
                                : std::make_optional<TDirectoryEntries>(
                                      TDirectoryEntries::DirectoryOf(path),
                                      TDirectoryEntries::TLinks::TrustedOnly)),
          m_dir(steps.Directory ? *steps.Directory : *m_own),
          m_name(TDirectoryEntries::NameOf(path)), m_source(source), m_asked(aside), m_words(words),
          m_steps(steps), m_shownPath(NativePath::Shown(path)),
          m_shownSource(NativePath::Shown(source))
    {
        m_result.Aside = aside;
    }

    TSetAsideResult Run();

private:
    void Say(const QString &line) const
    {
        if (m_steps.OnLog)
            m_steps.OnLog(line);
    }
    void SayError(const QString &error) const
    {
        Say(QStringLiteral("Error %1 %2 %3")
                .arg(error, QLatin1String(m_words.Activity), m_shownPath));
    }
    TSetAsideResult Fail(TSetAsideOutcome outcome, const QString &error)
    {
        m_result.Outcome = outcome;
        m_result.Error = error;
        SayError(error);
        return m_result;
    }
    TSetAsideResult CannotSetAside(const QString &reason)
    {
        return Fail(
            TSetAsideOutcome::SetAsideFailed,
            QStringLiteral("%1: %2").arg(QString::fromLatin1(m_words.SetAsideError)
                                             .arg(m_shownPath, NativePath::Shown(m_result.Aside)),
                                         reason));
    }
    /// Writes the source into `staged`, gives it the owner and mode of `model` (when there
    /// is one), flushes and closes it. False when the run ended there.
    bool Stage(TStaged &staged, QFile &in, QFile *model);
    /// Picks the first free name for the old file, from the `from`th on. False when every
    /// one is taken (the run ended there).
    bool PickAsideName(int from);
    /// The staged copy took the place: the directory is flushed.
    TSetAsideResult Flushed();
    /// The staged copy goes into a place that holds no file.
    TSetAsideResult PlaceOnly(TStaged &staged);
    /// The old file, already renamed to the aside name, goes back after `error`.
    TSetAsideResult PutBack(const QString &error);
#ifdef Q_OS_WIN
    TSetAsideResult SwapWithSystem(TStaged &staged, bool kept, std::unique_ptr<QFile> model);
#else
    TSetAsideResult SwapWithLink(TStaged &staged, bool kept);
#endif

    /// The directory opened here, when the caller gave none.
    std::optional<TDirectoryEntries> m_own;
    const TDirectoryEntries &m_dir;
    const QString m_name;
    const QString m_source;
    /// The name asked for the old file; the ones tried after it add "-N".
    const QString m_asked;
    const TSetAsideWords &m_words;
    const TSetAsideSteps &m_steps;
    const QString m_shownPath;
    const QString m_shownSource;
    TFileFacts m_facts;
    QString m_reason;
    TSetAsideResult m_result;
};

TSetAsideResult TSwap::Run()
{
    if (!m_dir.Error().isEmpty())
        return CannotSetAside(m_dir.Error());
    m_facts = m_dir.Facts(m_name);
    // Nothing at the name: only the backup of a swap cut short is left, which stays.
    const bool placeOnly = m_facts.Kind == TKind::Missing;
    if (const QString why = NotAFile(m_facts.Kind); !why.isEmpty())
        return CannotSetAside(why);

    std::unique_ptr<QFile> old;
    if (!placeOnly) {
        old = m_dir.OpenRead(m_name, &m_reason);
        if (!old)
            return CannotSetAside(m_reason);
        // A copy the running payroll system holds is left to it.
        if (const QString held = HeldByAnother(*old); !held.isEmpty()) {
            m_result.Outcome = TSetAsideOutcome::InUse;
            m_result.Error = held;
            Say(QStringLiteral("Skipping %1: %2").arg(m_shownPath, held));
            return m_result;
        }
    }
    // The caller's way to the source (a backup, relative to the directory), else its path.
    auto in = std::make_unique<QFile>(m_source);
    if (m_steps.OpenSource ? !m_steps.OpenSource(*in)
                           : !in->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        in.reset();
    if (!in)
        return Fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot open file %1").arg(m_shownSource));
    if (old && m_steps.SkipWhenSame && SameContents(*old, *in)) {
        m_result.Outcome = TSetAsideOutcome::UpToDate;
        Say(QStringLiteral("%1 is up to date").arg(m_shownPath));
        return m_result;
    }
    if (!in->seek(0))
        return Fail(
            TSetAsideOutcome::CopyFailed,
            QStringLiteral("Cannot read file %1: %2").arg(m_shownSource, in->errorString()));

    // The new copy, complete and on stable storage before any name changes, with the owner
    // and mode of the file it replaces (for a place left empty, those of its backup).
    TStaged staged(m_dir, m_name);
    std::unique_ptr<QFile> model =
        old ? std::move(old) : m_dir.OpenRead(TDirectoryEntries::NameOf(m_result.Aside), &m_reason);
    if (!Stage(staged, *in, model.get()))
        return m_result;
    if (placeOnly)
        return PlaceOnly(staged);

    // A backup that is the old file already (a swap cut short after its link) is kept as
    // it is; otherwise the first free name.
    const bool kept = m_dir.Facts(TDirectoryEntries::NameOf(m_result.Aside)).SameFile(m_facts);
    if (!kept && !PickAsideName(0))
        return m_result;
    Say(QStringLiteral("Renaming %1 to %2").arg(m_shownPath, NativePath::Shown(m_result.Aside)));
#ifdef Q_OS_WIN
    return SwapWithSystem(staged, kept, std::move(model));
#else
    return SwapWithLink(staged, kept);
#endif
}

bool TSwap::Stage(TStaged &staged, QFile &in, QFile *model)
{
    if (!staged.File()) {
        Fail(TSetAsideOutcome::CopyFailed,
             QStringLiteral("Cannot create file %1: %2")
                 .arg(NativePath::Shown(m_dir.PathOf(staged.Name())), staged.Error()));
        return false;
    }
    const QString shownStaged = NativePath::Shown(m_dir.PathOf(staged.Name()));
    try {
        CopyContents(in, *staged.File(), m_shownSource, shownStaged, m_steps.OnBlock);
    } catch (const std::exception &error) {
        Fail(TSetAsideOutcome::CopyFailed, QString::fromUtf8(error.what()));
        return false;
    }
    if (model) {
        if (const QString why = KeepOwnership(*model, *staged.File()); !why.isEmpty()) {
            Fail(TSetAsideOutcome::CopyFailed,
                 QStringLiteral("Cannot keep the owner and mode of %1: %2").arg(m_shownPath, why));
            return false;
        }
    }
    if (!FlushToDisk(*staged.File(), &m_reason)) {
        Fail(TSetAsideOutcome::CopyFailed,
             QStringLiteral("Cannot write file %1: %2").arg(shownStaged, m_reason));
        return false;
    }
#ifndef Q_OS_WIN
    // Both files are on disk now: their pages need not stay in memory, where a run over
    // many copies would otherwise hold each twice.
    posix_fadvise(staged.File()->handle(), 0, 0, POSIX_FADV_DONTNEED);
    if (model)
        posix_fadvise(model->handle(), 0, 0, POSIX_FADV_DONTNEED);
#endif
    staged.File()->close();
    if (staged.File()->error() != QFileDevice::NoError) {
        Fail(TSetAsideOutcome::CopyFailed, QStringLiteral("Cannot write file %1: %2")
                                               .arg(shownStaged, staged.File()->errorString()));
        return false;
    }
    return true;
}

bool TSwap::PickAsideName(int from)
{
    int index = from;
    while (index < AsideNames &&
           m_dir.Kind(TDirectoryEntries::NameOf(AsideCandidate(m_asked, index))) != TKind::Missing)
        ++index;
    if (index == AsideNames) {
        CannotSetAside(QStringLiteral("every name for it is taken"));
        return false;
    }
    m_result.Aside = AsideCandidate(m_asked, index);
    return true;
}

TSetAsideResult TSwap::Flushed()
{
    if (m_dir.Sync(&m_reason)) {
        m_result.Outcome = TSetAsideOutcome::Copied;
        return m_result;
    }
    return Fail(TSetAsideOutcome::CopiedNotFlushed,
                QStringLiteral("Cannot flush the folder of %1: %2").arg(m_shownPath, m_reason));
}

TSetAsideResult TSwap::PlaceOnly(TStaged &staged)
{
    Say(QStringLiteral("Copy %1 to %2").arg(m_shownSource, m_shownPath));
    if (!m_dir.Rename(staged.Name(), m_name, &m_reason))
        return Fail(TSetAsideOutcome::CopyFailed,
                    QStringLiteral("Cannot create file %1: %2").arg(m_shownPath, m_reason));
    staged.Placed();
    return Flushed();
}

TSetAsideResult TSwap::PutBack(const QString &error)
{
    Fail(TSetAsideOutcome::CopyFailed, error);
    const QString shownAside = NativePath::Shown(m_result.Aside);
    Say(QString::fromLatin1(m_words.PutBack).arg(m_shownPath, shownAside));
    if (m_dir.Rename(TDirectoryEntries::NameOf(m_result.Aside), m_name, &m_reason)) {
        m_result.Outcome = TSetAsideOutcome::CopyFailedPutBack;
        QString ignored;
        m_dir.Sync(&ignored);
        return m_result;
    }
    m_result.Outcome = TSetAsideOutcome::CopyFailedNotPutBack;
    m_result.PutBackError = QStringLiteral("%1: %2").arg(
        QString::fromLatin1(m_words.PutBackError).arg(m_shownPath, shownAside), m_reason);
    SayError(m_result.PutBackError);
    return m_result;
}

#ifdef Q_OS_WIN

TSetAsideResult TSwap::SwapWithSystem(TStaged &staged, bool kept, std::unique_ptr<QFile> model)
{
    Say(QStringLiteral("Copy %1 to %2").arg(m_shownSource, m_shownPath));
    // The system's swap opens the old file itself: this handle, and its lock, go first.
    model.reset();
    // A read-only copy cannot be replaced; it is read-only again afterwards, backup too.
    const auto wide = [](const QString &p) { return NativePath::Long(p); };
    const QString full = m_dir.PathOf(m_name);
    const QString asideName = TDirectoryEntries::NameOf(m_result.Aside);
    const bool readOnly = m_facts.Attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly)
        SetFileAttributesW(wide(full).c_str(), m_facts.Attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool swapped = kept ? m_dir.Replace(staged.Name(), m_name, &m_reason)
                              : m_dir.ReplaceKeeping(staged.Name(), m_name, asideName, &m_reason);
    if (swapped) {
        staged.Placed();
        if (readOnly) {
            SetFileAttributesW(wide(full).c_str(), m_facts.Attributes);
            SetFileAttributesW(wide(m_dir.PathOf(asideName)).c_str(), m_facts.Attributes);
        }
        return Flushed();
    }
    // The system may stop between its two moves: the old file then waits under the aside
    // name and goes back.
    const QString error = QStringLiteral("Cannot create file %1: %2").arg(m_shownPath, m_reason);
    if (m_dir.Kind(m_name) != TKind::Missing) {
        if (readOnly)
            SetFileAttributesW(wide(full).c_str(), m_facts.Attributes);
        return Fail(TSetAsideOutcome::CopyFailed, error);
    }
    const TSetAsideResult result = PutBack(error);
    if (readOnly && result.Outcome == TSetAsideOutcome::CopyFailedPutBack)
        SetFileAttributesW(wide(full).c_str(), m_facts.Attributes);
    return result;
}

#else

TSetAsideResult TSwap::SwapWithLink(TStaged &staged, bool kept)
{
    // A second name for the old file first, so that its name never lacks a file; where
    // the filesystem has no hard links, a rename (the name is empty until the next one).
    bool linked = kept;
    while (!linked) {
        const QString asideName = TDirectoryEntries::NameOf(m_result.Aside);
        if (m_dir.Link(m_name, asideName, &m_reason)) {
            linked = true;
        } else if (m_dir.Kind(asideName) == TKind::Missing) {
            break;
        } else if (!PickAsideName(1)) { // taken in between: the next free name
            return m_result;
        }
    }
    const QString asideName = TDirectoryEntries::NameOf(m_result.Aside);
    if (!linked && !m_dir.Rename(m_name, asideName, &m_reason))
        return CannotSetAside(m_reason);

    Say(QStringLiteral("Copy %1 to %2").arg(m_shownSource, m_shownPath));
    if (linked ? m_dir.Replace(staged.Name(), m_name, &m_reason)
               : m_dir.Rename(staged.Name(), m_name, &m_reason)) {
        staged.Placed();
        return Flushed();
    }
    const QString error = QStringLiteral("Cannot create file %1: %2").arg(m_shownPath, m_reason);
    if (!linked)
        return PutBack(error);
    // The old file never left its name: its second name goes again.
    if (!kept && m_dir.Facts(asideName).SameFile(m_dir.Facts(m_name)))
        m_dir.Remove(asideName, &m_reason);
    return Fail(TSetAsideOutcome::CopyFailed, error);
}

#endif

} // namespace

TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words, const TSetAsideSteps &steps)
{
    return TSwap(path, aside, source, words, steps).Run();
}
