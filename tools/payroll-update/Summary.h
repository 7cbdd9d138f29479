#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

/// What one run did, for the exit status and the --json summary.
struct TSummary
{
    struct TCopy
    {
        QString Path;
        QString Backup;  ///< the backup made or used; empty when none
        QString Outcome; ///< "replaced", "would-replace", "restored", "no-backup", ...
        QString Error;   ///< why it failed; empty when it did not
        bool Failed = false;
        bool Changed = false; ///< the installed file now holds other bytes
        /// Older backups removed after the replace (--keep); in a dry run, those that would be.
        QStringList RemovedBackups;
        /// Why older backups that should have gone are still there.
        QStringList BackupErrors;
    };

    QString Command; ///< "update", "check" or "restore"
    bool DryRun = false;
    QString Server;      ///< the server setting, every server it lists
    QString DeliveredBy; ///< the server the package came from; empty when none
    QString Package;     ///< the downloaded package; empty when none counted
    qint64 Bytes = 0;    ///< bytes the download received
    QString Extracted;   ///< the extracted payroll file; empty when none
    /// A place the search could not search: the outcome is incomplete.
    struct TSkipped
    {
        QString Path;
        QString Reason;
    };

    QStringList Drives;
    qint64 Directories = 0; ///< directories the search went through
    QList<TCopy> Copies;
    QList<TSkipped> Skipped;
    /// Why the run stopped before the copies (or why it changed nothing); empty otherwise.
    QString Error;

    /// A check: what is known of the package on the server against the one downloaded here
    /// last ("same", "different", "unknown"), and why.
    QString PackageState;
    QString PackageReason;

    /// 0 when every copy was updated or restored (a dry run: when copies were found), 1 when
    /// nothing was changed because an earlier step failed or nothing was found, 2 when some
    /// copies failed or the search could not search some places (it may have missed copies).
    /// A check: 0 when every copy found holds the server's package and the search was
    /// complete, 100 when some copy is behind or it is not known whether it is, 1 when the
    /// check failed or found no copy, 2 when every copy found is up to date but some places
    /// could not be searched.
    int ExitStatus() const;
    /// Exit status of a check that found an update available.
    static constexpr int UpdateAvailable = 100;
    /// The run's outcome in one line, as the end of the log, syslog and the Windows event
    /// log have it: what was changed, or why nothing was.
    QString OutcomeLine() const;
    /// One JSON object, with the exit status in it.
    QByteArray Json() const;
};
