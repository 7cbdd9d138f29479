#pragma once

#include <QString>

/// The run's outcome in the system's log of programs: on Windows the Application event
/// log under the source "payroll-update", whose message table is compiled into
/// payroll-update.exe (the installer registers the source and points it there).
namespace EventLog {

/// The event of each outcome: the identifiers the message table gives them.
enum class TEventId : unsigned {
    Succeeded = 1000, ///< exit status 0
    Partial = 1001,   ///< exit status 2: some copies failed, or the search was incomplete
    Failed = 1002,    ///< exit status 1 or any other failure
    Available = 1003, ///< exit status 100: --check found an update
};

/// The event of a run that ended with `exitStatus`.
TEventId ForExitStatus(int exitStatus);

/// Writes the event of `exitStatus` with `outcome` as its text (information for success
/// and an available update, a warning for a partial run, an error otherwise). False when
/// the log cannot be written to, and off Windows (syslog carries the outcome there).
bool Report(int exitStatus, const QString &outcome);

} // namespace EventLog
