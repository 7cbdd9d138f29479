#include "update/FileUtils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "files/FileSteps.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"

#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

EFileError::EFileError(const QString &message) : std::runtime_error(message.toStdString()) {}

QString EFileError::Message() const
{
    return QString::fromUtf8(what());
}

namespace {

constexpr qint64 BlockSize = 8192;

QString ExpandFileName(const QString &name)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(name).absoluteFilePath()));
}

#ifdef Q_OS_WIN
// The volume and index that identify the file `path` leads to; false when it cannot be
// opened for that.
bool FileIdentity(const QString &path, BY_HANDLE_FILE_INFORMATION &info)
{
    const HANDLE handle = CreateFileW(NativePath::Long(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return known;
}
#endif

// Creating the destination would empty the source itself (another name for the same file).
bool SameFile(QFile &openSource, const QString &destination)
{
#ifdef Q_OS_WIN
    // Names differ in case, in short forms, or as hard links; the identity does not.
    BY_HANDLE_FILE_INFORMATION src, dst;
    return FileIdentity(openSource.fileName(), src) && FileIdentity(destination, dst) &&
           src.dwVolumeSerialNumber == dst.dwVolumeSerialNumber &&
           src.nFileIndexHigh == dst.nFileIndexHigh && src.nFileIndexLow == dst.nFileIndexLow;
#else
    struct stat src, dst;
    return fstat(openSource.handle(), &src) == 0 &&
           stat(QFile::encodeName(destination).constData(), &dst) == 0 &&
           src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
#endif
}

// Removes what a failed copy wrote: the file behind the destination name, when that is a
// plain file (a device or a directory is never removed).
void RemovePartial(const QString &destination)
{
    const QString target = QFileInfo(destination).canonicalFilePath();
    if (!target.isEmpty() && QFileInfo(target).isFile())
        QFile::remove(target);
}

} // namespace

void CopyFileTo(const QString &source, const QString &destination)
{
    QString target = ExpandFileName(destination);
    if (QFileInfo(target).isDir()) {
        if (!target.endsWith(QDir::separator()))
            target += QDir::separator();
        target += QFileInfo(source).fileName();
    }
    std::vector<char> buffer(BlockSize);

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(source));
    const QString cannotCreate = QStringLiteral("Cannot create file %1").arg(target);
    if (SameFile(in, target))
        throw EFCreateError(cannotCreate);
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw EFCreateError(cannotCreate);

    try {
        // A short read means the end of the file; a read error is reported, not taken for it.
        for (;;) {
            const qint64 got = in.read(buffer.data(), BlockSize);
            if (got < 0)
                throw EReadError(
                    QStringLiteral("Cannot read file %1: %2").arg(source, in.errorString()));
            // A write may take only some of the block (the disk fills up on the way): the
            // rest is written again, so the write that fails names the system's reason.
            for (qint64 done = 0; done < got;) {
                const qint64 put = out.write(buffer.data() + done, got - done);
                if (put <= 0)
                    throw EWriteError(
                        QStringLiteral("Cannot write file %1: %2").arg(target, out.errorString()));
                done += put;
            }
            if (got < BlockSize)
                break;
        }
        out.close();
        if (out.error() != QFileDevice::NoError)
            throw EWriteError(
                QStringLiteral("Cannot write file %1: %2").arg(target, out.errorString()));
    } catch (const EFileError &) {
        out.close();
        RemovePartial(target);
        throw;
    }
}

bool RenameFile(const QString &from, const QString &to, QString *reason)
{
#ifdef Q_OS_WIN
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    if (MoveFileExW(NativePath::Long(from).c_str(), NativePath::Long(to).c_str(), 0))
        return true;
    if (reason)
        *reason = qt_error_string(int(GetLastError()));
    return false;
#else
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Filesystems without the no-replace flag: link() refuses an existing name as well.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        if (link(src.constData(), dst.constData()) == 0) {
            if (unlink(src.constData()) == 0)
                return true;
            const int error = errno;
            unlink(dst.constData());
            errno = error;
        }
    }
    if (reason)
        *reason = qt_error_string(errno);
    return false;
#endif
}

namespace {

// Year, month, day + "_" + hour, minute, second, in decimal without leading zeros.
QString Stamp(const QDateTime &when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    return QString::number(date.year()) + QString::number(date.month()) +
           QString::number(date.day()) + QLatin1Char('_') + QString::number(time.hour()) +
           QString::number(time.minute()) + QString::number(time.second());
}

} // namespace

QString BackupName(const QString &path, const QDateTime &when)
{
    return path + QStringLiteral(".bak") + Stamp(when);
}

QString RolledBackName(const QString &path, const QDateTime &when)
{
    return path + QStringLiteral(".rolledback") + Stamp(when);
}

namespace {

/// Bytes moved in one step of CopyContents: large enough that the calls cost little, small
/// enough that an interrupt is seen at once.
constexpr qint64 ContentsBlock = 4 * 1024 * 1024;
constexpr qint64 CompareBlock = 1024 * 1024;

#ifndef Q_OS_WIN
QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

} // namespace

void CopyContents(QFile &in, QFile &out, const QString &shownSource,
                  const QString &shownDestination, const std::function<bool()> &giveUp)
{
    const auto writeFailed = [&](const QString &reason) {
        return EWriteError(
            QStringLiteral("Cannot write file %1: %2").arg(shownDestination, reason));
    };
    const auto readFailed = [&](const QString &reason) {
        return EReadError(QStringLiteral("Cannot read file %1: %2").arg(shownSource, reason));
    };
    const auto stopped = [&] {
        return EWriteError(
            QStringLiteral("Cannot write file %1: the copy was interrupted").arg(shownDestination));
    };
#ifdef Q_OS_LINUX
    // In the kernel, without the bytes passing through this process.
    bool inKernel = true;
    for (;;) {
        if (FileSteps::Fails("write"))
            throw writeFailed(FileSteps::InjectedReason());
        const ssize_t moved =
            copy_file_range(in.handle(), nullptr, out.handle(), nullptr, size_t(ContentsBlock), 0);
        if (moved == 0)
            return;
        if (moved < 0) {
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF) {
                inKernel = false;
                break;
            }
            if (errno == EINTR)
                continue;
            throw writeFailed(SystemError(errno));
        }
        if (giveUp && giveUp())
            throw stopped();
    }
    if (inKernel)
        return;
#endif
    std::vector<char> buffer(static_cast<size_t>(1024 * 1024));
    for (;;) {
        const qint64 got = in.read(buffer.data(), qint64(buffer.size()));
        if (got < 0)
            throw readFailed(in.errorString());
        if (got == 0)
            return;
        if (FileSteps::Fails("write"))
            throw writeFailed(FileSteps::InjectedReason());
        for (qint64 done = 0; done < got;) {
            const qint64 put = out.write(buffer.data() + done, got - done);
            if (put <= 0)
                throw writeFailed(out.errorString());
            done += put;
        }
        if (giveUp && giveUp())
            throw stopped();
    }
}

bool FlushToDisk(QFile &file, QString *reason)
{
    if (FileSteps::Fails("sync")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    file.flush();
#ifdef Q_OS_WIN
    if (FlushFileBuffers(HANDLE(_get_osfhandle(file.handle()))))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
#else
    if (fsync(file.handle()) == 0)
        return true;
    *reason = SystemError(errno);
    return false;
#endif
}

bool SameContents(QFile &a, QFile &b)
{
    if (a.size() != b.size() || !a.seek(0) || !b.seek(0))
        return false;
    std::vector<char> left(static_cast<size_t>(CompareBlock));
    std::vector<char> right(static_cast<size_t>(CompareBlock));
    for (;;) {
        const qint64 gotA = a.read(left.data(), CompareBlock);
        const qint64 gotB = b.read(right.data(), CompareBlock);
        if (gotA < 0 || gotB < 0 || gotA != gotB)
            return false;
        if (gotA == 0)
            return true;
        if (std::memcmp(left.data(), right.data(), size_t(gotA)) != 0)
            return false;
    }
}

#ifdef Q_OS_WIN

QString KeepOwnership(QFile &, QFile &)
{
    return {};
}

QString HeldByAnother(QFile &file)
{
    // A byte range that the payroll system locks cannot be read meanwhile.
    OVERLAPPED at{};
    if (!LockFileEx(HANDLE(_get_osfhandle(file.handle())),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &at))
        return QStringLiteral("in use by another process");
    UnlockFileEx(HANDLE(_get_osfhandle(file.handle())), 0, MAXDWORD, MAXDWORD, &at);
    return {};
}

#else

namespace {

/// Copies the extended attributes of `from` to `to`: user attributes, access lists and
/// security labels alike. A filesystem without them has nothing to copy.
QString CopyExtendedAttributes(int from, int to)
{
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP ? QString() : SystemError(errno);
    if (size == 0)
        return {};
    std::vector<char> names(static_cast<size_t>(size));
    size = flistxattr(from, names.data(), names.size());
    if (size < 0)
        return SystemError(errno);
    for (ssize_t at = 0; at < size;) {
        const char *name = names.data() + at;
        at += ssize_t(std::strlen(name)) + 1;
        const ssize_t length = fgetxattr(from, name, nullptr, 0);
        if (length < 0)
            return SystemError(errno);
        std::vector<char> value(static_cast<size_t>(length) + 1);
        const ssize_t got = fgetxattr(from, name, value.data(), value.size());
        if (got < 0)
            return SystemError(errno);
        if (FileSteps::Fails("xattr"))
            return FileSteps::InjectedReason();
        if (fsetxattr(to, name, value.data(), size_t(got), 0) != 0 && errno != ENOTSUP)
            return QStringLiteral("%1: %2").arg(QString::fromLatin1(name), SystemError(errno));
    }
    return {};
}

} // namespace

QString KeepOwnership(QFile &from, QFile &to)
{
    struct stat st;
    if (fstat(from.handle(), &st) != 0)
        return SystemError(errno);
    // The owner first: changing it clears the set-user and set-group bits the mode sets.
    struct stat now;
    if (fstat(to.handle(), &now) != 0)
        return SystemError(errno);
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
        if (FileSteps::Fails("chown"))
            return FileSteps::InjectedReason();
        if (fchown(to.handle(), st.st_uid, st.st_gid) != 0)
            return QStringLiteral("its owner %1:%2 cannot be kept: %3")
                .arg(st.st_uid)
                .arg(st.st_gid)
                .arg(SystemError(errno));
    }
    if (FileSteps::Fails("chmod"))
        return FileSteps::InjectedReason();
    if (fchmod(to.handle(), st.st_mode & 07777) != 0)
        return QStringLiteral("its mode cannot be kept: ") + SystemError(errno);
    if (const QString why = CopyExtendedAttributes(from.handle(), to.handle()); !why.isEmpty())
        return QStringLiteral("its extended attributes cannot be kept: ") + why;
    return {};
}

QString HeldByAnother(QFile &file)
{
    const int fd = file.handle();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    // Record locks (fcntl), which flock does not see.
    struct flock probe
    {
    };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        return probe.l_pid > 0 ? QStringLiteral("in use by process %1").arg(probe.l_pid)
                               : QStringLiteral("in use by another process");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        const qint64 holder = PrivateFiles::FlockHolder(st.st_dev, st.st_ino);
        return holder > 0 ? QStringLiteral("in use by process %1").arg(holder)
                          : QStringLiteral("in use by another process");
    }
    return {};
}

#endif
