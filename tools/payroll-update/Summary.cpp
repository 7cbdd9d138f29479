/*
 * Turns the record of one run into its three reports: the process exit status, a one-line outcome
 * for the logs, and the JSON summary. The status is never stored. It is worked out from the
 * command, the copies, the skipped places and the error, and both the line and the JSON ask for it
 * again, so the three agree as long as the record no longer changes between the calls. Everything
 * here only reads the record, so the run has to have filled it in first.
 */
#include "Summary.h"

#include "files/NativePath.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// Absent text becomes JSON null instead of "", so the key stays in the object and a reader tests
// for one thing only.
QJsonValue TextOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

int TSummary::ExitStatus() const
{
    // Must come first: any_of over an empty list is false, so a run that found nothing could
    // otherwise end as 0. Skipped places do not turn this 1 into a 2.
    if (Copies.isEmpty())
        return 1;
    if (Command == QLatin1String("check")) {
        // An error makes a check 1 even when copies were found; for the other commands the same
        // error gives 2 below.
        if (!Error.isEmpty())
            return 1;
        // Anything but "up-to-date" counts, "unknown" included: nine current copies and one
        // unknown give 100. This also outranks skipped places.
        if (std::any_of(Copies.begin(), Copies.end(), [](const TCopy &copy) {
                return copy.Outcome != QLatin1String("up-to-date");
            }))
            return UpdateAvailable;
        return Skipped.isEmpty() ? 0 : 2;
    }
    // One failed copy is enough for 2, and so is every copy failing; 1 is left to runs without
    // copies.
    if (std::any_of(Copies.begin(), Copies.end(), [](const TCopy &copy) { return copy.Failed; }))
        return 2;
    return Error.isEmpty() && Skipped.isEmpty() ? 0 : 2;
}

QString TSummary::OutcomeLine() const
{
    const auto count = [this](const auto &pick) {
        return qsizetype(std::count_if(Copies.begin(), Copies.end(), pick));
    };
    const auto copies = [](qsizetype n) {
        return n == 1 ? QStringLiteral("1 copy") : QStringLiteral("%1 copies").arg(n);
    };
    const int status = ExitStatus();
    if (status == 100)
        return QStringLiteral("An update is available");
    if (status == 1)
        return Error.isEmpty() ? QStringLiteral("Nothing changed")
                               : QStringLiteral("Nothing changed: ") + Error;
    // Only 0 and 2 are left for a check here, and both mean that every copy is up to date, so the
    // full count can be given as holding the package.
    if (Command == QLatin1String("check")) {
        QString line =
            (status == 0 ? QStringLiteral("Up to date: ") : QStringLiteral("Incomplete: ")) +
            QStringLiteral("%1 holding the server's package").arg(copies(Copies.size()));
        if (!Skipped.isEmpty())
            line += QStringLiteral("; %1 could not be searched")
                        .arg(Skipped.size() == 1 ? QStringLiteral("1 place")
                                                 : QStringLiteral("%1 places").arg(Skipped.size()));
        return line;
    }
    const qsizetype failed = count([](const TCopy &copy) { return copy.Failed; });
    // What is neither failed nor changed is reported as up to date: 5 copies with 1 failed and 3
    // changed leave 1. The sum holds only while no copy carries both flags.
    const qsizetype changed = count([](const TCopy &copy) { return copy.Changed; });
    const bool restore = Command == QLatin1String("restore");
    QStringList parts;
    if (DryRun)
        parts << QStringLiteral("%1 would be %2")
                     .arg(copies(Copies.size() - failed),
                          restore ? QStringLiteral("restored") : QStringLiteral("replaced"));
    else if (restore)
        parts << QStringLiteral("%1 restored").arg(copies(changed));
    else
        parts << QStringLiteral("%1 replaced").arg(copies(changed))
              << QStringLiteral("%1 up to date").arg(Copies.size() - failed - changed);
    if (failed > 0)
        parts << QStringLiteral("%1 failed").arg(failed);
    QString line = (status == 0 ? QStringLiteral("Done: ") : QStringLiteral("Incomplete: ")) +
                   parts.join(QStringLiteral(", "));
    if (!Skipped.isEmpty())
        line += QStringLiteral("; %1 could not be searched")
                    .arg(Skipped.size() == 1 ? QStringLiteral("1 place")
                                             : QStringLiteral("%1 places").arg(Skipped.size()));
    // Past the early returns, an error outside a check always comes with status 2, so it explains
    // an "Incomplete" line.
    if (status != 0 && !Error.isEmpty())
        line += QStringLiteral("; ") + Error;
    return line;
}

QByteArray TSummary::Json() const
{
    QJsonArray copies;
    QStringList behind;
    for (const TCopy &copy : Copies) {
        QJsonObject entry{{QStringLiteral("path"), NativePath::Shown(copy.Path)},
                          {QStringLiteral("backup"), TextOrNull(NativePath::Shown(copy.Backup))},
                          {QStringLiteral("outcome"), copy.Outcome},
                          {QStringLiteral("error"), TextOrNull(copy.Error)}};
        // Both keys appear together or not at all, so readers must treat them as optional; one of
        // the two lists may be empty.
        if (!copy.RemovedBackups.isEmpty() || !copy.BackupErrors.isEmpty()) {
            QStringList removed;
            for (const QString &backup : copy.RemovedBackups)
                removed << NativePath::Shown(backup);
            entry.insert(QStringLiteral("removed_backups"), QJsonArray::fromStringList(removed));
            entry.insert(QStringLiteral("backup_errors"),
                         QJsonArray::fromStringList(copy.BackupErrors));
        }
        copies.append(entry);
        // Copies with outcome "unknown" are not listed, so update_available can be true while this
        // list is empty.
        if (copy.Outcome == QLatin1String("behind"))
            behind << NativePath::Shown(copy.Path);
    }
    QJsonArray skipped;
    for (const TSkipped &gap : Skipped)
        skipped.append(QJsonObject{{QStringLiteral("path"), NativePath::Shown(gap.Path)},
                                   {QStringLiteral("reason"), gap.Reason}});
    QStringList drives;
    for (const QString &drive : Drives)
        drives << NativePath::Shown(drive);
    QJsonObject summary{
        {QStringLiteral("command"), Command},
        {QStringLiteral("dry_run"), DryRun},
        {QStringLiteral("server"), Server},
        {QStringLiteral("delivered_by"), TextOrNull(DeliveredBy)},
        {QStringLiteral("package"), TextOrNull(Package)},
        {QStringLiteral("bytes"), Bytes},
        {QStringLiteral("extracted"), TextOrNull(Extracted)},
        {QStringLiteral("drives"), QJsonArray::fromStringList(drives)},
        {QStringLiteral("directories_searched"), Directories},
        {QStringLiteral("copies"), copies},
        {QStringLiteral("skipped"), skipped},
        {QStringLiteral("exit_status"), ExitStatus()},
        {QStringLiteral("error"), TextOrNull(Error)},
    };
    if (Command == QLatin1String("check")) {
        const int status = ExitStatus();
        summary.insert(QStringLiteral("update_available"), status == UpdateAvailable);
        // Whether every copy's state is known, or some could not be told without the package.
        summary.insert(QStringLiteral("known"),
                       std::none_of(Copies.begin(), Copies.end(), [](const TCopy &copy) {
                           return copy.Outcome == QLatin1String("unknown");
                       }));
        summary.insert(QStringLiteral("behind"), QJsonArray::fromStringList(behind));
        summary.insert(QStringLiteral("package_state"), TextOrNull(PackageState));
        summary.insert(QStringLiteral("package_reason"), TextOrNull(PackageReason));
    }
    // The bytes are UTF-8, which main relies on when it decodes them for stdout.
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}
