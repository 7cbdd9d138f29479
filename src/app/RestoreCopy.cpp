#include "app/RestoreCopy.h"

#include "app/FileUtils.h"
#include "app/SetAsideCopy.h"
#include "files/DirectoryEntries.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"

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

TCandidate CandidateOf(const QString &backup, const QString &suffix)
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
    const QDateTime changed = QFileInfo(backup).metadataChangeTime();
    if (changed.isValid())
        candidate.Changed = changed.toMSecsSinceEpoch();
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

QStringList BackupsOf(const QString &path)
{
    const QFileInfo file(path);
    const QString name = file.fileName();
#ifdef Q_OS_WIN
    const auto options = QRegularExpression::CaseInsensitiveOption;
#else
    const auto options = QRegularExpression::NoPatternOption;
#endif
    const QRegularExpression form(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(name + BackupMark) +
                                            QStringLiteral("[0-9]+_[0-9]+(-[0-9]+)?")),
        options);
    QStringList backups;
    // A link named like a backup is none: a restore never reads through one.
    const QStringList entries =
        file.dir().entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QString &entry : entries) {
        if (form.match(entry).hasMatch())
            backups << path + entry.mid(name.size());
    }
    return backups;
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

QStringList BackupsNewestFirst(const QString &path)
{
    QList<TCandidate> candidates;
    const qsizetype suffixAt = path.size() + BackupMark.size();
    for (const QString &backup : BackupsOf(path))
        candidates << CandidateOf(backup, backup.mid(suffixAt));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TCandidate &a, const TCandidate &b) { return IsNewer(a, b); });
    QStringList newestFirst;
    for (const TCandidate &candidate : candidates)
        newestFirst << candidate.Path;
    return newestFirst;
}

QString NewestBackup(const QString &path)
{
    const QStringList backups = BackupsNewestFirst(path);
    return backups.isEmpty() ? QString() : backups.front();
}

QString EarlierVersion(const QString &path)
{
    const QStringList backups = BackupsNewestFirst(path);
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path));
    QString reason;
    const std::unique_ptr<QFile> current = dir.OpenRead(TDirectoryEntries::NameOf(path), &reason);
    if (!current)
        return backups.isEmpty() ? QString() : backups.front();
    const TFileFacts facts = TDirectoryEntries::FactsOf(*current);
    for (const QString &backup : backups) {
        const QString name = TDirectoryEntries::NameOf(backup);
        if (dir.Facts(name).SameFile(facts))
            continue;
        const std::unique_ptr<QFile> file = dir.OpenRead(name, &reason);
        if (file && !SameContents(*file, *current))
            return backup;
    }
    return {};
}

TRestoreCopy::TResult TRestoreCopy::Run(const QString &path, const QDateTime &now) const
{
    TResult result;
    RemoveLeftovers(path, OnLog);
    const bool missing = PrivateFiles::KindOf(path) == PrivateFiles::TKind::Missing;
    result.Backup = EarlierVersion(path);
    if (result.Backup.isEmpty()) {
        result.Outcome = TOutcome::NoBackup;
        Log(BackupsOf(path).isEmpty()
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
    watch.SourceBesideFile = true;
    watch.SkipWhenSame = false;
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
