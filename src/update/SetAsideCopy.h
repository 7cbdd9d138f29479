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

/// Who watches the steps of SetAsideAndCopy, and where the source is.
struct TSetAsideSteps
{
    /// "Renaming" and "Copy", each raised just before the step it names (the new copy is
    /// staged and flushed before either), and on trouble "Error" and the put-back lines.
    std::function<void(const QString &line)> OnLog;
    /// Asked after each block of the staged copy; true gives the copy up, the installed
    /// file left as it was.
    std::function<bool()> OnBlock;
    /// True: a file that already holds the source's bytes is left alone (UpToDate).
    bool SkipWhenSame = true;
    /// The directory of `path`, opened once by the caller (the one it chose the source in);
    /// null: SetAsideAndCopy opens it by its name.
    const TDirectoryEntries *Directory = nullptr;
    /// Opens the source for reading, e.g. relative to Directory; empty: `source` is opened
    /// by its path. `source` then only names it in the lines.
    std::function<bool(QFile &in)> OpenSource;
};

enum class TSetAsideOutcome {
    Copied,               ///< `source` is in place, the old file kept under the aside name
    UpToDate,             ///< the file holds the source's bytes already: nothing was done
    InUse,                ///< another process holds the file under a lock: left alone
    SetAsideFailed,       ///< the old file could not be kept: the file is left as it was
    CopyFailed,           ///< the new copy could not be made: the file is left as it was
    CopyFailedPutBack,    ///< the copy failed after the set-aside, and the old file is back
    CopyFailedNotPutBack, ///< the copy failed and the set-aside file could not be put back
    CopiedNotFlushed      ///< the new copy is in place, but its directory was not flushed
};

struct TSetAsideResult
{
    TSetAsideOutcome Outcome = TSetAsideOutcome::SetAsideFailed;
    /// The name the old file is kept under: the one asked for, or with "-2", "-3", ... when
    /// that one is taken; for a place that held no file, the name given.
    QString Aside;
    /// Why the set-aside or the copy failed (or who holds the file), as the log shows it;
    /// empty when copied or up to date.
    QString Error;
    /// Why the set-aside file could not be renamed back, naming both paths; empty otherwise.
    QString PutBackError;
};

/// Puts a copy of `source` in the place of the file `path` so that the name holds one
/// complete file at every instant, whatever stops the run: the copy is written under a
/// name of its own in `path`'s directory (created new, never through a link), flushed to
/// stable storage and given the old file's owner, group, mode and extended attributes;
/// only then does the old file get the name `aside` (a second name, a hard link) and the
/// new one take `path` in one rename, and the directory is flushed. Where hard links are
/// impossible the old file is renamed to `aside` and the new one renamed in. On Windows
/// ReplaceFileW makes both moves. When nothing is at `path` (a swap cut short earlier
/// left only its backup), the copy is put there and `aside` is taken as the backup that
/// already exists. Every step names its entry relative to the directory opened once.
TSetAsideResult SetAsideAndCopy(const QString &path, const QString &aside, const QString &source,
                                const TSetAsideWords &words, const TSetAsideSteps &steps);

/// The names of staged copies that SetAsideAndCopy and the extraction write beside the
/// file `name`: "." + name + "." + letters and digits.
bool IsStagedName(const QString &entry, const QString &name);
/// A new name for a staged copy of `name`.
QString StagedName(const QString &name);

/// Removes the staged copies beside the file `path` that an interrupted run left: regular
/// files of the running account or of `path`'s owner that nobody holds locked. Each one
/// removed gives a line through `log`. Returns how many were removed.
int RemoveLeftovers(const QString &path, const std::function<void(const QString &)> &log);
