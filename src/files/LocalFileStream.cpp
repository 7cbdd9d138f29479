/*
 * Reads or writes one local file as a QIODevice over a QFile, with its own write buffer in
 * between. The constructor opens the file, takes the requested sharing, empties the file for
 * Create, and throws when one of these steps fails. Written bytes wait in m_buffer for the file's
 * current position, so whatever reads, moves, renames, syncs, duplicates or closes the file calls
 * flush() first; size() adds the waiting bytes instead.
 */
#include "files/LocalFileStream.h"

#include "files/NativePath.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <QDir>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// Thrown out of the constructor, so ~LocalFileStream() does not run: a raw descriptor that m_file
// has not taken over must be closed before calling this.
[[noreturn]] void Fail(LocalFileStream::Access access, const QString &fileName,
                       const QString &reason)
{
    const bool creating = access == LocalFileStream::Create || access == LocalFileStream::CreateNew;
    const QString what =
        creating ? QStringLiteral("Cannot create file") : QStringLiteral("Cannot open file");
    throw std::runtime_error(
        (what + QStringLiteral(" \"") + fileName + QStringLiteral("\". ") + reason).toStdString());
}

#ifdef Q_OS_WIN
// Opens `file` under `fileName` with the share mode of `sharing`, which Windows holds
// against every other open while the file is open; false with `reason` set when it cannot.
bool OpenShared(QFile &file, const QString &fileName, LocalFileStream::Access access,
                LocalFileStream::Sharing sharing, QIODevice::OpenMode mode, QString *reason)
{
    // FILE_SHARE_DELETE is absent from all three modes, so nobody else can open the file for
    // deletion or renaming meanwhile.
    const DWORD share = sharing == LocalFileStream::ShareAny ? FILE_SHARE_READ | FILE_SHARE_WRITE
                        : sharing == LocalFileStream::DenyWriters ? FILE_SHARE_READ
                                                                  : 0;
    const bool reading = access == LocalFileStream::OpenRead;
    // DELETE lets RenameTo give the open file its final name.
    const bool own = access == LocalFileStream::CreateNew || access == LocalFileStream::OpenOwn;
    // OPEN_ALWAYS keeps the content of an existing file; the constructor empties it once the share
    // mode is held. For the two own modes a link is opened itself instead of its target, which
    // lets the attribute check below see it.
    const HANDLE handle = CreateFileW(NativePath::Long(fileName).c_str(),
                                      reading ? GENERIC_READ
                                      : own   ? GENERIC_READ | GENERIC_WRITE | DELETE
                                              : GENERIC_READ | GENERIC_WRITE,
                                      share, nullptr,
                                      access == LocalFileStream::Create      ? OPEN_ALWAYS
                                      : access == LocalFileStream::CreateNew ? CREATE_NEW
                                                                             : OPEN_EXISTING,
                                      own ? FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT
                                          : FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = qt_error_string(int(GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (access == LocalFileStream::OpenOwn &&
        (!GetFileInformationByHandle(handle, &info) ||
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))) {
        *reason = QStringLiteral("it is no regular file");
        CloseHandle(handle);
        return false;
    }
    // Another name of the file would receive every byte written here.
    if (access == LocalFileStream::OpenOwn && info.nNumberOfLinks != 1) {
        *reason = QStringLiteral("it has another name (a hard link)");
        CloseHandle(handle);
        return false;
    }
    // On success the descriptor owns the handle: failures above this call use CloseHandle, later
    // ones only _close, or the handle would be closed twice.
    const int fd = _open_osfhandle(intptr_t(handle), (reading ? _O_RDONLY : _O_RDWR) | _O_BINARY);
    if (fd < 0) {
        *reason = qt_error_string(errno);
        CloseHandle(handle);
        return false;
    }
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        *reason = file.errorString();
        _close(fd);
        return false;
    }
    return true;
}
#endif

} // namespace

LocalFileStream::LocalFileStream(const QString &fileName, Access access, Sharing sharing)
    : m_file(fileName), m_name(fileName)
{
    // ReadWrite instead of WriteOnly: WriteOnly would empty the file before
    // the lock below is held, destroying a file another transfer still writes.
    QIODevice::OpenMode mode = QIODevice::Unbuffered;
    // ExistingOnly makes a missing file an error where QFile opens by name. Where a descriptor is
    // handed over, the system call has already decided that, and the mode only tells QFile what it
    // may do.
    switch (access) {
    case Create:
    case CreateNew:
        mode |= QIODevice::ReadWrite;
        break;
    case OpenWrite:
    case OpenOwn:
        mode |= QIODevice::ReadWrite | QIODevice::ExistingOnly;
        break;
    case OpenRead:
        mode |= QIODevice::ReadOnly;
        break;
    }
#ifdef Q_OS_WIN
    QString reason;
    if (!OpenShared(m_file, fileName, access, sharing, mode, &reason))
        Fail(access, fileName, reason);
#else
    // These two modes need flags that QFile does not offer: O_NOFOLLOW refuses a link as the last
    // part of the path, and O_EXCL refuses any existing entry.
    if (access == CreateNew || access == OpenOwn) {
        const int fd = access == CreateNew
                           ? ::open(QFile::encodeName(fileName).constData(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                           : ::open(QFile::encodeName(fileName).constData(),
                                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            Fail(access, fileName, QString::fromLocal8Bit(std::strerror(errno)));
        // Filled only for OpenOwn, the one mode that reads it. Asking the descriptor rather than
        // the name ensures that the file checked is the file opened.
        struct stat st;
        if (access == OpenOwn &&
            (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
            ::close(fd);
            Fail(access, fileName, QStringLiteral("it is no regular file of this account"));
        }
        // Another name of the file would receive every byte written here.
        if (access == OpenOwn && st.st_nlink != 1) {
            ::close(fd);
            Fail(access, fileName, QStringLiteral("it has another name (a hard link)"));
        }
        if (!m_file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
            const QString reason = m_file.errorString();
            ::close(fd);
            Fail(access, fileName, reason);
        }
    } else if (!m_file.open(mode)) {
        Fail(access, fileName, m_file.errorString());
    }
#endif

#ifdef Q_OS_UNIX
    // flock() binds only processes that also use it, unlike the Windows share mode. DenyWriters
    // takes a shared lock, so several such holders coexist, while DenyAll excludes them; LOCK_NB
    // reports a conflict at once instead of waiting.
    if (sharing != ShareAny) {
        const int operation = (sharing == DenyAll ? LOCK_EX : LOCK_SH) | LOCK_NB;
        if (::flock(m_file.handle(), operation) != 0) {
            const int error = errno;
            m_file.close();
            Fail(access, fileName,
                 error == EWOULDBLOCK ? QStringLiteral("The file is being used by another process.")
                                      : QString::fromLocal8Bit(std::strerror(error)));
        }
    }
#endif

    if (access == Create && !m_file.resize(0)) {
        const QString reason = m_file.errorString();
        m_file.close();
        Fail(access, fileName, reason);
    }
    // The stream itself is opened in one direction, even where m_file can do both. Unbuffered
    // keeps QIODevice from adding a second buffer, whose bytes flush() would not know about.
    // isOpen() becomes true only here.
    m_buffer = std::make_unique<char[]>(BufferSize);
    QIODevice::open((access == OpenRead ? QIODevice::ReadOnly : QIODevice::WriteOnly) |
                    QIODevice::Unbuffered);
}

LocalFileStream::~LocalFileStream()
{
    close();
}

// A second call does nothing, so the destructor may follow an explicit close(). The result of
// flush() is not passed on: a caller that must know whether the last bytes were written calls
// flush() or SyncToDisk() first.
void LocalFileStream::close()
{
    if (!isOpen())
        return;
    flush();
    QIODevice::close();
    m_file.close();
}

bool LocalFileStream::flush()
{
    if (m_buffered == 0)
        return true;
    const bool ok = WriteThrough(m_buffer.get(), m_buffered);
    // Reset after a failure too, so a later flush() or close() does not write the same bytes
    // again.
    m_buffered = 0;
    return ok;
}

// flush() only hands the bytes to the system; the call after it makes the system put them on the
// disk. The order matters, since bytes still in m_buffer would be missed.
bool LocalFileStream::SyncToDisk()
{
    if (!flush())
        return false;
#ifdef Q_OS_WIN
    if (!FlushFileBuffers(HANDLE(_get_osfhandle(m_file.handle())))) {
        setErrorString(qt_error_string(int(GetLastError())));
        return false;
    }
#else
    if (fsync(m_file.handle()) != 0) {
        setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
#endif
    return true;
}

// One write may take fewer bytes than asked: of 10 bytes, 6 may go first and the remaining 4 in
// the next round. Zero counts as failure, as the loop would otherwise not end.
bool LocalFileStream::WriteThrough(const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = m_file.write(data, size);
        if (written <= 0) {
            setErrorString(m_file.errorString());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

qint64 LocalFileStream::writeData(const char *data, qint64 size)
{
    if (m_buffered + size > BufferSize && !flush())
        return -1;
    // Nothing is waiting here: with bytes in the buffer, a block this large exceeds BufferSize in
    // the test above and flushes them first. Writing directly therefore keeps the order.
    if (size >= BufferSize)
        return WriteThrough(data, size) ? size : -1;
    std::memcpy(m_buffer.get() + m_buffered, data, size_t(size));
    m_buffered += size;
    return size;
}

// Duplicates the open handle instead of opening the name again, which the stream's own share mode
// could refuse on Windows. On POSIX the duplicate shares the flock() lock, which lasts until both
// are closed. Returns null on failure.
std::unique_ptr<QFile> LocalFileStream::OpenReader()
{
    if (!m_file.isOpen() || !flush())
        return nullptr;
    auto reader = std::make_unique<QFile>(m_name);
#ifdef Q_OS_WIN
    HANDLE copy = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, HANDLE(_get_osfhandle(m_file.handle())), process, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    const int fd = _open_osfhandle(intptr_t(copy), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(copy);
        return nullptr;
    }
    if (!reader->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        return nullptr;
    }
#else
    const int fd = fcntl(m_file.handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (!reader->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
#endif
    // The duplicate shares its file position with m_file, which stands wherever the last write or
    // seek left it.
    reader->seek(0);
    return reader;
}

// Returns an empty string on success, otherwise the reason. An existing file at the new name is
// replaced on both platforms.
QString LocalFileStream::RenameTo(const QString &newName)
{
    if (!m_file.isOpen())
        return QStringLiteral("the file is not open");
    if (!flush())
        return errorString();
#ifdef Q_OS_WIN
    const std::wstring target = NativePath::Long(newName);
    // The structure already holds one character of the name, which leaves room for a terminating
    // zero. FileNameLength counts bytes without it: 10 characters give 20.
    const size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<char> buffer(bytes, 0);
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.c_str(), target.size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(HANDLE(_get_osfhandle(m_file.handle())), FileRenameInfo, info,
                                    DWORD(bytes)))
        return qt_error_string(int(GetLastError()));
#else
    if (::rename(QFile::encodeName(m_name).constData(), QFile::encodeName(newName).constData()) !=
        0)
        return QString::fromLocal8Bit(std::strerror(errno));
#endif
    // A later RenameTo() on POSIX starts from this name, so it must follow each successful rename.
    m_name = newName;
    return {};
}

qint64 LocalFileStream::readData(char *data, qint64 maxSize)
{
    if (!flush())
        return -1;
    return m_file.read(data, maxSize);
}

// Waiting bytes count only where they reach past the end. In a file of 100 bytes with 30 waiting,
// position 40 gives 100 and position 90 gives 120.
qint64 LocalFileStream::size() const
{
    return std::max(m_file.size(), m_file.pos() + m_buffered);
}

// Waiting bytes belong at the old position, so they go out before the move. QIODevice's own
// position changes only after the file's has.
bool LocalFileStream::seek(qint64 pos)
{
    if (!flush() || !m_file.seek(pos))
        return false;
    return QIODevice::seek(pos);
}
