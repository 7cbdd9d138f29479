#pragma once

#include <QString>

#include <functional>

class QFile;
class TDirectoryEntries;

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

/// Who watches the steps of SetAsideAndCopy, and how far the source is trusted.
struct TSetAsideSteps
{
    /// "Renaming", "Copy" and, on trouble, "Error" and the put-back lines, each raised
    /// before the step it names: "Copy" comes after the rename, before the new file is
    /// created.
    std::function<void(const QString &line)> OnLog;
    /// False: the source is read only when it is a file itself, not a link to one (a
    /// backup in a directory that other accounts may write to).
    bool SourceMayBeLink = true;
    /// The directory of `path`, opened once by the caller (the one it chose the source in);
    /// null: SetAsideAndCopy opens it by its name.
    const TDirectoryEntries *Directory = nullptr;
    /// Opens the source for reading, e.g. relative to Directory; empty: `source` is opened by
    /// its path. `source` then only names it in the lines.
    std::function<bool(QFile &in)> OpenSource;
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
/// without a working file: `path` is renamed to `aside` in the same directory (a rename
/// that never replaces), then the copy is created new at the name the rename freed; when
/// the copy fails, `aside` is renamed back to `path`. Nothing is written through a link:
/// a link at `path` is no installed file and is left alone, and a name taken again
/// between the rename and the copy fails the copy (a link that took it is removed so that
/// the old file goes back). On POSIX every step names its entry relative to the directory
/// opened once, and the paths' bytes are kept as the walk of the drive read them.
TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words, const TSetAsideSteps &steps);
