#include "files/DirectoryScan.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace DirectoryScan {

namespace {

constexpr unsigned StatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
// Bytes of directory entries taken from the system in one call.
constexpr std::size_t ListingBufferSize = 32 * 1024;

// An open directory, closed with its scope.
class DirectoryHandle
{
public:
    explicit DirectoryHandle(const NativeString &dir)
        : m_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~DirectoryHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;

    int Fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// The start's mount, set once before any read: its mount id where the kernel tells it
// (bind mounts of the same filesystem differ there), else its device.
struct Walk::Private
{
    bool known = false;
    bool byMountId = false;
    uint64_t mountId = 0;
    uint32_t devMajor = 0, devMinor = 0;
    LeftOut leftOut;
    /// Why the start could not be looked at; 0 when it could.
    int startError = 0;
    /// The start as the walk reads it, with its separator: a start that is gone or no
    /// directory is a gap, where a subdirectory removed meanwhile is none.
    NativeString start;

    /// Whether the subdirectory `name` of `sx` is one the walk leaves out.
    bool IsLeftOut(const char *name, const struct statx &sx) const
    {
        const std::array<uint64_t, 2> identity{makedev(sx.stx_dev_major, sx.stx_dev_minor),
                                               sx.stx_ino};
        if (std::find(leftOut.identities.begin(), leftOut.identities.end(), identity) !=
            leftOut.identities.end())
            return true;
        const NativeString &prefix = leftOut.privatePrefix;
        if (prefix.empty() || std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            return false;
        // The account's number, its own directory and nobody else's to enter.
        const char *digits = name + prefix.size();
        char *end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(digits, &end, 10);
        // Written as the number is, without a leading zero.
        return *digits >= '0' && *digits <= '9' && (*digits != '0' || digits[1] == '\0') &&
               *end == '\0' && errno == 0 && uid == sx.stx_uid && (sx.stx_mode & 077) == 0;
    }

    bool OnStartMount(const struct statx &sx) const
    {
        if (byMountId)
            return (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id == mountId;
        return sx.stx_dev_major == devMajor && sx.stx_dev_minor == devMinor;
    }
};

Walk::Walk(const NativeString &start, LeftOut leftOut) : d(std::make_unique<Private>())
{
    d->leftOut = std::move(leftOut);
    d->start = start.empty() || start.back() != Separator ? start + Separator : start;
    // The start as open() reaches it: links and automounts followed.
    struct statx sx;
    if (statx(AT_FDCWD, start.c_str(), 0, STATX_TYPE | STATX_MNT_ID, &sx) != 0) {
        d->startError = errno;
        return;
    }
    d->known = true;
    d->byMountId = sx.stx_mask & STATX_MNT_ID;
    d->mountId = sx.stx_mnt_id;
    d->devMajor = sx.stx_dev_major;
    d->devMinor = sx.stx_dev_minor;
}

Walk::~Walk() = default;

Listing Walk::Read(const NativeString &dir, const NativeString &name,
                   const std::atomic<bool> &stop) const
{
    Listing listing;
    if (!d->known) {
        listing.error = d->startError;
        return listing;
    }
    const DirectoryHandle handle(dir);
    if (handle.Fd() < 0) {
        // A directory removed since its parent was listed is no gap; any other failure is.
        if ((errno != ENOENT && errno != ENOTDIR) || dir == d->start)
            listing.error = errno;
        return listing;
    }
    listing.listed = true;

    // The entries in the system's own records: no stream on top, which would cost two more
    // calls for every directory.
    const NativeString backupHead = name + ".bak";
    alignas(dirent64) char buffer[ListingBufferSize];
    for (;;) {
        const ssize_t size = getdents64(handle.Fd(), buffer, sizeof buffer);
        if (size < 0) {
            listing.error = errno;
            break;
        }
        if (size == 0)
            break;
        for (ssize_t offset = 0; offset < size;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            if (stop.load(std::memory_order_relaxed))
                return listing;
            if (!listing.backupSeen && entry->d_name[0] == backupHead[0] &&
                std::strncmp(entry->d_name, backupHead.c_str(), backupHead.size()) == 0)
                listing.backupSeen = true;
            // Only a real directory of the start's mount is entered: lstat-like, so a
            // symbolic link is never followed, and a mount point reports the mounted
            // tree's id.
            if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
                continue;
            struct statx sx;
            const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;
            if (statx(handle.Fd(), entry->d_name, StatxFlags, mask, &sx) != 0) {
                // A directory that may be listed but not entered hides what is in it.
                if (errno == EACCES || errno == EPERM) {
                    listing.error = errno;
                    listing.subdirectories.clear();
                    return listing;
                }
                continue;
            }
            if (S_ISDIR(sx.stx_mode) && d->OnStartMount(sx) && !d->IsLeftOut(entry->d_name, sx))
                listing.subdirectories.push_back({entry->d_name});
        }
    }

    struct stat st;
    if (fstatat(handle.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        listing.found = true;
        listing.stored = name;
        listing.link = S_ISLNK(st.st_mode);
        listing.regular = S_ISREG(st.st_mode);
    } else if (errno != ENOENT && listing.error == 0) {
        listing.error = errno;
    }
    return listing;
}

bool Walk::Enter(const Subdirectory &)
{
    return true;
}

} // namespace DirectoryScan
