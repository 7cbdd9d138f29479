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
    };

    QString Command; ///< "update" or "restore"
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

    /// 0 when every copy was updated or restored (a dry run: when copies were found), 1 when
    /// nothing was changed because an earlier step failed or nothing was found, 2 when some
    /// copies failed or the search could not search some places (it may have missed copies).
    int ExitStatus() const;
    /// The run's outcome in one line, as the end of the log, syslog and the Windows event
    /// log have it: what was changed, or why nothing was.
    QString OutcomeLine() const;
    /// One JSON object, with the exit status in it.
    QByteArray Json() const;
};
