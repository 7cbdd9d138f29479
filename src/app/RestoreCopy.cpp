#include "app/RestoreCopy.h"

#include "app/FileUtils.h"
#include "app/SetAsideCopy.h"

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
    /// The earliest and the latest reading of its name; invalid when it has none.
    QDateTime First, Last;
    /// When its metadata changed last, in milliseconds since the epoch.
    qint64 Changed = std::numeric_limits<qint64>::min();
};

TCandidate CandidateOf(const QString &backup, const QString &suffix)
{
    TCandidate candidate;
    candidate.Path = backup;
    const QList<QDateTime> times = BackupTimes(suffix);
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
        return TRestoreCopy::TOutcome::Restored;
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
                                            QStringLiteral("[0-9]+_[0-9]+")),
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

QString NewestBackup(const QString &path)
{
    std::optional<TCandidate> newest;
    const qsizetype suffixAt = path.size() + BackupMark.size();
    for (const QString &backup : BackupsOf(path)) {
        TCandidate candidate = CandidateOf(backup, backup.mid(suffixAt));
        if (!newest || IsNewer(candidate, *newest))
            newest = std::move(candidate);
    }
    return newest ? newest->Path : QString();
}

TRestoreCopy::TResult TRestoreCopy::Run(const QString &path, const QDateTime &now) const
{
    TResult result;
    result.Backup = NewestBackup(path);
    if (result.Backup.isEmpty()) {
        result.Outcome = TOutcome::NoBackup;
        Log(QStringLiteral("No backup of %1 to restore").arg(path));
        return result;
    }
    result.SetAside = RolledBackName(path, now);
    Log(QStringLiteral("Restoring %1 from %2").arg(path, result.Backup));
    // A backup sits where the copy's users may write: it is read only as a file itself.
    TSetAsideSteps watch;
    watch.OnLog = OnLog;
    watch.SourceMayBeLink = false;
    const TSetAsideResult steps =
        SetAsideAndCopy(path, result.SetAside, result.Backup, Words, watch);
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
