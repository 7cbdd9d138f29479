#pragma once

#include <QString>

#include <functional>

/// The words a caller of SetAsideAndCopy puts into its log lines and messages; each "%1" is
/// the installed file, each "%2" the name it is set aside under.
struct TSetAsideWords
{
    /// Ends each error line: "Error MESSAGE <Activity> PATH".
    const char *Activity;
    /// The error when the file cannot be set aside, before ": REASON".
    const char *SetAsideError;
    /// The log line raised before the set-aside file is renamed back.
    const char *PutBack;
    /// The error when the set-aside file cannot be renamed back, before ": REASON".
    const char *PutBackError;
};

enum class TSetAsideOutcome {
    Copied,              ///< `source` is in place, the old file kept under `aside`
    SetAsideFailed,      ///< the rename was refused: the file is left as it was
    CopyFailedPutBack,   ///< the copy failed and the old file is back in its place
    CopyFailedNotPutBack ///< the copy failed and `aside` could not be renamed back
};

struct TSetAsideResult
{
    TSetAsideOutcome Outcome = TSetAsideOutcome::SetAsideFailed;
    /// Why the set-aside or the copy failed, as the log shows it; empty when copied.
    QString Error;
    /// Why the set-aside file could not be renamed back, naming both paths; empty otherwise.
    QString PutBackError;
};

/// Puts a copy of `source` in the place of the file `path` without ever leaving the place
/// without a working file: `path` is renamed to `aside` (a rename that never replaces), then
/// `source` is copied to `path`; when the copy fails, `aside` is renamed back to `path`.
/// Raises "Renaming", "Copy" and, on trouble, "Error" and the put-back lines through `log`
/// (which may be empty), each before the step it names.
TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words,
                                const std::function<void(const QString &line)> &log);
