#include "app/DirectoryScan.h"

#include <set>
#include <tuple>

#include <windows.h>

namespace DirectoryScan {

namespace {

using FileId = std::tuple<DWORD, DWORD, DWORD>; // volume serial, file index high, low

// The identity of the directory that `path` leads to, links followed; false when it
// cannot be opened.
bool IdentityOf(const NativeString &path, FileId &id)
{
    const HANDLE handle =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (ok)
        id = FileId(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
    return ok;
}

HANDLE FindFirst(const NativeString &pattern, WIN32_FIND_DATAW &data, bool directories)
{
    return FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                            directories ? FindExSearchLimitToDirectories : FindExSearchNameMatch,
                            nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

} // namespace

struct Walk::Private
{
    NativeString dir;
    HANDLE listing = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool pending = false; // `data` holds an entry not yet returned
    // Targets of the directory links followed so far, and the start: a junction or a
    // symbolic link is entered only the first time its target turns up.
    std::set<FileId> linkTargets;
};

Walk::Walk(const NativeString &start) : d(std::make_unique<Private>())
{
    FileId id;
    if (IdentityOf(start + Separator, id))
        d->linkTargets.insert(id);
}

Walk::~Walk()
{
    Close();
}

bool Walk::Open(const NativeString &dir)
{
    Close();
    d->dir = dir;
    d->listing = FindFirst(dir + L'*', d->data, true);
    d->pending = d->listing != INVALID_HANDLE_VALUE;
    return d->pending;
}

bool Walk::Next(NativeString &name, bool &enter)
{
    for (;;) {
        if (d->listing == INVALID_HANDLE_VALUE)
            return false;
        if (!d->pending && !FindNextFileW(d->listing, &d->data))
            return false;
        d->pending = false;
        const DWORD attributes = d->data.dwFileAttributes;
        // Hidden and system entries are not listed at all.
        if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
            continue;
        name.assign(d->data.cFileName);
        enter = (attributes & FILE_ATTRIBUTE_DIRECTORY) && name[0] != L'.';
        if (enter && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            FileId id;
            enter = IdentityOf(d->dir + name, id) && d->linkTargets.insert(id).second;
        }
        return true;
    }
}

bool Walk::Find(const NativeString &name, NativeString &stored, bool &link)
{
    WIN32_FIND_DATAW data;
    const HANDLE match = FindFirst(d->dir + name, data, false);
    if (match == INVALID_HANDLE_VALUE)
        return false;
    stored.assign(data.cFileName);
    link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    FindClose(match);
    return true;
}

void Walk::Close()
{
    if (d->listing != INVALID_HANDLE_VALUE) {
        FindClose(d->listing);
        d->listing = INVALID_HANDLE_VALUE;
    }
    d->pending = false;
}

} // namespace DirectoryScan
