#include "ftp/LocalFileStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/file.h>
#endif

namespace {

[[noreturn]] void Fail(LocalFileStream::Access access, const QString &fileName,
                       const QString &reason)
{
    const QString what = access == LocalFileStream::Create ? QStringLiteral("Cannot create file")
                                                           : QStringLiteral("Cannot open file");
    throw std::runtime_error(
        (what + QStringLiteral(" \"") + fileName + QStringLiteral("\". ") + reason).toStdString());
}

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
        mode |= QIODevice::ReadWrite | QIODevice::ExistingOnly;
        break;
    case OpenRead:
        mode |= QIODevice::ReadOnly;
        break;
    }
    if (!m_file.open(mode))
        Fail(access, fileName, m_file.errorString());

#ifdef Q_OS_UNIX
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
#else
    Q_UNUSED(sharing);
#endif

    if (access == Create && !m_file.resize(0)) {
        const QString reason = m_file.errorString();
        m_file.close();
        Fail(access, fileName, reason);
    }
    m_buffer = std::make_unique<char[]>(BufferSize);
    QIODevice::open((access == OpenRead ? QIODevice::ReadOnly : QIODevice::WriteOnly) |
                    QIODevice::Unbuffered);
}

LocalFileStream::~LocalFileStream()
{
    close();
}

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
    m_buffered = 0;
    return ok;
}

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
    return std::max(m_file.size(), m_file.pos() + m_buffered);
}

bool LocalFileStream::seek(qint64 pos)
{
    if (!flush() || !m_file.seek(pos))
        return false;
    return QIODevice::seek(pos);
}
