#include "app/DirectoryScan.h"

#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DirectoryScan {

namespace {

constexpr unsigned StatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

} // namespace

struct Walk::Private
{
    DIR *listing = nullptr;
    // The start's mount: its mount id where the kernel tells it (bind mounts of the same
    // filesystem differ there), else its device.
    bool byMountId = false;
    uint64_t mountId = 0;
    uint32_t devMajor = 0, devMinor = 0;
    bool known = false;

    bool OnStartMount(const struct statx &sx) const
    {
        if (byMountId)
            return (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id == mountId;
        return sx.stx_dev_major == devMajor && sx.stx_dev_minor == devMinor;
    }
};

Walk::Walk(const NativeString &start) : d(std::make_unique<Private>())
{
    // The start as open() reaches it: links and automounts followed.
    struct statx sx;
    if (statx(AT_FDCWD, start.c_str(), 0, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
        return;
    d->known = true;
    d->byMountId = sx.stx_mask & STATX_MNT_ID;
    d->mountId = sx.stx_mnt_id;
    d->devMajor = sx.stx_dev_major;
    d->devMinor = sx.stx_dev_minor;
}

Walk::~Walk()
{
    Close();
}

bool Walk::Open(const NativeString &dir)
{
    Close();
    if (!d->known)
        return false;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    d->listing = fdopendir(fd);
    if (!d->listing) {
        ::close(fd);
        return false;
    }
    return true;
}

bool Walk::Next(NativeString &name, bool &enter)
{
    if (!d->listing)
        return false;
    const dirent *entry = readdir(d->listing);
    if (!entry)
        return false;
    name.assign(entry->d_name);
    enter = false;
    // Only a real directory of the start's mount is entered: lstat-like, so a symbolic
    // link is never followed, and a mount point reports the mounted tree's id.
    if (entry->d_name[0] != '.' && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
        struct statx sx;
        if (statx(dirfd(d->listing), entry->d_name, StatxFlags, STATX_TYPE | STATX_MNT_ID, &sx) ==
            0)
            enter = S_ISDIR(sx.stx_mode) && d->OnStartMount(sx);
    }
    return true;
}

bool Walk::Find(const NativeString &name, NativeString &stored, bool &link)
{
    struct stat st;
    if (!d->listing || fstatat(dirfd(d->listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    stored = name;
    link = S_ISLNK(st.st_mode);
    return true;
}

void Walk::Close()
{
    if (d->listing) {
        closedir(d->listing);
        d->listing = nullptr;
    }
}

} // namespace DirectoryScan
