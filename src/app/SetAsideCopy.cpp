#include "app/SetAsideCopy.h"

#include "app/FileUtils.h"

#include <exception>

TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words,
                                const std::function<void(const QString &line)> &log)
{
    const auto say = [&](const QString &line) {
        if (log)
            log(line);
    };
    const auto sayError = [&](const QString &error) {
        say(QStringLiteral("Error %1 %2 %3").arg(error, QLatin1String(words.Activity), path));
    };
    TSetAsideResult result;
    const auto failed = [&](const QString &error) {
        result.Error = error;
        sayError(error);
    };

    say(QStringLiteral("Renaming %1 to %2").arg(path, aside));
    // Never copy over a file that is not kept under another name.
    QString reason;
    if (!RenameFile(path, aside, &reason)) {
        result.Outcome = TSetAsideOutcome::SetAsideFailed;
        failed(QStringLiteral("%1: %2").arg(
            QString::fromLatin1(words.SetAsideError).arg(path, aside), reason));
        return result;
    }

    say(QStringLiteral("Copy %1 to %2").arg(source, path));
    try {
        CopyFileTo(source, path);
        result.Outcome = TSetAsideOutcome::Copied;
        return result;
    } catch (const std::exception &error) {
        failed(QString::fromUtf8(error.what()));
    }

    // The old file goes back to its place, so the installation keeps a working file.
    say(QString::fromLatin1(words.PutBack).arg(path, aside));
    if (RenameFile(aside, path, &reason)) {
        result.Outcome = TSetAsideOutcome::CopyFailedPutBack;
    } else {
        result.Outcome = TSetAsideOutcome::CopyFailedNotPutBack;
        result.PutBackError = QStringLiteral("%1: %2").arg(
            QString::fromLatin1(words.PutBackError).arg(path, aside), reason);
        sayError(result.PutBackError);
    }
    return result;
}
