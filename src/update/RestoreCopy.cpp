#include "update/RestoreCopy.h"

#include "files/DirectoryEntries.h"
#include "files/DirectoryListing.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "files/TestHooks.h"
#include "update/FileUtils.h"
#include "update/SetAsideCopy.h"

#include <QFile>

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringView>
#include <QTime>
#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

const QString BackupMark = QStringLiteral(".bak");

// Every way to cut `digits` into `count` numbers of one or two digits, none written with a
// leading zero (a lone "0" is a number of its own).
QList<QList<int>> Cuts(QStringView digits, int count)
{
    if (count == 0)
        return digits.isEmpty() ? QList<QList<int>>{{}} : QList<QList<int>>{};
    QList<QList<int>> cuts;
    for (qsizetype length = 1; length <= 2 && length <= digits.size(); ++length) {
        if (length == 2 && digits.front() == u'0')
            continue;
        const int value = digits.first(length).toInt();
        for (QList<int> rest : Cuts(digits.sliced(length), count - 1)) {
            rest.prepend(value);
            cuts << rest;
        }
    }
    return cuts;
}

// One backup as NewestBackup weighs it.
struct TCandidate
{
    QString Path;
    /// The digits of its name, and the number after "-" that a second backup within the
    /// same second gets (1 when there is none).
    QString Stamp;
    int Sequence = 1;
    /// The earliest and the latest reading of its name; invalid when it has none.
    QDateTime First, Last;
    /// When its metadata changed last, in milliseconds since the epoch.
    qint64 Changed = std::numeric_limits<qint64>::min();
};

TCandidate CandidateOf(const QString &backup, const QString &suffix, qint64 changed)
{
    TCandidate candidate;
    candidate.Path = backup;
    candidate.Stamp = suffix;
    if (const qsizetype dash = suffix.indexOf(QLatin1Char('-')); dash >= 0) {
        candidate.Stamp = suffix.left(dash);
        candidate.Sequence = suffix.mid(dash + 1).toInt();
    }
    const QList<QDateTime> times = BackupTimes(candidate.Stamp);
    if (!times.isEmpty()) {
        candidate.First = times.front();
        candidate.Last = times.back();
    }
    candidate.Changed = changed;
    return candidate;
}

// Whether `b` is newer than `a`: a name with readings beats one without, readings all
// later than the other's win, and overlapping ones leave it to the later change, then to
// the greater name.
bool IsNewer(const TCandidate &b, const TCandidate &a)
{
    const bool bRead = b.First.isValid();
    const bool aRead = a.First.isValid();
    if (bRead != aRead)
        return bRead;
    if (bRead) {
        if (b.First > a.Last)
            return true;
        if (a.First > b.Last)
            return false;
    }
    // Two backups of one second: the one numbered later was made later.
    if (b.Stamp == a.Stamp && b.Sequence != a.Sequence)
        return b.Sequence > a.Sequence;
    if (b.Changed != a.Changed)
        return b.Changed > a.Changed;
    return b.Path > a.Path;
}

const TSetAsideWords Words = {"restoring", "Cannot set aside %1 as %2", "Putting back %1 from %2",
                              "Cannot put back %1 from %2"};

TRestoreCopy::TOutcome OutcomeOf(TSetAsideOutcome outcome)
{
    switch (outcome) {
    case TSetAsideOutcome::Copied:
    case TSetAsideOutcome::UpToDate:
        return TRestoreCopy::TOutcome::Restored;
    case TSetAsideOutcome::InUse:
        return TRestoreCopy::TOutcome::InUse;
    case TSetAsideOutcome::CopyFailed:
        return TRestoreCopy::TOutcome::CopyFailed;
    case TSetAsideOutcome::CopiedNotFlushed:
        return TRestoreCopy::TOutcome::RestoredNotFlushed;
    case TSetAsideOutcome::SetAsideFailed:
        return TRestoreCopy::TOutcome::SetAsideFailed;
    case TSetAsideOutcome::CopyFailedPutBack:
        return TRestoreCopy::TOutcome::CopyFailedPutBack;
    case TSetAsideOutcome::CopyFailedNotPutBack:
        break;
    }
    return TRestoreCopy::TOutcome::CopyFailedNotPutBack;
}

} // namespace

TBackupListing::TBackupListing(const QString &path)
    : m_path(path),
      m_dir(std::make_unique<TDirectoryEntries>(TDirectoryEntries::DirectoryOf(path),
                                                TDirectoryEntries::TLinks::TrustedOnly))
{
    if (!m_dir->Error().isEmpty())
        return;
    if (FileTestHooks::AfterDirectoryOpened)
        FileTestHooks::AfterDirectoryOpened(TDirectoryEntries::DirectoryOf(path));
    const QString name = TDirectoryEntries::NameOf(path);
#ifdef Q_OS_WIN
    const auto options = QRegularExpression::CaseInsensitiveOption;
#else
    const auto options = QRegularExpression::NoPatternOption;
#endif
    const QRegularExpression form(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(name + BackupMark) +
                                            QStringLiteral("[0-9]+_[0-9]+(-[0-9]+)?")),
        options);
    m_copyOwner = DirectoryListing::Facts(*m_dir, name).Owner;
    QList<TEntryFacts> entries;
    for (const TEntryFacts &entry : DirectoryListing::Entries(*m_dir, nullptr))
        if (form.match(entry.Name).hasMatch())
            entries << entry;
    std::sort(entries.begin(), entries.end(),
              [](const TEntryFacts &a, const TEntryFacts &b) { return a.Name < b.Name; });
    for (const TEntryFacts &entry : entries) {
        const QString backup = path + entry.Name.mid(name.size());
        if (const QString why = NotABackup(entry); !why.isEmpty()) {
            // A directory or the like named so is plainly none: only what could pass for
            // a backup is named.
            if (entry.Kind == PrivateFiles::TKind::File || entry.Kind == PrivateFiles::TKind::Link)
                m_refused
                    << QStringLiteral("Skipping backup %1: %2").arg(NativePath::Shown(backup), why);
            continue;
        }
        m_backups << backup;
        m_changed << (entry.ChangedMs ? entry.ChangedMs : std::numeric_limits<qint64>::min());
    }
}

TBackupListing::~TBackupListing() = default;

QString TBackupListing::Error() const
{
    return m_dir->Error();
}

QString TBackupListing::NotABackup(const TEntryFacts &facts) const
{
    using PrivateFiles::TKind;
    switch (facts.Kind) {
    case TKind::File:
        break;
    case TKind::Link:
        return QStringLiteral("it is a symbolic link");
    default:
        return QStringLiteral("it is not a regular file");
    }
    // A second name is no backup, unless it is the copy's own (a replace cut short between
    // its link and its rename left the old file under both names).
    if (facts.Links != 1 &&
        !m_dir->Facts(facts.Name).SameFile(m_dir->Facts(TDirectoryEntries::NameOf(m_path))))
        return QStringLiteral("it has %1 names (a hard link)").arg(facts.Links);
    // Anyone who may write the directory may leave a file named like a backup there: only
    // the copy's owner's, or this account's own, are the copy's backups.
    if (!facts.Mine && facts.Owner != m_copyOwner)
        return QStringLiteral("it belongs to another account (%1), neither the copy's owner nor "
                              "this account")
            .arg(DirectoryListing::OwnerShown(facts));
    return {};
}

qint64 TBackupListing::ChangedMs(const QString &backup) const
{
    const qsizetype at = m_backups.indexOf(backup);
    return at < 0 ? std::numeric_limits<qint64>::min() : m_changed.at(at);
}

bool TBackupListing::Open(const QString &backup, QFile &in) const
{
    if (!m_backups.contains(backup))
        return false;
    const QString name = TDirectoryEntries::NameOf(m_path) + backup.mid(m_path.size());
    TEntryFacts opened;
    QString reason;
    if (!DirectoryListing::OpenFile(*m_dir, name, in, &opened, &reason))
        return false;
    opened.Name = name;
    if (!NotABackup(opened).isEmpty()) {
        in.close();
        return false;
    }
    return true;
}

QStringList BackupsOf(const QString &path)
{
    return TBackupListing(path).Backups();
}

QList<QDateTime> BackupTimes(const QString &suffix)
{
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("([1-9][0-9]{3})([0-9]*)_([0-9]+)")));
    const QRegularExpressionMatch match = form.match(suffix);
    if (!match.hasMatch())
        return {};
    const int year = match.capturedView(1).toInt();

    QList<QDate> dates;
    for (const QList<int> &cut : Cuts(match.capturedView(2), 2)) {
        const QDate date(year, cut[0], cut[1]);
        if (date.isValid())
            dates << date;
    }
    QList<QTime> times;
    for (const QList<int> &cut : Cuts(match.capturedView(3), 3)) {
        if (QTime::isValid(cut[0], cut[1], cut[2]))
            times << QTime(cut[0], cut[1], cut[2]);
    }

    QList<QDateTime> readings;
    for (const QDate &date : dates) {
        for (const QTime &time : times)
            readings << QDateTime(date, time, QTimeZone::utc());
    }
    std::sort(readings.begin(), readings.end());
    return readings;
}

QStringList BackupsNewestFirst(const TBackupListing &listing)
{
    QList<TCandidate> candidates;
    for (const QString &backup : listing.Backups()) {
        const qsizetype suffixAt = backup.lastIndexOf(BackupMark) + BackupMark.size();
        candidates << CandidateOf(backup, backup.mid(suffixAt), listing.ChangedMs(backup));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TCandidate &a, const TCandidate &b) { return IsNewer(a, b); });
    QStringList newestFirst;
    for (const TCandidate &candidate : candidates)
        newestFirst << candidate.Path;
    return newestFirst;
}

QStringList BackupsNewestFirst(const QString &path)
{
    return BackupsNewestFirst(TBackupListing(path));
}

QString NewestBackup(const TBackupListing &listing)
{
    const QStringList backups = BackupsNewestFirst(listing);
    return backups.isEmpty() ? QString() : backups.front();
}

QString NewestBackup(const QString &path)
{
    return NewestBackup(TBackupListing(path));
}

QString EarlierVersion(const TBackupListing &listing, const QString &path)
{
    const QStringList backups = BackupsNewestFirst(listing);
    const TDirectoryEntries &dir = listing.Directory();
    QString reason;
    const std::unique_ptr<QFile> current = dir.OpenRead(TDirectoryEntries::NameOf(path), &reason);
    if (!current)
        return backups.isEmpty() ? QString() : backups.front();
    const TFileFacts facts = TDirectoryEntries::FactsOf(*current);
    for (const QString &backup : backups) {
        if (dir.Facts(TDirectoryEntries::NameOf(backup)).SameFile(facts))
            continue;
        QFile file;
        if (listing.Open(backup, file) && !SameContents(file, *current))
            return backup;
    }
    return {};
}

QString EarlierVersion(const QString &path)
{
    return EarlierVersion(TBackupListing(path), path);
}

TRestoreCopy::TResult TRestoreCopy::Run(const QString &path, const QDateTime &now) const
{
    TResult result;
    RemoveLeftovers(path, OnLog);
    // One handle on the copy's directory for the listing, the backup's reading and the steps.
    const TBackupListing listing(path);
    if (!listing.Error().isEmpty()) {
        result.Outcome = TOutcome::SetAsideFailed;
        result.Error = QStringLiteral("Cannot open the directory of %1: %2")
                           .arg(NativePath::Shown(path), listing.Error());
        Log(QStringLiteral("Error %1 restoring %2").arg(result.Error, NativePath::Shown(path)));
        return result;
    }
    for (const QString &line : listing.Refused())
        Log(line);
    const bool missing =
        listing.Directory().Kind(TDirectoryEntries::NameOf(path)) == PrivateFiles::TKind::Missing;
    result.Backup = EarlierVersion(listing, path);
    if (result.Backup.isEmpty()) {
        result.Outcome = TOutcome::NoBackup;
        Log(listing.Backups().isEmpty()
                ? QStringLiteral("No backup of %1 to restore").arg(NativePath::Shown(path))
                : QStringLiteral("No backup of %1 holds another version to restore")
                      .arg(NativePath::Shown(path)));
        return result;
    }
    if (missing)
        Log(QStringLiteral("Found backup %1 but no copy at %2: an interrupted replace left it")
                .arg(NativePath::Shown(result.Backup), NativePath::Shown(path)));
    result.SetAside = missing ? result.Backup : RolledBackName(path, now);
    Log(QStringLiteral("Restoring %1 from %2")
            .arg(NativePath::Shown(path), NativePath::Shown(result.Backup)));
    // A backup sits where the copy's users may write: it is read relative to the folder
    // searched, as a file itself, never through a link.
    TSetAsideSteps watch;
    watch.OnLog = OnLog;
    watch.OnBlock = OnBlock;
    watch.SkipWhenSame = false;
    watch.Directory = &listing.Directory();
    watch.OpenSource = [&](QFile &in) { return listing.Open(result.Backup, in); };
    const TSetAsideResult steps =
        SetAsideAndCopy(path, result.SetAside, result.Backup, Words, watch);
    result.SetAside = missing ? QString() : steps.Aside;
    result.Outcome = OutcomeOf(steps.Outcome);
    result.Error = steps.Error;
    result.PutBackError = steps.PutBackError;
    return result;
}

void TRestoreCopy::Log(const QString &line) const
{
    if (OnLog)
        OnLog(line);
}
