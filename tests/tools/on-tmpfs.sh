#!/usr/bin/env bash
# on-tmpfs.sh SIZE SEED OUT [--] COMMAND [ARG...]
# Runs COMMAND with a fresh tmpfs of SIZE as its drive, in a private mount namespace:
# SEED's files are copied onto the tmpfs first, and what the command left there is copied
# to OUT afterwards. Every "@DRIVE@" in the arguments stands for the mount's path.
# Exit status: the command's, or 77 when no private tmpfs can be made on this machine.
set -u
size=$1 seed=$2 out=$3
shift 3
[ "${1:-}" = -- ] && shift

inner() {
    local size=$1 seed=$2 out=$3
    shift 3
    local mnt
    mnt=$(mktemp -d) || exit 77
    if ! mount -t tmpfs -o "size=$size" payroll-drive "$mnt" 2>/dev/null; then
        echo "on-tmpfs: cannot mount a tmpfs here" >&2
        exit 77
    fi
    cp -a "$seed"/. "$mnt"/ || exit 77
    local args=() arg
    for arg in "$@"; do
        args+=("${arg//@DRIVE@/$mnt}")
    done
    "${args[@]}"
    local status=$?
    cp -a "$mnt"/. "$out"/
    umount "$mnt" && rmdir "$mnt"
    exit "$status"
}
export -f inner

flags=(--mount --propagation private)
[ "$(id -u)" = 0 ] || flags+=(--map-root-user)
if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "on-tmpfs: no private mount namespace here" >&2
    exit 77
fi
exec unshare "${flags[@]}" bash -c 'inner "$@"' inner "$size" "$seed" "$out" "$@"
