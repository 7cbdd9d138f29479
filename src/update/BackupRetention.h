#pragma once

#include <QString>
#include <QStringList>

#include <functional>

/// What keeping the newest backups of one installed file did.
struct TBackupRetention
{
    /// The backups removed (in a dry run: that would be), oldest last.
    QStringList Removed;
    /// One line for each backup that should have gone and did not, with the reason.
    QStringList Errors;
};

/// Keeps the `keep` newest backups of the installed file `path` (BackupsNewestFirst weighs
/// them) and removes the older ones. Only the backups a restore would take count (TBackupListing:
/// our own names beside the copy, regular files of one name, the copy's owner's or this
/// account's); every step goes through the handle of the copy's directory, and an entry is
/// removed only when it is still the file that was listed and is no name of the copy itself,
/// never through a link. `keep` below 1 keeps one: the backup a replace has just made is
/// never removed. With `dryRun` nothing is removed: Removed lists what would go once a
/// replace has added its backup (the keep - 1 newest of those there now stay).
TBackupRetention KeepNewestBackups(const QString &path, int keep, bool dryRun = false,
                                   const std::function<void(const QString &line)> &log = {});
