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
    if (std::any_of(Copies.begin(), Copies.end(), [](const TCopy &copy) { return copy.Failed; }))
        return 2;
    return Error.isEmpty() && Skipped.isEmpty() ? 0 : 2;
}

QByteArray TSummary::Json() const
{
    QJsonArray copies;
    for (const TCopy &copy : Copies)
        copies.append(
            QJsonObject{{QStringLiteral("path"), NativePath::Shown(copy.Path)},
                        {QStringLiteral("backup"), TextOrNull(NativePath::Shown(copy.Backup))},
                        {QStringLiteral("outcome"), copy.Outcome},
                        {QStringLiteral("error"), TextOrNull(copy.Error)}});
    QJsonArray skipped;
    for (const TSkipped &gap : Skipped)
        skipped.append(QJsonObject{{QStringLiteral("path"), NativePath::Shown(gap.Path)},
                                   {QStringLiteral("reason"), gap.Reason}});
    QStringList drives;
    for (const QString &drive : Drives)
        drives << NativePath::Shown(drive);
    const QJsonObject summary{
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
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}
