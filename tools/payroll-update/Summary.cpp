#include "Summary.h"

#include "files/NativePath.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

QJsonValue TextOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

int TSummary::ExitStatus() const
{
    if (Copies.isEmpty())
        return 1;
    if (Command == QLatin1String("check")) {
        if (!Error.isEmpty())
            return 1;
        if (std::any_of(Copies.begin(), Copies.end(), [](const TCopy &copy) {
                return copy.Outcome != QLatin1String("up-to-date");
            }))
            return UpdateAvailable;
        return Skipped.isEmpty() ? 0 : 2;
    }
    if (std::any_of(Copies.begin(), Copies.end(), [](const TCopy &copy) { return copy.Failed; }))
        return 2;
    return Error.isEmpty() && Skipped.isEmpty() ? 0 : 2;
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
        if (!copy.RemovedBackups.isEmpty() || !copy.BackupErrors.isEmpty()) {
            QStringList removed;
            for (const QString &backup : copy.RemovedBackups)
                removed << NativePath::Shown(backup);
            entry.insert(QStringLiteral("removed_backups"), QJsonArray::fromStringList(removed));
            entry.insert(QStringLiteral("backup_errors"),
                         QJsonArray::fromStringList(copy.BackupErrors));
        }
        copies.append(entry);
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
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}
