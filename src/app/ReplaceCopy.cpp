#include "app/ReplaceCopy.h"

#include "app/FileUtils.h"

#include <QDateTime>

#include <exception>

TReplaceCopy::TResult TReplaceCopy::Run(const QString &path, const QString &source,
                                        const QDateTime &now) const
{
    TResult result;
    result.Backup = BackupName(path, now);
    const auto failed = [&](const QString &error) {
        result.Error = error;
        Log(QStringLiteral("Error %1 replacing %2").arg(error, path));
    };

    Log(QStringLiteral("Replacing ") + path);
    Log(QStringLiteral("Renaming %1 to %2").arg(path, result.Backup));
    // Never copy over a file that is not backed up.
    QString reason;
    if (!RenameFile(path, result.Backup, &reason)) {
        result.Outcome = TOutcome::BackupFailed;
        failed(QStringLiteral("Cannot back up %1 as %2: %3").arg(path, result.Backup, reason));
        return result;
    }

    Log(QStringLiteral("Copy %1 to %2").arg(source, path));
    try {
        CopyFileTo(source, path);
        result.Outcome = TOutcome::Replaced;
        return result;
    } catch (const std::exception &error) {
        failed(QString::fromUtf8(error.what()));
    }

    // The old copy goes back to its place, so the installation keeps a working file.
    Log(QStringLiteral("Restoring %1 from %2").arg(path, result.Backup));
    if (RenameFile(result.Backup, path, &reason)) {
        result.Outcome = TOutcome::CopyFailedRestored;
    } else {
        result.Outcome = TOutcome::CopyFailedNotRestored;
        result.RestoreError =
            QStringLiteral("Cannot restore %1 from %2: %3").arg(path, result.Backup, reason);
        Log(QStringLiteral("Error %1 replacing %2").arg(result.RestoreError, path));
    }
    return result;
}

void TReplaceCopy::Log(const QString &line) const
{
    if (OnLog)
        OnLog(line);
}
