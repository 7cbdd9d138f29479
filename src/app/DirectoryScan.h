#pragma once

// Directory listing for the drive search, in the operating system's own path strings, so
// that a walk over many directories converts only the names it shows.

#include <memory>
#include <string>

namespace DirectoryScan {

#ifdef _WIN32
using NativeString = std::wstring;
inline constexpr wchar_t Separator = L'\\';
#else
using NativeString = std::string;
inline constexpr char Separator = '/';
#endif

/// One walk of a drive, listing one directory at a time. It keeps the walk on its tree:
/// on POSIX the start's mount, never entering another mount or a symbolic link; on
/// Windows each directory link's target is entered at most once, so link cycles end.
class Walk
{
public:
    explicit Walk(const NativeString &start);
    ~Walk();
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    /// Starts listing `dir`, which ends in the separator; false when it cannot be listed.
    bool Open(const NativeString &dir);
    /// The next entry of the listing, "." and ".." included (Windows leaves out hidden and
    /// system entries); `enter` is true for a subdirectory the walk may go into, which
    /// excludes names beginning with ".". False at the end of the listing.
    bool Next(NativeString &name, bool &enter);
    /// Looks up `name` in the directory last opened, whatever kind of entry it is; on
    /// success `stored` is the name as the file system stores it, and `link` tells whether
    /// the entry is a symbolic link (on Windows any reparse point) rather than what it names.
    bool Find(const NativeString &name, NativeString &stored, bool &link);
    /// Ends the listing.
    void Close();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace DirectoryScan
