/*
 * Presents a local file as a QIODevice that gathers small writes in a buffer and opens the file
 * under a chosen sharing rule. The constructor opens the file, takes the share mode or lock, and
 * only then empties it for Create; a failure there is thrown. Written bytes pass from writeData to
 * the buffer and through WriteThrough to m_file. Reading, seeking and closing flush first, so
 * pending bytes land where they were written. close() returns nothing, so a caller that must know
 * whether the last bytes were written calls flush() before it.
 */
#include "ftp/LocalFileStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/file.h>
#endif
#ifdef Q_OS_WIN
#include <QDir>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// Throws std::runtime_error with text such as: Cannot open file "a.txt". followed by the reason.
// It never returns, so the constructor cannot go on with a file that is not open.
[[noreturn]] void Fail(LocalFileStream::Access access, const QString &fileName,
                       const QString &reason)
{
    const QString what = access == LocalFileStream::Create ? QStringLiteral("Cannot create file")
                                                           : QStringLiteral("Cannot open file");
    throw std::runtime_error(
        (what + QStringLiteral(" \"") + fileName + QStringLiteral("\". ") + reason).toStdString());
}

#ifdef Q_OS_WIN
// Opens `file` under `fileName` with the share mode of `sharing`, which Windows holds
// against every other open while the file is open; false with `reason` set when it cannot.
bool OpenShared(QFile &file, const QString &fileName, LocalFileStream::Access access,
                LocalFileStream::Sharing sharing, QIODevice::OpenMode mode, QString *reason)
{
    // No mode includes FILE_SHARE_DELETE, so others cannot delete or rename the file while it is
    // open.
    const DWORD share = sharing == LocalFileStream::ShareAny ? FILE_SHARE_READ | FILE_SHARE_WRITE
                        : sharing == LocalFileStream::DenyWriters ? FILE_SHARE_READ
                                                                  : 0;
    const bool reading = access == LocalFileStream::OpenRead;
    // OPEN_ALWAYS creates a missing file but leaves the contents of an existing one; the
    // constructor empties it later.
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(fileName).utf16()),
                    reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, share, nullptr,
                    access == LocalFileStream::Create ? OPEN_ALWAYS : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = qt_error_string(int(GetLastError()));
        return false;
    }
    // On success the descriptor owns the handle, so cleanup changes from CloseHandle to _close
    // after this step. _O_BINARY keeps the C runtime from translating line ends.
    const int fd = _open_osfhandle(intptr_t(handle), (reading ? _O_RDONLY : _O_RDWR) | _O_BINARY);
    if (fd < 0) {
        *reason = qt_error_string(errno);
        CloseHandle(handle);
        return false;
    }
    // AutoCloseHandle hands the descriptor to QFile, which closes it with the file. If open fails,
    // it still belongs to this function.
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
    : m_file(fileName)
{
    // ReadWrite instead of WriteOnly: WriteOnly would empty the file before
    // the lock below is held, destroying a file another transfer still writes.
    QIODevice::OpenMode mode = QIODevice::Unbuffered;
    switch (access) {
    case Create:
        mode |= QIODevice::ReadWrite;
        break;
    case OpenWrite:
        // ExistingOnly keeps a missing file from being created, which ReadWrite alone would do.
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
    if (!m_file.open(mode))
        Fail(access, fileName, m_file.errorString());
#endif

#ifdef Q_OS_UNIX
    if (sharing != ShareAny) {
        // LOCK_NB makes flock fail at once instead of waiting for the other holder. Several shared
        // locks can coexist, but each conflicts with an exclusive one. The lock is advisory and
        // binds only programs that also use flock.
        const int operation = (sharing == DenyAll ? LOCK_EX : LOCK_SH) | LOCK_NB;
        if (::flock(m_file.handle(), operation) != 0) {
            // Saved first, because close() may change errno.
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
    m_buffer = std::make_unique<char[]>(BufferSize);
    // m_file is open for both directions when writing, but the device itself is write-only then,
    // so QIODevice refuses reads.
    QIODevice::open((access == OpenRead ? QIODevice::ReadOnly : QIODevice::WriteOnly) |
                    QIODevice::Unbuffered);
}

LocalFileStream::~LocalFileStream()
{
    close();
}

void LocalFileStream::close()
{
    // Makes a second close harmless, such as the destructor's after an explicit one.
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
    // The buffer is emptied even after a failed write, so the same block is not written again by a
    // later flush.
    m_buffered = 0;
    return ok;
}

bool LocalFileStream::WriteThrough(const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = m_file.write(data, size);
        // A write may take only part of the data, hence the loop; zero counts as failure, or the
        // loop could run forever.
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
    // A write that fills the buffer exactly is still copied: with BufferSize - 10 bytes pending,
    // 10 more fit, and the next byte flushes first.
    if (m_buffered + size > BufferSize && !flush())
        return -1;
    // Anything pending has been flushed by the check above, so a large block can bypass the buffer
    // without overtaking earlier bytes.
    if (size >= BufferSize)
        return WriteThrough(data, size) ? size : -1;
    std::memcpy(m_buffer.get() + m_buffered, data, size_t(size));
    m_buffered += size;
    return size;
}

qint64 LocalFileStream::readData(char *data, qint64 maxSize)
{
    if (!flush())
        return -1;
    return m_file.read(data, maxSize);
}

qint64 LocalFileStream::size() const
{
    // Counts pending bytes where they will land. A 100-byte file at position 100 with 20 pending
    // gives 120; at position 10 it stays 100.
    return std::max(m_file.size(), m_file.pos() + m_buffered);
}

bool LocalFileStream::seek(qint64 pos)
{
    // Pending bytes belong at the old position, so they go out before m_file moves. The base
    // class's position is moved last, to agree with the file's.
    if (!flush() || !m_file.seek(pos))
        return false;
    return QIODevice::seek(pos);
}
