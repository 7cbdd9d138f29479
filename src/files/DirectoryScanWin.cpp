#include "files/DirectoryScan.h"

#include "files/NativePath.h"

#include <set>

#include <windows.h>

namespace DirectoryScan {

namespace {

using FileId = std::array<uint32_t, 3>; // volume serial, file index high, low

// The identity of the directory that `path` leads to, links followed; false when it
// cannot be opened.
bool IdentityOf(const NativeString &path, FileId &id)
{
    const HANDLE handle = CreateFileW(NativePath::Long(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (ok)
        id = FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return ok;
}

/// Whether a failed FindFirstFileExW of a directory missed something there: no match, or a
/// directory gone since its parent was listed, misses nothing.
bool MissedSomething(DWORD error)
{
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES &&
           error != ERROR_PATH_NOT_FOUND && error != ERROR_DIRECTORY;
}

HANDLE FindFirst(const NativeString &pattern, WIN32_FIND_DATAW &data, bool directories)
{
    return FindFirstFileExW(NativePath::Long(pattern).c_str(), FindExInfoBasic, &data,
                            directories ? FindExSearchLimitToDirectories : FindExSearchNameMatch,
                            nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

// A find handle, closed with its scope.
class FindHandle
{
public:
    explicit FindHandle(HANDLE handle) : m_handle(handle) {}
    ~FindHandle()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            FindClose(m_handle);
    }
    FindHandle(const FindHandle &) = delete;
    FindHandle &operator=(const FindHandle &) = delete;

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

} // namespace

struct Walk::Private
{
    /// The start with its separator: a start that cannot be listed is a gap, whatever the
    /// reason, where a subdirectory removed meanwhile is none.
    NativeString start;
    // Targets of the directory links entered so far, and the start: a junction or a
    // symbolic link is entered only the first time its target turns up.
    std::set<FileId> linkTargets;
};

Walk::Walk(const NativeString &start, LeftOut) : d(std::make_unique<Private>())
{
    d->start = start.empty() || start.back() != Separator ? start + Separator : start;
    FileId id;
    if (IdentityOf(start + Separator, id))
        d->linkTargets.insert(id);
}

Walk::~Walk() = default;

Listing Walk::Read(const NativeString &dir, const NativeString &name,
                   const std::atomic<bool> &stop) const
{
    Listing listing;
    WIN32_FIND_DATAW data;
    const NativeString backupHead = name + L".bak";
    {
        const FindHandle entries(FindFirst(dir + L'*', data, true));
        if (!entries.Valid()) {
            if (const DWORD error = GetLastError(); MissedSomething(error) || dir == d->start)
                listing.error = int(error);
            return listing;
        }
        listing.listed = true;
        do {
            if (stop.load(std::memory_order_relaxed))
                return listing;
            const DWORD attributes = data.dwFileAttributes;
            if (!listing.backupSeen && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                _wcsnicmp(data.cFileName, backupHead.c_str(), backupHead.size()) == 0)
                listing.backupSeen = true;
            // Hidden and system entries are not listed at all.
            if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
                continue;
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || data.cFileName[0] == L'.')
                continue;
            Subdirectory sub{data.cFileName};
            // A link whose target cannot be opened leads nowhere the walk could go.
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                sub.link = true;
                if (!IdentityOf(dir + sub.name, sub.target))
                    continue;
            }
            listing.subdirectories.push_back(std::move(sub));
        } while (FindNextFileW(entries.Get(), &data));
        if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES)
            listing.error = int(error);
    }

    const FindHandle match(FindFirst(dir + name, data, false));
    if (match.Valid()) {
        listing.found = true;
        listing.stored.assign(data.cFileName);
        listing.link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        listing.regular =
            !(data.dwFileAttributes &
              (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    } else if (const DWORD error = GetLastError(); MissedSomething(error) && listing.error == 0) {
        listing.error = int(error);
    }
    return listing;
}

bool Walk::Enter(const Subdirectory &sub)
{
    return !sub.link || d->linkTargets.insert(sub.target).second;
}

} // namespace DirectoryScan
