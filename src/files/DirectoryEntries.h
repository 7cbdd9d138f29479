#pragma once

#include "files/PrivateFiles.h"

#include <QString>
#include <QStringList>

#include <memory>

class QFile;

/// What is known of one file, the name itself looked at (a link is a link).
struct TFileFacts
{
    /// False when nothing is there or it could not be looked at.
    bool Known = false;
    PrivateFiles::TKind Kind = PrivateFiles::TKind::Missing;
    /// The file's identity: device and inode (Windows: volume serial and file index).
    quint64 Device = 0;
    quint64 Inode = 0;
    qint64 Size = 0;
    quint64 Links = 0;
    /// POSIX owner, group and mode bits; 0 on Windows.
    uint Owner = 0;
    uint Group = 0;
    uint Mode = 0;
    /// Windows file attributes; 0 on POSIX.
    quint32 Attributes = 0;

    bool SameFile(const TFileFacts &other) const
    {
        return Known && other.Known && Device == other.Device && Inode == other.Inode;
    }
};

/// The entries of one directory, renamed and created without ever going through a link:
/// a link at a name is renamed or refused as the link it is, never followed. On POSIX the
/// directory is opened once and every step names its entry relative to it, so a directory
/// swapped for a link on the way cannot redirect them; on Windows creations do not follow
/// reparse points.
class TDirectoryEntries
{
public:
    /// How the directory itself is reached: through whatever links its path holds, or (POSIX)
    /// only through those that root or the running account owns (OpenDirectoryTrusted).
    enum class TLinks { Followed, TrustedOnly };

    /// Opens the directory `dir`; Error() says why when it cannot be.
    explicit TDirectoryEntries(const QString &dir, TLinks links = TLinks::Followed);
    ~TDirectoryEntries();
    TDirectoryEntries(const TDirectoryEntries &) = delete;
    TDirectoryEntries &operator=(const TDirectoryEntries &) = delete;

    /// The directory of the full path `path`, and its last component.
    static QString DirectoryOf(const QString &path);
    static QString NameOf(const QString &path);

    /// Why the directory cannot be used; empty when it can.
    QString Error() const { return m_error; }

    /// What is at `name`, a link taken as a link.
    PrivateFiles::TKind Kind(const QString &name) const;
    /// Renames `from` to `to`, never replacing an existing `to`. False with the system's
    /// reason when it does not happen.
    bool Rename(const QString &from, const QString &to, QString *reason) const;
    /// Renames `from` to `to` in place of whatever entry has that name: a link there is
    /// replaced as the link it is, never followed.
    bool Replace(const QString &from, const QString &to, QString *reason) const;
    /// Creates the file `name` for writing, new: an existing entry of any kind, a link
    /// included, makes it fail. Null with the system's reason when it does not happen.
    std::unique_ptr<QFile> CreateNew(const QString &name, QString *reason) const;
    /// Removes `name` when it is still the file `created` made by CreateNew.
    void RemoveCreated(const QString &name, QFile &created) const;
    /// Removes `name` when it is a link (the link only, never what it names).
    bool RemoveLink(const QString &name) const;
    /// The directory's path as given, with a separator at its end on Windows.
    QString Path() const { return m_dir; }
#ifndef _WIN32
    /// The open directory, for reading its entries relative to it; -1 when it is not open.
    int Descriptor() const
    {
        return m_fd;
    }
#endif

    /// What is at `name`, a link taken as a link.
    TFileFacts Facts(const QString &name) const;
    /// What the open file `file` is.
    static TFileFacts FactsOf(const QFile &file);
    /// Opens the regular file `name` for reading: never through a link, never waiting on a
    /// pipe or device. Null with the reason when it is no such file or cannot be opened.
    std::unique_ptr<QFile> OpenRead(const QString &name, QString *reason) const;
    /// Gives the file `from` the second name `to` (a hard link), never replacing an
    /// existing `to`; a link at `from` is linked as the link it is.
    bool Link(const QString &from, const QString &to, QString *reason) const;
    /// Removes the entry `name` (never a directory).
    bool Remove(const QString &name, QString *reason) const;
    /// Flushes the directory's entries (creations, links, renames) to stable storage.
    bool Sync(QString *reason) const;
    /// The names of the directory's entries, "." and ".." left out; empty when unreadable.
    QStringList Names() const;
    /// The full path of `name` in the directory.
    QString PathOf(const QString &name) const;
#ifdef _WIN32
    /// Puts the file `staged` at `name` and keeps the file that was there as `backup` in one
    /// call of the system (ReplaceFileW): attributes and access list of the old file pass
    /// to the new one. `backup` must be free.
    bool ReplaceKeeping(const QString &staged, const QString &name, const QString &backup,
                        QString *reason) const;
#endif

private:
    QString m_dir;
    QString m_error;
#ifndef _WIN32
    int m_fd = -1;
#endif
};
