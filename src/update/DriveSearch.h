#pragma once

#include <QString>
#include <QStringList>

#include <functional>

/// The breadth-first walk of one drive that lists every copy of a file. It owns no window:
/// whoever runs it shows its lines and directories, pumps messages and sets the abort flag.
/// Threads of its own may read directories ahead, but every event comes on the thread that
/// called Run, in the walk's order.
class TDriveSearch
{
public:
    // Settings
    /// Directories not entered, compared as whole paths ignoring ASCII case: by default the
    /// values of windir, ProgramW6432 and ProgramFiles(x86), an unset one giving "".
    QStringList Excluded = ExcludedFromEnvironment();
    /// Hits naming these files, ignoring ASCII case, are left out (freshly extracted copies).
    QStringList SkipFiles;
    /// Directories not entered, and not logged as Excluded is: the tools' own working
    /// directories, and the starts of other drives a run searches (each is searched once, as
    /// a drive of its own). POSIX compares the directories themselves (device and inode),
    /// Windows their paths ignoring ASCII case.
    QStringList SkipDirectories;
    /// POSIX: a directory named this and an account's number that is that account's own and
    /// closed to others is a tool's private working directory, not entered. Empty: none.
    QString SkipPrivatePrefix;
    /// Stops the walk once true; read before every directory and after each of its
    /// subdirectories.
    const bool *AbortFlag = nullptr;
    /// Threads that read directories ahead of the walk; with 0 the walk reads each one when
    /// it takes it. What the walk reports, and in which order, is the same either way.
    int Readers = DefaultReaders();

    // Events
    /// A log line: "Excluding " and each entry of Excluded, before the walk starts; "Skipping
    /// P: a symbolic link to T, not an installed copy" for a link named like the file, and
    /// "Skipping P: a directory, not an installed copy" (or "not a regular file") for other
    /// entries of that name that are no file; "Cannot search P: REASON" for each gap.
    std::function<void(const QString &line)> OnLog;
    /// A place the walk could not search (a directory it may not enter or list, a path beyond
    /// the system's limit): its path and the system's reason, after its "Cannot search" line.
    std::function<void(const QString &path, const QString &reason)> OnSkipped;
    /// The directory, then the file pattern, about to be searched; twice per directory,
    /// and the place to pump the window's messages.
    std::function<void(const QString &text)> OnShow;
    /// One copy found: its full path, with the name as the file system stores it. On POSIX
    /// bytes of a name that are no UTF-8 are kept as NativePath escapes them.
    std::function<void(const QString &path)> OnFound;
    /// A place where only backups of the file are (a replace cut short): the path the copy
    /// had. Raised after the directory's file pass, when no entry is named like the file.
    std::function<void(const QString &path)> OnBackupWithoutCopy;

    /// Walks `startDir` breadth-first (the start, then its subdirectories in listing
    /// order, then theirs) and reports every entry called `fileName`. Names beginning
    /// with "." are not entered; each directory's own entries come after its subdirectory
    /// pass. A directory that cannot be searched adds nothing and is reported (OnSkipped). A
    /// symbolic link (on Windows a reparse point) called `fileName` is no copy: it is logged
    /// with its target and left alone; so is any other entry of that name that is no file.
    void Run(const QString &startDir, const QString &fileName);

    /// One reader for each processor, at most four.
    static int DefaultReaders();
    /// The values of windir, ProgramW6432 and ProgramFiles(x86), upper-cased.
    static QStringList ExcludedFromEnvironment();
    /// `text` with the ASCII letters a to z upper-cased and nothing else changed.
    static QString UpperAscii(QString text);

private:
    bool Aborted() const { return AbortFlag && *AbortFlag; }
};
