#pragma once

// The servers of UpdateHost() are read with ServerAddress::SplitList and ServerAddress::Parse.
#include "settings/ServerAddress.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Where the updater meets the operating system: environment, temporary
// directory, the drives a search can start from, and the message pump.
namespace Platform {

/// Directory separator of the platform ("\\" on Windows, "/" elsewhere).
QChar PathSeparator();

/// The window's working directory (the downloaded package, the extracted file), private to
/// the operator's account as Windows' TEMP is, always ending in the separator.
/// Windows: TEMP (empty or unset gives the bare separator, the current drive's root).
/// POSIX: TMPDIR when it is set and private (a directory of the account's own that nobody
/// else may enter); else XDG_RUNTIME_DIR when it is private; else the directory
/// PrivateTempName in TMPDIR (in /tmp when TMPDIR is unset), which PrepareTempDirectory makes.
QString TempDirectory();

/// The name of the window's own working directory in a shared temporary directory:
/// PrivateTempPrefix() and the account's number (on Windows its name).
QString PrivateTempName();
/// "payroll-updater-": the searches leave out every account's own such directory.
QString PrivateTempPrefix();

/// Readies TempDirectory(): makes the account's own directory (mode 0700) when that is the
/// one. Empty when the directory can be used, else the one line why not ("Working directory
/// /tmp/payroll-updater-1000 refused: it belongs to another account (uid 1001)"), when it
/// exists with another owner, wider rights or as a link. Windows: always empty.
QString PrepareTempDirectory();

/// The working places of the updater's own tools, which a search of the drives leaves out:
/// `Directories` are not entered (payroll-update's working directory for this account and
/// root's, the window's own directory in a shared temporary directory), `Files` are not
/// listed (the extracted file in each working place, the window's TEMP included).
struct OwnPlaces
{
    QStringList Directories;
    QStringList Files;
};
OwnPlaces OwnWorkingPlaces();

/// The directory payroll-update keeps its working files in (the package, the extracted
/// file): PAYROLL_UPDATE_STATE when set; else on Windows LOCALAPPDATA\payroll-update (for
/// the system account a folder of its own profile); on POSIX /var/lib/payroll-update for
/// root, else XDG_STATE_HOME/payroll-update or ~/.local/state/payroll-update; the
/// temporary directory's payroll-update-<account> when none of these is known. Without
/// the trailing separator.
QString StateDirectory();

/// The file of the machine-wide lock that lets one update run at a time (TUpdateLock):
/// PAYROLL_UPDATE_LOCK when set; else on Windows ProgramData\payroll-update\update.lock;
/// on POSIX /var/lib/payroll-updater/update.lock, in a directory only root may write.
QString UpdateLockPath();

/// The operator's account name: USERNAME on Windows, USER else LOGNAME elsewhere, else
/// the name of the account the process runs as.
QString AccountName();

/// The update server as "host" or "host:port" (UpdateSettings::Host: PAYROLL_UPDATE_HOST,
/// else the machine settings, else the build setting); empty when none is set.
QString UpdateHost();

/// The publisher's public key (base64) update packages must be signed with
/// (UpdateSettings::Key: PAYROLL_UPDATE_KEY, else the machine settings, else the build
/// setting); empty when none is set.
QString UpdateKey();

/// PEM file of the certificate authorities that may vouch for a TLS update server
/// (UpdateSettings::CaFile: PAYROLL_UPDATE_CA, else the machine settings, else the build
/// setting); empty for the system's authorities.
QString UpdateCaFile();

/// True for a mount that the drive selector offers: a local or network
/// filesystem that holds files, not a kernel pseudo filesystem.
bool IsDriveMount(const QString &mountPoint, const QByteArray &fsType);

/// The drives of this machine. Windows: drive letters ("C"). POSIX: mount
/// paths of the filesystems IsDriveMount accepts, "/" first, the rest sorted.
QStringList MachineDrives();

/// The drive the selector starts on: "C" on Windows, "/" elsewhere.
QString DefaultDrive();

/// Directory a search of `drive` starts in ("C:" on Windows, the mount path elsewhere).
/// On Windows a path longer than a letter and its colon is a directory in the drive's
/// place, and starts the search as it is, in native separators.
QString DriveRoot(const QString &drive);

/// Handles all pending events of the GUI thread, then returns.
void ProcessMessages();

} // namespace Platform
