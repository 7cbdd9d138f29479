#include "files/DirectoryEntries.h"

#include "files/FileSteps.h"
#include "files/NativePath.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#ifdef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

qsizetype LastSeparator(const QString &path)
{
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#ifdef _WIN32
    cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
#endif
    return cut;
}

} // namespace

QString TDirectoryEntries::DirectoryOf(const QString &path)
{
    const qsizetype cut = LastSeparator(path);
    // A bare name lies in the current directory. A separator at index 0 is kept, being the root
    // itself: /a gives /, while /opt/a gives /opt.
    if (cut < 0)
        return QStringLiteral(".");
    return cut == 0 ? path.left(1) : path.left(cut);
}

QString TDirectoryEntries::NameOf(const QString &path)
{
    return path.mid(LastSeparator(path) + 1);
}

#ifdef _WIN32

namespace {

std::wstring Wide(const QString &path)
{
    return NativePath::Long(path);
}

/// The facts of the open `handle`, for an entry of kind `kind`; not Known when the system
/// tells none.
TFileFacts FactsOfHandle(HANDLE handle, PrivateFiles::TKind kind)
{
    TFileFacts facts;
    facts.Kind = kind;
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return facts;
    facts.Known = true;
    facts.Device = info.dwVolumeSerialNumber;
    facts.Inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts.Size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    facts.Links = info.nNumberOfLinks;
    facts.Attributes = info.dwFileAttributes;
    return facts;
}

/// The file `path` opened as `handle` (taken over, closed on failure), as a QFile with
/// `mode`; null with the reason when the handle is invalid or cannot be taken.
std::unique_ptr<QFile> FileOfHandle(HANDLE handle, const QString &path, QIODevice::OpenMode mode,
                                    QString *reason)
{
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = qt_error_string(int(GetLastError()));
        return nullptr;
    }
    const int fd = _open_osfhandle(intptr_t(handle),
                                   (mode & QIODevice::WriteOnly ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        *reason = qt_error_string(errno);
        CloseHandle(handle);
        return nullptr;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(fd, mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *reason = file->errorString();
        _close(fd);
        return nullptr;
    }
    return file;
}

} // namespace

TDirectoryEntries::TDirectoryEntries(const QString &dir, TLinks) : m_dir(dir)
{
    if (!m_dir.endsWith(QLatin1Char('\\')) && !m_dir.endsWith(QLatin1Char('/')))
        m_dir += QLatin1Char('\\');
    const DWORD attributes = GetFileAttributesW(Wide(m_dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        m_error = qt_error_string(int(GetLastError()));
    else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        m_error = QStringLiteral("not a directory");
}

TDirectoryEntries::~TDirectoryEntries() = default;

PrivateFiles::TKind TDirectoryEntries::Kind(const QString &name) const
{
    return PrivateFiles::KindOf(m_dir + name);
}

bool TDirectoryEntries::Rename(const QString &from, const QString &to, QString *reason) const
{
    if (FileSteps::Fails("rename")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists; a link is moved
    // as the link it is.
    if (MoveFileExW(Wide(m_dir + from).c_str(), Wide(m_dir + to).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
}

bool TDirectoryEntries::Replace(const QString &from, const QString &to, QString *reason) const
{
    if (FileSteps::Fails("rename-over")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (MoveFileExW(Wide(m_dir + from).c_str(), Wide(m_dir + to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
}

std::unique_ptr<QFile> TDirectoryEntries::CreateNew(const QString &name, QString *reason) const
{
    if (FileSteps::Fails("create")) {
        *reason = FileSteps::InjectedReason();
        return nullptr;
    }
    const HANDLE handle =
        CreateFileW(Wide(m_dir + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return FileOfHandle(handle, m_dir + name, QIODevice::WriteOnly, reason);
}

void TDirectoryEntries::RemoveCreated(const QString &name, QFile &created) const
{
    BY_HANDLE_FILE_INFORMATION mine;
    const auto handle = HANDLE(_get_osfhandle(created.handle()));
    const bool known = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &mine);
    created.close();
    if (!known)
        return;
    const HANDLE there = CreateFileW(
        Wide(m_dir + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (there == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION now;
    const bool same = GetFileInformationByHandle(there, &now) &&
                      now.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
                      now.nFileIndexHigh == mine.nFileIndexHigh &&
                      now.nFileIndexLow == mine.nFileIndexLow;
    CloseHandle(there);
    if (same)
        DeleteFileW(Wide(m_dir + name).c_str());
}

bool TDirectoryEntries::RemoveLink(const QString &name) const
{
    const std::wstring path = Wide(m_dir + name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // A link to a directory goes as a directory does, without touching what it names.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                   : DeleteFileW(path.c_str());
}

TFileFacts TDirectoryEntries::Facts(const QString &name) const
{
    const PrivateFiles::TKind kind = Kind(name);
    if (kind == PrivateFiles::TKind::Missing || kind == PrivateFiles::TKind::Unknown) {
        TFileFacts facts;
        facts.Kind = kind;
        return facts;
    }
    const HANDLE handle =
        CreateFileW(Wide(m_dir + name).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const TFileFacts facts = FactsOfHandle(handle, kind);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return facts;
}

TFileFacts TDirectoryEntries::FactsOf(const QFile &file)
{
    return FactsOfHandle(HANDLE(_get_osfhandle(file.handle())), PrivateFiles::TKind::File);
}

std::unique_ptr<QFile> TDirectoryEntries::OpenRead(const QString &name, QString *reason) const
{
    if (Kind(name) != PrivateFiles::TKind::File) {
        *reason = QStringLiteral("it is not a regular file");
        return nullptr;
    }
    // Readers may share it; a writer that holds it open without sharing makes this fail.
    const HANDLE handle =
        CreateFileW(Wide(m_dir + name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return FileOfHandle(handle, m_dir + name, QIODevice::ReadOnly, reason);
}

bool TDirectoryEntries::Link(const QString &from, const QString &to, QString *reason) const
{
    if (FileSteps::Fails("link")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (CreateHardLinkW(Wide(m_dir + to).c_str(), Wide(m_dir + from).c_str(), nullptr))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
}

bool TDirectoryEntries::Remove(const QString &name, QString *reason) const
{
    if (FileSteps::Fails("remove")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (DeleteFileW(Wide(m_dir + name).c_str()))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
}

bool TDirectoryEntries::Sync(QString *reason) const
{
    // Windows has no flush of a folder's entries: its moves are made with write-through.
    if (FileSteps::Fails("sync-directory")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    return true;
}

QStringList TDirectoryEntries::Names() const
{
    QStringList names;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW(Wide(m_dir + QStringLiteral("*")).c_str(), FindExInfoBasic,
                                         &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

QString TDirectoryEntries::PathOf(const QString &name) const
{
    return m_dir + name;
}

bool TDirectoryEntries::ReplaceKeeping(const QString &staged, const QString &name,
                                       const QString &backup, QString *reason) const
{
    if (FileSteps::Fails("replace-file")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (ReplaceFileW(Wide(m_dir + name).c_str(), Wide(m_dir + staged).c_str(),
                     Wide(m_dir + backup).c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr))
        return true;
    *reason = qt_error_string(int(GetLastError()));
    return false;
}

#else // POSIX

namespace {

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

TFileFacts FactsOfStat(const struct stat &st)
{
    TFileFacts facts;
    facts.Known = true;
    facts.Kind = PrivateFiles::KindOfMode(st.st_mode);
    facts.Device = st.st_dev;
    facts.Inode = st.st_ino;
    facts.Size = st.st_size;
    facts.Links = st.st_nlink;
    facts.Owner = st.st_uid;
    facts.Group = st.st_gid;
    facts.Mode = st.st_mode & 07777;
    return facts;
}

} // namespace

TDirectoryEntries::TDirectoryEntries(const QString &dir, TLinks links) : m_dir(dir)
{
    if (links == TLinks::TrustedOnly) {
        m_fd = PrivateFiles::OpenDirectoryTrusted(dir, &m_error);
        return;
    }
    m_fd = open(NativePath::Encode(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        m_error = SystemError(errno);
}

TDirectoryEntries::~TDirectoryEntries()
{
    if (m_fd >= 0)
        close(m_fd);
}

PrivateFiles::TKind TDirectoryEntries::Kind(const QString &name) const
{
    using PrivateFiles::TKind;
    struct stat st;
    if (fstatat(m_fd, NativePath::Encode(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TKind::Missing : TKind::Unknown;
    return PrivateFiles::KindOfMode(st.st_mode);
}

bool TDirectoryEntries::Rename(const QString &from, const QString &to, QString *reason) const
{
    if (FileSteps::Fails("rename")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    const QByteArray src = NativePath::Encode(from);
    const QByteArray dst = NativePath::Encode(to);
    if (renameat2(m_fd, src.constData(), m_fd, dst.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Filesystems without the no-replace flag: link() refuses an existing name as well.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        if (linkat(m_fd, src.constData(), m_fd, dst.constData(), 0) == 0) {
            if (unlinkat(m_fd, src.constData(), 0) == 0)
                return true;
            const int error = errno;
            unlinkat(m_fd, dst.constData(), 0);
            errno = error;
        }
    }
    *reason = SystemError(errno);
    return false;
}

bool TDirectoryEntries::Replace(const QString &from, const QString &to, QString *reason) const
{
    if (FileSteps::Fails("rename-over")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (renameat(m_fd, NativePath::Encode(from).constData(), m_fd,
                 NativePath::Encode(to).constData()) == 0)
        return true;
    *reason = SystemError(errno);
    return false;
}

std::unique_ptr<QFile> TDirectoryEntries::CreateNew(const QString &name, QString *reason) const
{
    if (FileSteps::Fails("create")) {
        *reason = FileSteps::InjectedReason();
        return nullptr;
    }
    const int fd = openat(m_fd, NativePath::Encode(name).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = SystemError(errno);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        *reason = file->errorString();
        close(fd);
        return nullptr;
    }
    return file;
}

void TDirectoryEntries::RemoveCreated(const QString &name, QFile &created) const
{
    struct stat mine, now;
    const bool known = fstat(created.handle(), &mine) == 0;
    created.close();
    const QByteArray entry = NativePath::Encode(name);
    // Device and inode together identify a file, so an entry that has since taken the name is left
    // alone. Without a known identity nothing is removed.
    if (known && fstatat(m_fd, entry.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
        unlinkat(m_fd, entry.constData(), 0);
}

bool TDirectoryEntries::RemoveLink(const QString &name) const
{
    const QByteArray entry = NativePath::Encode(name);
    struct stat st;
    return fstatat(m_fd, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
           unlinkat(m_fd, entry.constData(), 0) == 0;
}

TFileFacts TDirectoryEntries::Facts(const QString &name) const
{
    struct stat st;
    if (fstatat(m_fd, NativePath::Encode(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        TFileFacts facts;
        facts.Kind = errno == ENOENT ? PrivateFiles::TKind::Missing : PrivateFiles::TKind::Unknown;
        return facts;
    }
    return FactsOfStat(st);
}

TFileFacts TDirectoryEntries::FactsOf(const QFile &file)
{
    struct stat st;
    return fstat(file.handle(), &st) == 0 ? FactsOfStat(st) : TFileFacts();
}

std::unique_ptr<QFile> TDirectoryEntries::OpenRead(const QString &name, QString *reason) const
{
    // O_NONBLOCK: a pipe put at the name must not stall the run.
    const int fd = openat(m_fd, NativePath::Encode(name).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ELOOP ? QStringLiteral("it is a symbolic link") : SystemError(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = QStringLiteral("it is not a regular file");
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        *reason = file->errorString();
        close(fd);
        return nullptr;
    }
    return file;
}

bool TDirectoryEntries::Link(const QString &from, const QString &to, QString *reason) const
{
    if (FileSteps::Fails("link")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (linkat(m_fd, NativePath::Encode(from).constData(), m_fd, NativePath::Encode(to).constData(),
               0) == 0)
        return true;
    *reason = SystemError(errno);
    return false;
}

bool TDirectoryEntries::Remove(const QString &name, QString *reason) const
{
    if (FileSteps::Fails("remove")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (unlinkat(m_fd, NativePath::Encode(name).constData(), 0) == 0)
        return true;
    *reason = SystemError(errno);
    return false;
}

bool TDirectoryEntries::Sync(QString *reason) const
{
    if (FileSteps::Fails("sync-directory")) {
        *reason = FileSteps::InjectedReason();
        return false;
    }
    if (fsync(m_fd) == 0)
        return true;
    *reason = SystemError(errno);
    return false;
}

QStringList TDirectoryEntries::Names() const
{
    QStringList names;
    const int fd = openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << NativePath::Decode(entry->d_name, qsizetype(std::strlen(entry->d_name)));
    }
    closedir(dir);
    return names;
}

QString TDirectoryEntries::PathOf(const QString &name) const
{
    return m_dir.endsWith(QLatin1Char('/')) ? m_dir + name : m_dir + QLatin1Char('/') + name;
}

#endif
