#include "Commands.h"

#include "Console.h"
#include "ServerCheck.h"
#include "Summary.h"
#include "ToolConsole.h"

#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "files/UpdateLock.h"
#include "ftp/FtpCli.h"
#include "settings/MachineSettings.h"
#include "update/BackupRetention.h"
#include "update/ClientSetup.h"
#include "update/DriveSearch.h"
#include "update/FileUtils.h"
#include "update/PackageCheck.h"
#include "update/PackageDelivery.h"
#include "update/PackageDownload.h"
#include "update/PackageExtract.h"
#include "update/Platform.h"
#include "update/ReplaceCopy.h"
#include "update/RestoreCopy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

/// Where the search of `drive` starts: a bare drive letter ("C", "C:") is the drive's root as
/// the window has it; any longer path is taken as it is, in the system's own separators.
QString SearchRoot(const QString &drive)
{
    // "C" and "C:" count as a drive letter, while "C:\" has three characters and is taken as a
    // path. The empty check has to come before front(), which must not be called on an empty
    // string.
    const bool letter = drive.size() <= 2 && !drive.isEmpty() && drive.front().isLetter() &&
                        (drive.size() == 1 || drive.at(1) == QLatin1Char(':'));
    return letter ? Platform::DriveRoot(drive) : QDir::toNativeSeparators(drive);
}

/// Whether `path` (its bytes as NativePath keeps them) leads to a directory; `exists` says
/// whether anything is there.
bool IsDirectory(const QString &path, bool *exists)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    *exists = info.exists();
    return info.isDir();
#else
    struct stat st;
    *exists = stat(NativePath::Encode(path).constData(), &st) == 0;
    return *exists && S_ISDIR(st.st_mode);
#endif
}

/// The first of `dirs` that is the directory `path` (POSIX: the same device and inode;
/// Windows: the same path, ignoring ASCII case); empty when none is.
QString SameDirectoryIn(const QString &path, const QStringList &dirs)
{
#ifdef Q_OS_WIN
    const auto key = [](const QString &dir) {
        QString cleaned = QDir::toNativeSeparators(QDir::cleanPath(dir));
        while (cleaned.size() > 3 && cleaned.endsWith(QLatin1Char('\\')))
            cleaned.chop(1);
        return TDriveSearch::UpperAscii(cleaned);
    };
    for (const QString &dir : dirs)
        if (key(dir) == key(path))
            return dir;
#else
    struct stat here;
    if (stat(NativePath::Encode(path).constData(), &here) != 0)
        return {};
    for (const QString &dir : dirs) {
        struct stat st;
        if (stat(NativePath::Encode(dir).constData(), &st) == 0 && st.st_dev == here.st_dev &&
            st.st_ino == here.st_ino)
            return dir;
    }
#endif
    return {};
}

/// A drive that is not a directory stops the run before anything changes: a mistyped drive
/// must not pass for a drive without copies.
bool DrivesExist(const TRunOptions &options, TConsole &console, TSummary &summary)
{
    for (const QString &drive : options.Drives) {
        bool exists = false;
        if (!IsDirectory(SearchRoot(drive), &exists)) {
            summary.Error =
                QStringLiteral("Drive %1 cannot be searched: %2")
                    .arg(NativePath::Shown(drive), exists ? QStringLiteral("not a directory")
                                                          : QStringLiteral("no such directory"));
            console.Line(TSeverity::Error, summary.Error);
            return false;
        }
    }
    return true;
}

/// Every copy of the payroll file on the drives, `skip` (extracted files) and the working
/// places of the updater's tools left out. Drives that overlap are searched once: each
/// walk leaves out the starts of the others, which are searched as drives of their own.
/// The places the search could not search go to the summary.
QStringList FindCopies(const TRunOptions &options, const QStringList &skip, TConsole &console,
                       TSummary &summary, const TStopRequest &stop)
{
    const Platform::OwnPlaces own = Platform::OwnWorkingPlaces();
    QStringList roots;
    for (const QString &drive : options.Drives)
        roots << SearchRoot(drive);
    QStringList excluded;
    for (const QString &dir : options.Excluded) {
        bool exists = false;
        if (IsDirectory(dir, &exists)) {
            console.Line(QStringLiteral("Excluding ") + NativePath::Shown(dir));
            excluded << QDir::toNativeSeparators(dir);
        } else {
            console.Line(
                QStringLiteral("Not excluding %1: %2")
                    .arg(NativePath::Shown(dir), exists ? QStringLiteral("not a directory")
                                                        : QStringLiteral("no such directory")));
        }
    }
    QStringList found;
    for (const QString &root : roots) {
        if (const QString leftOut = SameDirectoryIn(root, excluded); !leftOut.isEmpty()) {
            console.Line(QStringLiteral("Not searching %1: excluded (%2)")
                             .arg(NativePath::Shown(root), NativePath::Shown(leftOut)));
            continue;
        }
        TDriveSearch search;
        search.SkipFiles = skip + own.Files;
        search.SkipDirectories = own.Directories + excluded;
        for (const QString &other : roots)
            if (other != root)
                search.SkipDirectories << other;
        search.SkipPrivatePrefix = Platform::PrivateTempPrefix();
        search.AbortFlag = &stop.Requested;
        search.OnLog = [&console](const QString &line) {
            // An exclusion the environment does not name (all of them off Windows) says
            // nothing here: the window keeps its lines, the tool leaves them out.
            if (line == QLatin1String("Excluding "))
                return;
            const bool problem = line.startsWith(QLatin1String("Cannot search ")) ||
                                 line.startsWith(QLatin1String("Skipping "));
            console.Line(problem ? TSeverity::Warning : TSeverity::Info, line);
        };
        search.OnShow = [&](const QString &text) {
            if (text.endsWith(Platform::PathSeparator()))
                console.Searched(++summary.Directories, found.size());
            QCoreApplication::processEvents();
        };
        search.OnFound = [&](const QString &path) {
            if (found.contains(path))
                return;
            found << path;
            console.Line(QStringLiteral("Found ") + NativePath::Shown(path));
        };
        // Where a replace was cut short only its backup is left: the copy is taken up again.
        search.OnBackupWithoutCopy = [&](const QString &path) {
            const QString backup = NewestBackup(path);
            if (backup.isEmpty())
                return;
            found << path;
            console.Line(QStringLiteral("Found backup %1 but no copy at %2")
                             .arg(NativePath::Shown(backup), NativePath::Shown(path)));
        };
        search.OnSkipped = [&](const QString &path, const QString &reason) {
            summary.Skipped << TSummary::TSkipped{path, reason};
        };
        search.Run(root, SystemFileName);
        if (stop.Requested)
            break;
        console.Line(QStringLiteral("done"));
    }
    if (stop.Requested) {
        summary.Error = QStringLiteral("Stopped by an interrupt during the search");
        console.Line(TSeverity::Error, summary.Error);
        return {};
    }
    // What could not be searched may hold copies: the outcome is incomplete, and says so.
    const QString gaps =
        QStringLiteral("%1 %2 could not be searched")
            .arg(summary.Skipped.size())
            .arg(summary.Skipped.size() == 1 ? QStringLiteral("place") : QStringLiteral("places"));
    QStringList shownDrives;
    for (const QString &drive : options.Drives)
        shownDrives << NativePath::Shown(drive);
    if (found.isEmpty()) {
        summary.Error = QStringLiteral("No copy of %1 found on %2")
                            .arg(SystemFileName, shownDrives.join(QStringLiteral(", ")));
        if (!summary.Skipped.isEmpty())
            summary.Error += QStringLiteral(" (") + gaps + QLatin1Char(')');
        console.Line(TSeverity::Error, summary.Error);
    } else if (!summary.Skipped.isEmpty()) {
        console.Line(TSeverity::Warning, QStringLiteral("Search incomplete: ") + gaps);
    }
    return found;
}

QString ReplaceOutcomeName(TReplaceCopy::TOutcome outcome)
{
    switch (outcome) {
    case TReplaceCopy::TOutcome::Replaced:
        return QStringLiteral("replaced");
    case TReplaceCopy::TOutcome::UpToDate:
        return QStringLiteral("up-to-date");
    case TReplaceCopy::TOutcome::InUse:
        return QStringLiteral("in-use");
    case TReplaceCopy::TOutcome::CopyFailed:
        return QStringLiteral("copy-failed");
    case TReplaceCopy::TOutcome::ReplacedNotFlushed:
        return QStringLiteral("replaced-not-flushed");
    case TReplaceCopy::TOutcome::BackupFailed:
        return QStringLiteral("backup-failed");
    case TReplaceCopy::TOutcome::CopyFailedRestored:
        return QStringLiteral("copy-failed-restored");
    case TReplaceCopy::TOutcome::CopyFailedNotRestored:
        return QStringLiteral("copy-failed-not-restored");
    }
    return {};
}

QString RestoreOutcomeName(TRestoreCopy::TOutcome outcome)
{
    switch (outcome) {
    case TRestoreCopy::TOutcome::Restored:
        return QStringLiteral("restored");
    case TRestoreCopy::TOutcome::NoBackup:
        return QStringLiteral("no-backup");
    case TRestoreCopy::TOutcome::InUse:
        return QStringLiteral("in-use");
    case TRestoreCopy::TOutcome::CopyFailed:
        return QStringLiteral("copy-failed");
    case TRestoreCopy::TOutcome::RestoredNotFlushed:
        return QStringLiteral("restored-not-flushed");
    case TRestoreCopy::TOutcome::SetAsideFailed:
        return QStringLiteral("set-aside-failed");
    case TRestoreCopy::TOutcome::CopyFailedPutBack:
        return QStringLiteral("copy-failed-put-back");
    case TRestoreCopy::TOutcome::CopyFailedNotPutBack:
        return QStringLiteral("copy-failed-not-put-back");
    }
    return {};
}

/// Takes the machine-wide update lock into `lock`, waiting up to --wait-lock seconds while
/// another update holds it; false, with the summary's error and its line, when another
/// update holds it still or it cannot be taken.
bool TakeUpdateLock(TUpdateLock &lock, const TRunOptions &options, TConsole &console,
                    TSummary &summary, const TStopRequest &stop)
{
    QString why = lock.Take();
    if (!why.isEmpty() && lock.Busy() && options.WaitLock > 0) {
        console.Line(QStringLiteral("Waiting up to %1 seconds for the update lock: %2")
                         .arg(options.WaitLock)
                         .arg(why));
        const QDeadlineTimer deadline(qint64(options.WaitLock) * 1000);
        while (!why.isEmpty() && lock.Busy() && !stop.Requested && !deadline.hasExpired()) {
            // The lock is asked for again every quarter of a second, the interrupt seen
            // in between.
            QEventLoop pause;
            QTimer::singleShot(250, &pause, &QEventLoop::quit);
            pause.exec();
            if (!stop.Requested)
                why = lock.Take();
        }
        if (stop.Requested)
            why = QStringLiteral("Stopped by an interrupt while waiting for the update lock");
        else if (!why.isEmpty() && lock.Busy())
            why = QStringLiteral("%1; gave up waiting after %2 seconds")
                      .arg(why)
                      .arg(options.WaitLock);
    }
    if (why.isEmpty())
        return true;
    summary.Error = why;
    console.Line(TSeverity::Error, summary.Error);
    return false;
}

/// A copy left alone because an interrupt came first.
TSummary::TCopy NotDone(const QString &path)
{
    TSummary::TCopy copy;
    copy.Path = path;
    copy.Outcome = QStringLiteral("not-done");
    copy.Error = QStringLiteral("stopped by an interrupt before this copy");
    // Marked as failed so that an interrupted run exits with 2 even when the copies before the
    // interrupt all went well.
    copy.Failed = true;
    return copy;
}

void ReportFailures(const TSummary &summary, TConsole &console)
{
    for (const TSummary::TCopy &copy : summary.Copies)
        if (copy.Failed)
            console.Line(TSeverity::Error,
                         QStringLiteral("Failed: %1 (%2)").arg(copy.Path, copy.Error));
}

} // namespace

namespace {

/// Everything before the download: a server set, the drives there, the machine's update lock
/// taken into `lock`, the settings' lines, the private working directory `workDir` (created
/// unless `create` is false). False, with the summary's error and its line, when the run
/// cannot go on.
bool PrepareUpdate(const TRunOptions &options, TConsole &console, TSummary &summary,
                   const TStopRequest &stop, TUpdateLock &lock, QString &workDir,
                   bool create = true)
{
    if (options.Server.Source == UpdateSettings::TSource::None) {
        summary.Error = QStringLiteral("No update server: give --host, set PAYROLL_UPDATE_HOST "
                                       "or the machine setting UpdateHost");
        console.Line(TSeverity::Error, summary.Error);
        return false;
    }
    // A setting from the environment or the machine that names no usable server says so
    // before anything connects (one given with --host is refused as a usage error).
    if (const QString why = ServerCheck::SettingProblem(options.Server.Value); !why.isEmpty()) {
        summary.Error = UpdateSettings::HostLine(options.Server, QStringLiteral("--host")) +
                        QStringLiteral(" cannot be used: ") + why;
        console.Line(TSeverity::Error, summary.Error);
        return false;
    }
    if (!DrivesExist(options, console, summary))
        return false;
    // One update at a time on this machine, from the download to the last replaced copy.
    // A run refused here says only why.
    if (!TakeUpdateLock(lock, options, console, summary, stop))
        return false;
    // Settings of the machine that cannot be used as they are are named before they count.
    if (const QString problem = TMachineSettings::Read().Problem; !problem.isEmpty())
        console.Line(TSeverity::Warning, problem);
    console.Line(UpdateSettings::HostLine(options.Server, QStringLiteral("--host")));
    if (const QString proxy = UpdateSettings::ProxyLine(options.Proxy, QStringLiteral("--proxy"));
        !proxy.isEmpty())
        console.Line(proxy);
    QString rateLine;
    UpdateSettings::RateLimitOf(options.RateLimit, &rateLine, QStringLiteral("--limit-rate"));
    if (!rateLine.isEmpty())
        console.Line(rateLine);
    // The package and the extracted file live where no other account can touch them: a
    // run as root must not write through a link another user put in a shared directory.
    workDir = Platform::StateDirectory();
    if (!create)
        return true;
    if (const QString why = PrivateFiles::EnsurePrivateDirectory(workDir); !why.isEmpty()) {
        summary.Error = QStringLiteral("Working directory %1 refused: %2").arg(workDir, why);
        console.Line(TSeverity::Error, summary.Error);
        return false;
    }
    return true;
}

/// The downloads of the update, with the run's settings: the package into `packagePath`.
ClientSetup::TDownloads Downloads(const TRunOptions &options, const QString &packagePath,
                                  TConsole &console, TStopRequest &stop)
{
    ClientSetup::TDownloads downloads;
    downloads.CaFile = options.CaFile;
    downloads.Proxy = options.Proxy;
    downloads.LocalPath = packagePath;
    downloads.QuitWhenDone = true;
    downloads.Resume = true;
    downloads.MinTransferBytes = options.MinRate;
    QString rateLine; // logged once, where the run's settings are
    downloads.RateLimit = UpdateSettings::RateLimitOf(options.RateLimit, &rateLine);
    downloads.Epsv = options.Epsv;
    downloads.AbortFlag = &stop.Requested;
    downloads.OnLog = [&console](const QString &line) { console.Line(line); };
    return downloads;
}

/// Delivers the package from the servers into `packagePath`; the summary gets the bytes,
/// the server that delivered and, when none did, the error.
TPackageDownload::TResult DownloadPackage(const TRunOptions &options, const QString &packagePath,
                                          TConsole &console, TSummary &summary, TStopRequest &stop)
{
    // The client as the window sets it up, with the session ended after the download; its
    // dialogue with the server is shown with --verbose.
    TFtpClient client;
    ClientSetup::Configure(client, options.Timeout, [&console](const QString &line) {
        console.Line(ToolConsole::IsFtpDialogue(line) ? TSeverity::Debug : TSeverity::Info, line);
    });
    qint64 expected = -1;
    client.OnProgress64 = [&](TCustomFtpCli *, qint64 count, bool &abort) {
        abort = stop.Requested;
        console.Progress(count, expected);
    };

    ClientSetup::TDownloads downloads = Downloads(options, packagePath, console, stop);
    downloads.OnTransferStart = [&expected](qint64 size) { expected = size; };
    TPackageDelivery delivery = ClientSetup::Delivery(options.Server.Value, downloads);
    delivery.RetryForSeconds = options.RetryFor;
    delivery.UseFleetWaits();
    stop.Client = &client;
    const TPackageDelivery::TResult delivered = delivery.Run(client);
    stop.Client = nullptr;
    const TPackageDownload::TResult &result = delivered.Download;
    summary.Bytes = result.Received;
    summary.DeliveredBy = delivered.Server;
    if (!result.Counted) {
        summary.Error = result.Failure == TPackageDownload::TFailure::Aborted
                            ? QStringLiteral("Stopped by an interrupt during the download")
                            : result.Reason;
        if (result.Reason.isEmpty())
            console.Line(TSeverity::Error, summary.Error);
    }
    return result;
}

/// Asks the servers what they have of the package (TPackageDownload::Probe), busy ones
/// again after the waits of a download; the check of the package kept at `packagePath`
/// against the first that answered, or null with the summary's error.
std::unique_ptr<TPackageCheck> ProbeServers(const TRunOptions &options, const QString &packagePath,
                                            TConsole &console, TSummary &summary,
                                            TStopRequest &stop)
{
    TFtpClient client;
    ClientSetup::Configure(client, options.Timeout,
                           [&console](const QString &line) { console.Line(line); });
    const ClientSetup::TDownloads downloads = Downloads(options, packagePath, console, stop);
    TPackageDelivery delivery = ClientSetup::Delivery(options.Server.Value, downloads);
    delivery.RetryForSeconds = options.RetryFor;
    delivery.UseFleetWaits();
    std::unique_ptr<TPackageCheck> check;
    delivery.Try = [&](const QString &server, TFtpClient &on) {
        const TPackageDownload download = downloads.Make(server);
        TPackageDownload::TServerFacts facts;
        TPackageDownload::TResult result = download.Probe(on, facts);
        if (result.Failure == TPackageDownload::TFailure::None) {
            check = std::make_unique<TPackageCheck>(download, facts);
            // The check counts as a delivery: the servers after this one are not asked.
            result.Counted = true;
        }
        return result;
    };
    stop.Client = &client;
    const TPackageDelivery::TResult asked = delivery.Run(client);
    stop.Client = nullptr;
    summary.DeliveredBy = asked.Server;
    if (!check) {
        summary.Error = asked.Download.Failure == TPackageDownload::TFailure::Aborted
                            ? QStringLiteral("Stopped by an interrupt while asking the server")
                            : asked.Download.Reason;
        if (asked.Download.Reason.isEmpty())
            console.Line(summary.Error);
    }
    return check;
}

/// Replaces each of `copies` by `extracted` after its backup (in a dry run, says what it
/// would do); copies after an interrupt are left as they are.
void ReplaceCopies(const TRunOptions &options, const QStringList &copies, const QString &extracted,
                   TConsole &console, TSummary &summary, const TStopRequest &stop)
{
    TReplaceCopy replace;
    replace.OnLog = [&console](const QString &line) { console.Line(line); };
    replace.OnBlock = [&stop] { return stop.GiveUpCopy && stop.GiveUpCopy(); };
    for (const QString &path : copies) {
        QCoreApplication::processEvents();
        if (stop.Requested) {
            summary.Copies << NotDone(path);
            continue;
        }
        const QDateTime now = QDateTime::currentDateTime();
        TSummary::TCopy copy;
        copy.Path = path;
        const auto log = [&console](const QString &line) { console.Line(line); };
        if (options.DryRun) {
            copy.Backup = BackupName(path, now);
            copy.Outcome = QStringLiteral("would-replace");
            console.Line(QStringLiteral("Would replace %1 (backup %2)").arg(path, copy.Backup));
            if (options.Keep > 0)
                copy.RemovedBackups = KeepNewestBackups(path, options.Keep, true, log).Removed;
        } else {
            const TReplaceCopy::TResult done = replace.Run(path, extracted, now);
            copy.Backup = done.Backup;
            copy.Outcome = ReplaceOutcomeName(done.Outcome);
            copy.Changed = done.Outcome == TReplaceCopy::TOutcome::Replaced ||
                           done.Outcome == TReplaceCopy::TOutcome::ReplacedNotFlushed;
            copy.Failed = done.Outcome != TReplaceCopy::TOutcome::Replaced &&
                          done.Outcome != TReplaceCopy::TOutcome::UpToDate;
            copy.Error = done.RestoreError.isEmpty()
                             ? done.Error
                             : done.Error + QStringLiteral("; ") + done.RestoreError;
            // Old backups go only once the new copy is in place and on stable storage.
            if (options.Keep > 0 && done.Outcome == TReplaceCopy::TOutcome::Replaced) {
                const TBackupRetention kept = KeepNewestBackups(path, options.Keep, false, log);
                copy.RemovedBackups = kept.Removed;
                copy.BackupErrors = kept.Errors;
            }
        }
        summary.Copies << copy;
    }
}

/// What the summary of a run that goes to the servers says before its first step: the
/// command, whether it is a dry run, the servers and the drives.
void StartSummary(const QString &command, const TRunOptions &options, TSummary &summary)
{
    summary.Command = command;
    summary.DryRun = options.DryRun;
    summary.Server = options.Server.Value;
    summary.Drives = options.Drives;
}

} // namespace

void RunUpdate(const TRunOptions &options, TConsole &console, TSummary &summary, TStopRequest &stop)
{
    StartSummary(QStringLiteral("update"), options, summary);
    TUpdateLock lock(Platform::UpdateLockPath());
    QString workDir;
    if (!PrepareUpdate(options, console, summary, stop, lock, workDir))
        return;

    const QString packagePath = workDir + Platform::PathSeparator() + TPackageDownload().FileName;
    const TPackageDownload::TResult result =
        DownloadPackage(options, packagePath, console, summary, stop);
    if (!result.Counted)
        return;
    summary.Package = packagePath;

    const TExtractResult extracted = ExtractSystemFile(packagePath, result.Package);
    if (extracted.Extracted.isEmpty()) {
        // The reader's own words say what is wrong, not where: the package and its member
        // are named before them.
        summary.Error = QStringLiteral("Cannot extract %1 from %2: %3")
                            .arg(SystemFileName, NativePath::Shown(packagePath), extracted.Error);
        console.Line(TSeverity::Error, summary.Error);
        return;
    }
    summary.Extracted = extracted.Extracted;
    console.Line(QStringLiteral("Extracted ") + extracted.Extracted);

    const QStringList copies = FindCopies(options, {extracted.Extracted}, console, summary, stop);
    ReplaceCopies(options, copies, extracted.Extracted, console, summary, stop);
    ReportFailures(summary, console);
}

void RunCheck(const TRunOptions &options, TConsole &console, TSummary &summary, TStopRequest &stop)
{
    StartSummary(QStringLiteral("check"), options, summary);
    // The lock keeps an update from replacing the package kept here while it is compared.
    TUpdateLock lock(Platform::UpdateLockPath());
    QString workDir;
    if (!PrepareUpdate(options, console, summary, stop, lock, workDir, false))
        return;
    const QString packagePath = workDir + Platform::PathSeparator() + TPackageDownload().FileName;
    const std::unique_ptr<TPackageCheck> check =
        ProbeServers(options, packagePath, console, summary, stop);
    if (!check)
        return;
    const char *const states[] = {"same", "different", "unknown"};
    summary.PackageState = QString::fromLatin1(states[int(check->Package())]);
    summary.PackageReason = check->PackageReason();
    console.Line(QStringLiteral("Package on the server: ") + check->PackageReason());

    const QStringList copies = FindCopies(options, {}, console, summary, stop);
    int behind = 0;
    int unknown = 0;
    for (const QString &path : copies) {
        QCoreApplication::processEvents();
        if (stop.Requested) {
            summary.Copies << NotDone(path);
            continue;
        }
        TSummary::TCopy copy;
        copy.Path = path;
        QString why;
        switch (check->Compare(path, &why)) {
        case TPackageCheck::TCopy::UpToDate:
            copy.Outcome = QStringLiteral("up-to-date");
            console.Line(QStringLiteral("Up to date: ") + NativePath::Shown(path));
            break;
        case TPackageCheck::TCopy::Behind:
            ++behind;
            copy.Outcome = QStringLiteral("behind");
            copy.Error = why;
            console.Line(QStringLiteral("Behind: %1 (%2)").arg(NativePath::Shown(path), why));
            break;
        case TPackageCheck::TCopy::Unknown:
            ++unknown;
            copy.Outcome = QStringLiteral("unknown");
            copy.Error = why;
            console.Line(QStringLiteral("Not known: %1 (%2)").arg(NativePath::Shown(path), why));
            break;
        }
        summary.Copies << copy;
    }
    if (copies.isEmpty() || stop.Requested)
        return;
    if (behind + unknown == 0)
        console.Line(QStringLiteral("Every copy holds the server's package"));
    else if (unknown == 0)
        console.Line(QStringLiteral("Update available: %1 of %2 copies behind")
                         .arg(behind)
                         .arg(copies.size()));
    else if (behind == 0)
        console.Line(QStringLiteral("Update possibly available: %1 of %2 copies cannot be "
                                    "compared without downloading the server's package")
                         .arg(unknown)
                         .arg(copies.size()));
    else
        console.Line(QStringLiteral("Update available: %1 of %2 copies behind, %3 not known")
                         .arg(behind)
                         .arg(copies.size())
                         .arg(unknown));
}

void RunRestore(const TRunOptions &options, TConsole &console, TSummary &summary,
                TStopRequest &stop)
{
    summary.Command = QStringLiteral("restore");
    summary.DryRun = options.DryRun;
    summary.Drives = options.Drives;
    if (!DrivesExist(options, console, summary))
        return;
    TUpdateLock lock(Platform::UpdateLockPath());
    if (!TakeUpdateLock(lock, options, console, summary, stop))
        return;

    // The extracted files of updates (ours, and the window's beside its package) are no
    // installed copies: FindCopies leaves the tools' working places out.
    const QStringList copies = FindCopies(options, {}, console, summary, stop);
    TRestoreCopy restore;
    restore.OnLog = [&console](const QString &line) { console.Line(line); };
    restore.OnBlock = [&stop] { return stop.GiveUpCopy && stop.GiveUpCopy(); };
    for (const QString &path : copies) {
        QCoreApplication::processEvents();
        if (stop.Requested) {
            summary.Copies << NotDone(path);
            continue;
        }
        TSummary::TCopy copy;
        copy.Path = path;
        if (options.DryRun) {
            copy.Backup = EarlierVersion(path);
            if (copy.Backup.isEmpty()) {
                copy.Outcome = QStringLiteral("no-backup");
                copy.Error = QStringLiteral("no backup of %1 to restore").arg(path);
                copy.Failed = true;
                console.Line(QStringLiteral("No backup of %1 to restore").arg(path));
            } else {
                copy.Outcome = QStringLiteral("would-restore");
                console.Line(QStringLiteral("Would restore %1 from %2").arg(path, copy.Backup));
            }
        } else {
            const TRestoreCopy::TResult done = restore.Run(path, QDateTime::currentDateTime());
            copy.Backup = done.Backup;
            copy.Outcome = RestoreOutcomeName(done.Outcome);
            copy.Changed = done.Outcome == TRestoreCopy::TOutcome::Restored ||
                           done.Outcome == TRestoreCopy::TOutcome::RestoredNotFlushed;
            copy.Failed = done.Outcome != TRestoreCopy::TOutcome::Restored;
            copy.Error = done.PutBackError.isEmpty()
                             ? done.Error
                             : done.Error + QStringLiteral("; ") + done.PutBackError;
            if (copy.Failed && copy.Error.isEmpty())
                copy.Error = BackupsOf(path).isEmpty()
                                 ? QStringLiteral("no backup of %1 to restore").arg(path)
                                 : QStringLiteral("no backup of %1 holds another version to "
                                                  "restore")
                                       .arg(path);
        }
        summary.Copies << copy;
    }
    ReportFailures(summary, console);
}
