/*
 * Maps a run's exit status to an event and, on Windows, writes it to the event log with the
 * outcome as its text; elsewhere Report only returns false.
 */
#include "EventLog.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <string>

namespace EventLog {

TEventId ForExitStatus(int exitStatus)
{
    switch (exitStatus) {
    case 0:
        return TEventId::Succeeded;
    case 2:
        return TEventId::Partial;
    case 100:
        return TEventId::Available;
    // Status 1 lands here, and so does any value not listed above.
    default:
        return TEventId::Failed;
    }
}

bool Report(int exitStatus, const QString &outcome)
{
#ifdef Q_OS_WIN
    HANDLE source = RegisterEventSourceW(nullptr, L"payroll-update");
    if (!source)
        return false;
    const TEventId id = ForExitStatus(exitStatus);
    // Starts as an error, so Failed needs no branch of its own.
    WORD type = EVENTLOG_ERROR_TYPE;
    if (id == TEventId::Succeeded || id == TEventId::Available)
        type = EVENTLOG_INFORMATION_TYPE;
    else if (id == TEventId::Partial)
        type = EVENTLOG_WARNING_TYPE;
    const std::wstring text = outcome.toStdWString();
    // Holds only a pointer into text, which therefore has to live until ReportEventW returns.
    LPCWSTR strings[] = {text.c_str()};
    const bool written = ReportEventW(source, type, 0, DWORD(id), nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
    return written;
#else
    Q_UNUSED(exitStatus);
    Q_UNUSED(outcome);
    return false;
#endif
}

} // namespace EventLog
