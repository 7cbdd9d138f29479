#!/usr/bin/env bash
# power_cut.sh REPLACE_DRIVER
# What a disk holds when the power goes right after replace-driver said "replaced" (or
# "restored"). An ext4 file system lives in an image file on a disk, attached to a loop
# device; the copies' old state is flushed once. The moment the driver returns, the image
# file is copied: the loop device writes into its image file as a disk does to its
# platters, so the copy holds what had been handed to the "disk" by then, while the
# mounted file system's dirty pages and uncommitted journal are lost, as in a power cut.
# Each such copy is mounted on a loop device of its own, so that the kernel replays its
# journal as at the next boot, and then checked:
#   replace, at once and after the journal's next commit: every installed copy holds the
#     new bytes with its owner and mode, each beside one backup that holds its old bytes,
#     and no staged file is left in sight;
#   restore (after the replace): every copy holds its old bytes again, the replaced
#     file is kept beside it, and no staged file is left in sight;
#   after each replay the file system is consistent (e2fsck -fn).
# A control does the same with a plain "cp SOURCE COPY" and with a rename to the backup
# name followed by "cp SOURCE COPY"; what those copies hold after the replay is printed,
# not judged (it depends on the kernel's write-back).
# Exits 77 (skipped) unless run as root with loop devices, mkfs.ext4, e2fsck and mount.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 REPLACE_DRIVER" >&2
    exit 2
fi
driver=$(realpath "$1")

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (loop devices and mounts)"
for tool in losetup mkfs.ext4 e2fsck mount umount; do
    command -v "$tool" >/dev/null 2>&1 ||
        skip "$tool is not installed (scripts/setup.sh installs it)"
done
[ -e /dev/loop-control ] || skip "no /dev/loop-control: loop devices are not available here"
losetup --find >/dev/null 2>&1 || skip "no free loop device"

# The mounts are made in a mount namespace of their own: nobody else sees them, and should
# this script be killed, the kernel drops them with the namespace (and the loop devices,
# which detach when their file system is unmounted).
if [ "${POWER_CUT_NAMESPACE:-}" != private ]; then
    unshare --mount --propagation private true 2>/dev/null ||
        skip "no private mount namespace here"
    POWER_CUT_NAMESPACE=private exec unshare --mount --propagation private \
        bash "$0" "$@"
fi

. "$(dirname "$0")/../../scripts/lib/checks.sh"
[ -x "$driver" ] || { echo "FAIL: $driver is not an executable" >&2; exit 1; }

# The images go on a disk: the working directory (the build tree) or /var/tmp.
base=
for dir in "$PWD" /var/tmp; do
    case $(stat -f -c %T "$dir" 2>/dev/null) in
        tmpfs | ramfs | "") ;;
        *) base=$dir && break ;;
    esac
done
[ -n "$base" ] || skip "neither $PWD nor /var/tmp is on a disk"
work=$(mktemp -d "$base/power-cut.XXXXXX") || exit 1
mounted=()

clean_up() {
    local i image dev
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null
    done
    # A loop device still on one of these images was attached here (one whose mount
    # failed, or an interrupted attach).
    for image in "$work"/*.img; do
        [ -e "$image" ] || continue
        for dev in $(losetup -n -O NAME -j "$image" 2>/dev/null); do
            losetup -d "$dev" 2>/dev/null
        done
    done
    rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# mount_image IMAGE DIR: attaches IMAGE to a free loop device and mounts its ext4 on DIR
# (replaying a journal that needs it). The device is marked to detach itself when the file
# system is unmounted.
mount_image() {
    local image=$1 dir=$2 dev
    mkdir -p "$dir"
    dev=$(losetup --find --show -- "$image") || return 1
    if ! mount -t ext4 "$dev" "$dir"; then
        losetup -d "$dev"
        return 1
    fi
    mounted+=("$dir")
    losetup -d "$dev" || true
}

unmount_image() {
    local dir=$1
    umount "$dir" || return 1
    unset 'mounted[-1]'
}

# power_cut NAME: the disk's state at this instant, as NAME.img.
power_cut() {
    cp --sparse=always "$work/disk.img" "$work/$1.img"
}

# commit_journal: the file system's next journal commit, as its five-second timer would
# make it: an unrelated file is flushed, which commits the running transaction (every
# change of metadata so far) but writes only that file's data.
commit_journal() {
    echo "$RANDOM" >>"$live/unrelated" && sync "$live/unrelated"
}

# holds FILE: what FILE holds, in words, compared with the source and its old bytes OLD.
holds() {
    local file=$1 old=$2
    if [ ! -e "$file" ]; then
        echo "nothing (missing)"
    elif cmp -s "$file" "$ref/new"; then
        echo "the new bytes"
    elif cmp -s "$file" "$old"; then
        echo "its old bytes"
    elif [ ! -s "$file" ]; then
        echo "0 bytes (empty)"
    else
        echo "$(stat -c %s "$file") bytes, neither old nor new"
    fi
}

# The installed copies, by their path inside the file system.
copies=(a/PayrollSys.zip b/deep/PayrollSys.zip c/PayrollSys.zip)
owner=4321:4322
mode=640

# --- The disk: a 64 MiB ext4 with its defaults (data=ordered, a commit every 5 s). ---
# Its inode tables are written out at once, so that no background zeroing writes to it.
truncate -s 64M "$work/disk.img" &&
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/disk.img" ||
    { echo "FAIL: cannot make the file system" >&2; exit 1; }
live="$work/live"
mount_image "$work/disk.img" "$live" || skip "cannot attach and mount a loop device here"

# The extracted file (new bytes) and three installed copies with old bytes of their own;
# the same bytes are kept outside the file system to compare with.
ref="$work/ref"
mkdir -p "$ref" "$live/extract"
head -c $((512 * 1024 + 4097)) /dev/urandom >"$ref/new"
cp "$ref/new" "$live/extract/PayrollSys.zip"
source="$live/extract/PayrollSys.zip"
place_copies() { # place_copies ROOT: old bytes at each copy under ROOT
    local root=$1 i
    for i in "${!copies[@]}"; do
        mkdir -p "$(dirname "$root/${copies[i]}")"
        cp "$ref/old$i" "$root/${copies[i]}"
        chown "$owner" "$root/${copies[i]}"
        chmod "$mode" "$root/${copies[i]}"
    done
}
for i in "${!copies[@]}"; do
    head -c $((300 * 1024 + 1000 * i + 17)) /dev/urandom >"$ref/old$i"
done
place_copies "$live"
echo first >"$live/unrelated"
sync

# check_snapshot NAME STATE: mounts NAME.img (its journal replayed) and checks the copies
# as STATE ("replaced" or "restored") leaves them, then that the file system is consistent.
check_snapshot() {
    local name=$1 state=$2 dir="$work/check-$1" i copy backups rolled
    if ! mount_image "$work/$name.img" "$dir"; then
        fail "$name: the disk's copy does not mount"
        return
    fi
    for i in "${!copies[@]}"; do
        copy="$dir/${copies[i]}"
        backups=("$copy".bak*)
        [ -e "${backups[0]}" ] || backups=()
        rolled=("$copy".rolledback*)
        [ -e "${rolled[0]}" ] || rolled=()
        if [ "$state" = replaced ]; then
            cmp -s "$copy" "$ref/new" ||
                fail "$name: ${copies[i]} holds $(holds "$copy" "$ref/old$i"), not the new bytes"
        else
            cmp -s "$copy" "$ref/old$i" ||
                fail "$name: ${copies[i]} holds $(holds "$copy" "$ref/old$i"), not its old bytes"
            if [ ${#rolled[@]} -ne 1 ]; then
                fail "$name: ${#rolled[@]} files kept as ${copies[i]}.rolledback*, not one"
            else
                cmp -s "${rolled[0]}" "$ref/new" ||
                    fail "$name: ${rolled[0]#"$dir"/} holds $(holds "${rolled[0]}" "$ref/old$i"), not the replaced (new) bytes"
            fi
        fi
        [ "$(stat -c %u:%g:%a "$copy" 2>/dev/null)" = "$owner:$mode" ] ||
            fail "$name: ${copies[i]} is $(stat -c 'owner %u:%g mode %a' "$copy" 2>/dev/null), not owner $owner mode $mode"
        if [ ${#backups[@]} -ne 1 ]; then
            fail "$name: ${#backups[@]} backups ${copies[i]}.bak*, not one"
        else
            cmp -s "${backups[0]}" "$ref/old$i" ||
                fail "$name: backup ${backups[0]#"$dir"/} holds $(holds "${backups[0]}" "$ref/old$i"), not the old bytes"
        fi
    done
    local staged
    staged=$(cd "$dir" && find . -name '.PayrollSys.zip.*')
    [ -z "$staged" ] || fail "$name: staged files left in sight: ${staged//$'\n'/ }"
    cmp -s "$dir/extract/PayrollSys.zip" "$ref/new" || fail "$name: the source file changed"
    unmount_image "$dir" || { fail "$name: cannot unmount the disk's copy"; return; }
    local report
    report=$(e2fsck -fn "$work/$name.img" 2>&1) ||
        fail "$name: e2fsck finds the replayed file system inconsistent:
$report"
}

# --- Replace: the power goes as the driver returns, and again at the next commit. ---
output=$("$driver" replace "$source" "${copies[@]/#/$live/}" 2>&1)
status=$?
power_cut replace-at-once
commit_journal
power_cut replace-after-commit
echo "$output"
[ "$status" -eq 0 ] || fail "replace-driver replace exited $status"
check_snapshot replace-at-once replaced
pass "after a power cut as the replace returns, every copy holds the new bytes beside its backup"
check_snapshot replace-after-commit replaced
pass "after a power cut at the next journal commit, every copy holds the new bytes beside its backup"

# --- Restore, on the replaced copies: the power goes as the driver returns. ---
output=$("$driver" restore "${copies[@]/#/$live/}" 2>&1)
status=$?
power_cut restore-at-once
echo "$output"
[ "$status" -eq 0 ] || fail "replace-driver restore exited $status"
check_snapshot restore-at-once restored
pass "after a power cut as the restore returns, every copy holds its old bytes again"

# --- Control: the same without a flush, shown and not judged. ---
place_copies "$live/plain"
place_copies "$live/renamed"
sync
for copy in "${copies[@]}"; do
    cp "$source" "$live/plain/$copy"
    mv "$live/renamed/$copy" "$live/renamed/$copy.bak" && cp "$source" "$live/renamed/$copy"
done
power_cut control-at-once
commit_journal
power_cut control-after-commit
for name in control-at-once control-after-commit; do
    dir="$work/check-$name"
    if ! mount_image "$work/$name.img" "$dir"; then
        echo "control: $name does not mount"
        continue
    fi
    for way in plain renamed; do
        words=()
        for i in "${!copies[@]}"; do
            words+=("${copies[i]}: $(holds "$dir/$way/${copies[i]}" "$ref/old$i")")
        done
        case $way in
            plain) what="cp SOURCE COPY" ;;
            renamed) what="mv COPY COPY.bak; cp SOURCE COPY" ;;
        esac
        line=$(printf '%s; ' "${words[@]}")
        echo "control ($what), power cut ${name#control-}: ${line%; }"
    done
    unmount_image "$dir" || echo "control: cannot unmount $name"
done

unmount_image "$live" || fail "cannot unmount the file system"
[ "$failures" -eq 0 ] || exit 1
