#include "app/FileUtils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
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
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                    reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()), 0))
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
