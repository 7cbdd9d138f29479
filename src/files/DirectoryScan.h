#pragma once

// Directory listing for the drive search, in the operating system's own path strings, so
// that a walk over many directories converts only the names it shows.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DirectoryScan {

#ifdef _WIN32
using NativeString = std::wstring;
inline constexpr wchar_t Separator = L'\\';
#else
using NativeString = std::string;
inline constexpr char Separator = '/';
#endif

/// A subdirectory that a walk may go into, as its directory's listing gave it.
struct Subdirectory
{
    NativeString name;
    /// On Windows a directory link (a junction or a symbolic link): `target` is the
    /// identity of the directory it leads to (volume serial, file index high and low).
    bool link = false;
    std::array<uint32_t, 3> target{};
};

/// What the walk needs of one directory.
struct Listing
{
    /// False when the directory could not be listed; then it holds nothing.
    bool listed = false;
    /// Why the directory, or part of it, could not be searched: the system's error number
    /// (errno on POSIX, GetLastError on Windows); 0 when nothing was missed. A directory that
    /// is gone by the time it is read (removed meanwhile) holds nothing and misses nothing.
    int error = 0;
    /// In listing order, those that may be entered: names beginning with "." are left
    /// out, and so is whatever leaves the walk's tree (see Walk). Windows leaves out
    /// hidden and system entries as well.
    std::vector<Subdirectory> subdirectories;
    /// The entry named like the file looked for, whatever kind of entry it is: `stored`
    /// is its name as the file system stores it, `link` tells whether it is a symbolic link
    /// (on Windows any reparse point) rather than what it names, and `regular` whether it
    /// is a regular file itself (no directory, device, pipe or link).
    bool found = false;
    NativeString stored;
    bool link = false;
    bool regular = false;
    /// An entry named like a backup of the file (its name + ".bak"...) is there: with no
    /// file, the place where a replace was cut short.
    bool backupSeen = false;
};

/// Directories a walk does not enter besides those it never does (names beginning with
/// "."): given by their identity (POSIX), and, named by `privatePrefix` followed by the
/// number of the account that owns them, the private directories of the tools' accounts.
struct LeftOut
{
    /// POSIX: the device and inode of each directory left out.
    std::vector<std::array<uint64_t, 2>> identities;
    /// POSIX: a directory called this and an account's number, that account's own and
    /// closed to everybody else, is a working directory of that account's; empty: none.
    NativeString privatePrefix;
};

/// One walk of a drive. It keeps the walk on its tree: on POSIX the start's mount, never
/// entering another mount or a symbolic link; on Windows each directory link's target is
/// entered at most once, so link cycles end.
class Walk
{
public:
    explicit Walk(const NativeString &start, LeftOut leftOut = {});
    ~Walk();
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    /// Lists `dir`, which ends in the separator, and looks up `name` in it. Several
    /// threads may read at once. Once `stop` is true the listing ends early, incomplete.
    /// Subdirectories that LeftOut names are not listed.
    Listing Read(const NativeString &dir, const NativeString &name,
                 const std::atomic<bool> &stop) const;
    /// Whether the walk goes into `sub`: a plain subdirectory always, a directory link
    /// only the first time its target turns up. Asked in the walk's order, on one thread.
    bool Enter(const Subdirectory &sub);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace DirectoryScan
