#!/usr/bin/env bash
# Replacing installed copies: tools/replace-driver (the engine's replace: the new copy is
# staged beside the old one, copied in the kernel, flushed with fsync, given the old one's
# owner and mode, the old one kept as a hard-linked backup, the new one renamed in and the
# directory flushed) against what an administrator's script does for the same durability,
# `cp NEW COPY && sync COPY` for each copy (`sync FILE` is an fsync of that one file in
# coreutils 9), and against plain `cp NEW COPY` (no flush) for reference.
#
# Each row replaces 1, 10, 100 and 1000 copies of a 5 MiB file, each copy in its own
# directory as on a drive; old and new contents are different random bytes, so no copy is
# ever up to date. The three ways run in one process each: ours is one process for all
# copies, the two with cp are one shell loop that starts cp (and sync) for each copy, as
# such a script would; the spawns are part of that way's cost, and the plain column shows
# what they and the copying cost without the flush.
#
# Between runs, not timed: the backups ours made are removed, every copy gets the old bytes
# again, everything is flushed (a global sync) and the copies' pages are dropped from the
# page cache (dd iflag=nocache), so each run starts from the same state: copies on the
# disk and not in memory, as on a machine before its update, and nothing left to write.
# (Copies left in the page cache cost ours more than cp: cp's truncation frees the old
# copy's pages for the new bytes, while ours keeps them with the backup and takes fresh
# memory for the new copy.) That reset between runs is why the script times itself (wall
# clock around the command, CPU time from /usr/bin/time, the children of the shell loop
# included) instead of handing the commands to a timing tool. The three ways alternate (the
# order rotates every round); figures are medians over the rounds. Round 1 of each row also
# checks the outcome (not timed): after ours every copy holds the new bytes and keeps its
# mode, and its one backup holds the old bytes; after cp every copy holds the new bytes.
#
# The data lives on a disk, not tmpfs: the flushes are what is measured. A row needs room
# for the copies and their backups (2 x copies x 5 MiB, about 10 GiB for 1000); when the
# file system has less free space the row is skipped with the reason.
#
# The last line's ratio is ours/durable (seconds per copy) of the largest row that ran.
#
# Environment: COUNTS ("1 10 100 1000"), ROUNDS (7 for rows under 1000 copies, 3 from
# 1000 on), SIZE_MIB (5), BENCH_DIR (/var/tmp, else the build directory; the first that is
# not tmpfs), BENCH_BUILD_DIR (build/bench-replace).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
counts=${COUNTS:-1 10 100 1000}
size_mib=${SIZE_MIB:-5}
build=${BENCH_BUILD_DIR:-$root/build/bench-replace}
name=PayrollSys.zip
mode=754
source bench/lib/measure.sh
for n in $counts; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "replace: COUNTS holds '$n', not a number of copies" >&2; exit 2; }
done
[[ ${ROUNDS:-1} =~ ^[1-9][0-9]*$ ]] || { echo "replace: ROUNDS must be a positive number" >&2; exit 2; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "replace: SIZE_MIB must be a positive number" >&2; exit 2; }

scripts/setup.sh
echo "building replace-driver (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAYROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target replace-driver >/dev/null
ours="$build/tools/replace-driver/replace-driver"

fs_type() { df --output=fstype "$1" | tail -n 1 | tr -d ' '; }
if [ -z "${BENCH_DIR:-}" ]; then
    for candidate in /var/tmp "$build"; do
        if [ -d "$candidate" ] && [ -w "$candidate" ] && [ "$(fs_type "$candidate")" != tmpfs ]; then
            BENCH_DIR=$candidate
            break
        fi
    done
    [ -n "${BENCH_DIR:-}" ] || { echo "replace: no writable directory on a disk; set BENCH_DIR" >&2; exit 1; }
fi
data=$(mktemp -d "$BENCH_DIR/bench-replace.XXXXXX")
scratch=$(mktemp -d)
trap 'rm -rf "$data" "$scratch"' EXIT

fstype=$(fs_type "$data")
echo "replace: data in $data"
echo "replace: file system $fstype, $(findmnt -n -o SOURCE,OPTIONS --target "$data" | tr -s ' ')"
df -hT "$data" | sed 's/^/    /'
case $fstype in
tmpfs | ramfs) echo "replace: warning: $fstype keeps no data on a disk; flushes cost nothing here" ;;
esac
machine_line replace

size=$((size_mib * 1048576))
head -c "$size" /dev/urandom >"$data/old"
head -c "$size" /dev/urandom >"$data/new"
if cmp -s "$data/old" "$data/new"; then
    echo "replace: the old and the new file came out the same" >&2
    exit 1
fi

# The shell loop of the two ways with cp: loop durable|plain SOURCE LIST
cat >"$scratch/loop.sh" <<'EOF'
while IFS= read -r copy; do
    cp -- "$2" "$copy" || exit 1
    if [ "$1" = durable ]; then sync -- "$copy" || exit 1; fi
done <"$3"
EOF

shopt -s nullglob dotglob

# run_one WAY: one timed run on the copies of the current row; appends "wall cpu" (in
# seconds) to $scratch/WAY.
run_one() {
    case $1 in
    ours) cmd=("$ours" replace "$data/new" "${copies[@]}") ;;
    *) cmd=(bash "$scratch/loop.sh" "$1" "$data/new" "$scratch/list") ;;
    esac
    timed_run "$scratch/time.out" '%U %S' "${cmd[@]}" >"$scratch/$1.log" 2>&1
    if [ "$run_status" -ne 0 ]; then
        echo "replace: $1 failed on $n copies (exit $run_status):" >&2
        tail -n 5 "$scratch/$1.log" >&2
        exit 1
    fi
    awk -v w=$((run_wall_ns / 1000)) '{ printf "%.6f %.3f\n", w / 1e6, $1 + $2 }' \
        "$scratch/time.out" >>"$scratch/$1"
}

# check WAY: every copy holds the new bytes with its mode kept; after ours, next to it its
# one backup with the old bytes, and nothing else.
check() {
    local dir entries backup
    for copy in "${copies[@]}"; do
        dir=${copy%/*}
        entries=("$dir"/*)
        if ! cmp -s "$data/new" "$copy"; then
            echo "replace: after $1, $copy does not hold the new bytes" >&2
            exit 1
        fi
        if [ "$1" = ours ]; then
            backup=("$copy".bak*)
            if [ ${#entries[@]} -ne 2 ] || [ ${#backup[@]} -ne 1 ]; then
                echo "replace: after ours, $dir holds ${entries[*]##*/}, not the copy and one backup" >&2
                exit 1
            fi
            if ! cmp -s "$data/old" "${backup[0]}"; then
                echo "replace: the backup ${backup[0]} does not hold the old bytes" >&2
                exit 1
            fi
        elif [ ${#entries[@]} -ne 1 ]; then
            echo "replace: after $1, $dir holds ${entries[*]##*/}" >&2
            exit 1
        fi
    done
    if [ "$(stat -c %a "${copies[@]}" | sort -u)" != "$mode" ]; then
        echo "replace: after $1 not every copy has mode $mode" >&2
        exit 1
    fi
}

# reset: not timed; the copies of the row hold the old bytes again, without backups, all
# of it on the disk and none of it in the page cache, as installed copies on a drive are
# before an update (the new file, just unpacked, stays cached).
reset() {
    local backups=("$row"/d*/"$name".bak*)
    [ ${#backups[@]} -eq 0 ] || rm -f -- "${backups[@]}"
    for copy in "${copies[@]}"; do cp -- "$data/old" "$copy"; done
    sync
    uncache "${copies[@]}"
}

# uncache FILE...: drops the files' pages (written back already) from the page cache.
uncache() {
    for file in "$@"; do dd if="$file" iflag=nocache count=0 status=none; done
}

# figure WAY FIELD: the median of the way's runs (1 wall, 2 cpu)
figure() { median "$scratch/$1" "$2"; }

ways=(ours durable plain)
rows=()
last_ratio=
last_count=
for n in $counts; do
    need=$((2 * n * size + 2 * size + 512 * 1048576))
    free=$(df -B1 --output=avail "$data" | tail -n 1 | tr -d ' ')
    if [ "$free" -lt "$need" ]; then
        echo "replace: skipping $n copies: they need $((need / 1048576)) MiB free with their backups, $fstype has $((free / 1048576)) MiB"
        rows+=("$(printf '%7d  skipped: %d MiB free, %d MiB needed' "$n" $((free / 1048576)) $((need / 1048576)))")
        continue
    fi
    rounds=${ROUNDS:-$([ "$n" -ge 1000 ] && echo 3 || echo 7)}
    row="$data/row$n"
    copies=()
    for ((i = 1; i <= n; i++)); do copies+=("$(printf '%s/d%04d/%s' "$row" "$i" "$name")"); done
    printf '%s\n' "${copies[@]}" >"$scratch/list"
    echo "replace: $n copies of $size_mib MiB in $row, $rounds rounds"
    for copy in "${copies[@]}"; do
        mkdir -p "${copy%/*}"
        cp -- "$data/old" "$copy"
    done
    chmod "$mode" "${copies[@]}"
    sync
    uncache "${copies[@]}"
    for way in "${ways[@]}"; do : >"$scratch/$way"; done
    for ((r = 1; r <= rounds; r++)); do
        line="    round $r:"
        for way in $(in_turn "$r" "${ways[@]}"); do
            run_one "$way"
            [ "$r" -ne 1 ] || check "$way"
            line+=$(awk -v w="$way" '{ v = $1 } END { printf " %s %.3f s", w, v }' "$scratch/$way")
            reset
        done
        echo "$line"
    done
    ow=$(figure ours 1)
    dw=$(figure durable 1)
    pw=$(figure plain 1)
    ratio=$(ratio "$ow" "$dw")
    if [ -z "$last_count" ] || [ "$n" -gt "$last_count" ]; then
        last_ratio=$ratio
        last_count=$n
    fi
    rows+=("$(awk -v n="$n" -v r="$rounds" -v o="$ow" -v d="$dw" -v p="$pw" \
        -v oc="$(figure ours 2)" -v dc="$(figure durable 2)" -v q="$ratio" 'BEGIN {
        printf "%7d %6d %9.3f %9.3f %9.3f %8.2f %8.2f %8.2f %8.3f %8.3f %7s\n",
            n, r, o, d, p, 1000 * o / n, 1000 * d / n, 1000 * p / n, oc, dc, q }')")
    rm -rf "$row"
    sync
done

echo
printf '%7s %6s %9s %9s %9s %8s %8s %8s %8s %8s %7s\n' copies rounds "ours s" "durable" "plain" \
    "ours ms" "dur. ms" "plain ms" "ours cpu" "dur. cpu" "ours/d"
printf '%s\n' "${rows[@]}"
echo "(medians of wall seconds per run and CPU seconds per run; ms: wall per copy;"
echo " durable: cp then sync of the copy, one shell loop; plain: cp alone; CPU time in steps"
echo " of 10 ms; file system $fstype)"
if [ -z "$last_ratio" ]; then
    echo "replace: no row ran" >&2
    exit 1
fi
echo "(ratio: ours/durable per copy on the largest row run, $last_count copies)"
echo "replace: ratio $last_ratio (ours/peer, lower is better)"
