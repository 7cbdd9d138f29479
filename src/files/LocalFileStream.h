#pragma once

#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>

/// The local file of a transfer: a file written through a buffer of its own,
/// so that a transfer's small blocks reach the system in large writes.
///
/// Sharing: on Windows the file is opened with the share mode, which keeps every
/// other open that it denies out while the file is open. An exclusive mode takes
/// an advisory lock (flock) on POSIX systems, so two transfers into the same
/// file, or any program that locks the file too, cannot write it at the same
/// time. Programs that do not lock are not kept out; POSIX has no mandatory
/// equivalent of Windows' share modes.
class LocalFileStream : public QIODevice
{
public:
    enum Access {
        /// Creates the file or empties an existing one (after the lock is held).
        Create,
        /// Creates the file new, for its owner alone (POSIX mode 0600): any entry of that
        /// name, a link included, makes the open fail, so nothing is written through one.
        CreateNew,
        /// Opens an existing file for writing, keeping its contents.
        OpenWrite,
        /// OpenWrite for a file this account left itself: never through a link, and only a
        /// regular file of the running account (POSIX) with no other name is opened.
        OpenOwn,
        OpenRead,
    };
    enum Sharing { ShareAny, DenyWriters, DenyAll };

    static constexpr qint64 BufferSize = 65536;

    /// Opens `fileName`; throws std::runtime_error with the system's reason
    /// ("Cannot create file "x". Permission denied") when it cannot.
    LocalFileStream(const QString &fileName, Access access, Sharing sharing);
    ~LocalFileStream() override;

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    void close() override;
    /// Hands the buffered bytes to the system; false (with errorString()) when
    /// it refuses them. close() flushes too, but cannot report a failure.
    bool flush();
    /// flush(), then the file's bytes to stable storage (fsync, FlushFileBuffers); false
    /// (with errorString()) when either fails.
    bool SyncToDisk();
    /// A second handle on the open file, for reading what was written: the same file
    /// whatever becomes of its name meanwhile, open also after this stream closes. It
    /// shares the file position with the stream; null when the system refuses a handle.
    std::unique_ptr<QFile> OpenReader();
    /// Gives the open file the name `newName`, replacing what is there (a link there is
    /// replaced, not followed); the file stays open, readers included. Empty when done,
    /// else the system's reason.
    QString RenameTo(const QString &newName);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool WriteThrough(const char *data, qint64 size);

    QFile m_file;
    /// The name the file has now (a file opened by descriptor keeps no name of its own).
    QString m_name;
    /// Bytes not yet written: BufferSize bytes allocated once, reused.
    std::unique_ptr<char[]> m_buffer;
    qint64 m_buffered = 0;
};
