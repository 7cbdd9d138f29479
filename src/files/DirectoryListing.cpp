#include "files/DirectoryListing.h"

#include "files/NativePath.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include <QScopeGuard>

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace DirectoryListing {

using PrivateFiles::TKind;

#ifdef _WIN32

namespace {

std::wstring Wide(const QString &path)
{
    return NativePath::Long(path);
}

qint64 MsOf(const FILETIME &time)
{
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    // FILETIME counts 100 ns steps from 1601.
    constexpr quint64 EpochOffset = 116444736000000000ULL;
    return value.QuadPart > EpochOffset ? qint64((value.QuadPart - EpochOffset) / 10000) : 0;
}

/// Fills `facts` from the open `handle`.
void Describe(HANDLE handle, TEntryFacts &facts)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) {
        const DWORD attributes = info.dwFileAttributes;
        facts.Kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? TKind::Link
                     : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? TKind::Directory
                     : GetFileType(handle) != FILE_TYPE_DISK     ? TKind::Other
                                                                 : TKind::File;
        facts.Links = info.nNumberOfLinks;
        facts.ChangedMs = MsOf(info.ftLastWriteTime);
    } else {
        facts.Kind = TKind::Unknown;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        LPWSTR text = nullptr;
        if (owner && ConvertSidToStringSidW(owner, &text)) {
            facts.Owner = QString::fromWCharArray(text);
            LocalFree(text);
        }
        facts.Mine = owner && PrivateFiles::IsRunningAccount(owner);
        LocalFree(descriptor);
    }
}

} // namespace

QList<TEntryFacts> Entries(const TDirectoryEntries &dir, QString *error)
{
    QList<TEntryFacts> entries;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(Wide(dir.Path() + QStringLiteral("*")).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND && error)
            *error = qt_error_string(int(GetLastError()));
        return entries;
    }
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            entries << Facts(dir, name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

TEntryFacts Facts(const TDirectoryEntries &dir, const QString &name)
{
    TEntryFacts facts;
    facts.Name = name;
    const HANDLE handle =
        CreateFileW(Wide(dir.Path() + name).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        facts.Kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                         ? TKind::Missing
                         : TKind::Unknown;
        return facts;
    }
    Describe(handle, facts);
    CloseHandle(handle);
    return facts;
}

bool OpenFile(const TDirectoryEntries &dir, const QString &name, QFile &in, TEntryFacts *facts,
              QString *reason)
{
    const HANDLE handle =
        CreateFileW(Wide(dir.Path() + name).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = qt_error_string(int(GetLastError()));
        return false;
    }
    TEntryFacts opened;
    opened.Name = name;
    Describe(handle, opened);
    if (opened.Kind != TKind::File) {
        CloseHandle(handle);
        *reason = QStringLiteral("it is no regular file");
        return false;
    }
    const int fd = _open_osfhandle(intptr_t(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        *reason = qt_error_string(errno);
        CloseHandle(handle);
        return false;
    }
    if (!in.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *reason = in.errorString();
        _close(fd);
        return false;
    }
    if (facts)
        *facts = opened;
    return true;
}

QString OwnerShown(const TEntryFacts &facts)
{
    return facts.Owner.isEmpty() ? QStringLiteral("an unknown account") : facts.Owner;
}

#else // POSIX

namespace {

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void Describe(const struct stat &st, TEntryFacts &facts)
{
    facts.Kind = S_ISLNK(st.st_mode)   ? TKind::Link
                 : S_ISREG(st.st_mode) ? TKind::File
                 : S_ISDIR(st.st_mode) ? TKind::Directory
                                       : TKind::Other;
    facts.Owner = QString::number(st.st_uid);
    facts.Mine = st.st_uid == geteuid();
    facts.Links = qint64(st.st_nlink);
    facts.ChangedMs = qint64(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
}

} // namespace

QList<TEntryFacts> Entries(const TDirectoryEntries &dir, QString *error)
{
    QList<TEntryFacts> entries;
    // A stream of its own on the directory, so that the entries' descriptor keeps its place.
    const int fd = openat(dir.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!stream) {
        if (error)
            *error = SystemError(errno);
        if (fd >= 0)
            close(fd);
        return entries;
    }
    while (const dirent *entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        entries << Facts(dir,
                         NativePath::Decode(entry->d_name, qsizetype(std::strlen(entry->d_name))));
    }
    closedir(stream);
    return entries;
}

TEntryFacts Facts(const TDirectoryEntries &dir, const QString &name)
{
    TEntryFacts facts;
    facts.Name = name;
    struct stat st;
    if (fstatat(dir.Descriptor(), NativePath::Encode(name).constData(), &st, AT_SYMLINK_NOFOLLOW) !=
        0) {
        facts.Kind = errno == ENOENT ? TKind::Missing : TKind::Unknown;
        return facts;
    }
    Describe(st, facts);
    return facts;
}

bool OpenFile(const TDirectoryEntries &dir, const QString &name, QFile &in, TEntryFacts *facts,
              QString *reason)
{
    const int fd = openat(dir.Descriptor(), NativePath::Encode(name).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ELOOP ? QStringLiteral("it is a symbolic link") : SystemError(errno);
        return false;
    }
    struct stat st;
    TEntryFacts opened;
    opened.Name = name;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = QStringLiteral("it is no regular file");
        close(fd);
        return false;
    }
    Describe(st, opened);
    // Only a FIFO could block a read; a regular file reads the same without O_NONBLOCK.
    fcntl(fd, F_SETFL, O_RDONLY);
    if (!in.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *reason = in.errorString();
        close(fd);
        return false;
    }
    if (facts)
        *facts = opened;
    return true;
}

QString OwnerShown(const TEntryFacts &facts)
{
    return QStringLiteral("uid ") + facts.Owner;
}

#endif

} // namespace DirectoryListing
