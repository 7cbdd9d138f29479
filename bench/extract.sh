#!/usr/bin/env bash
# Extracting one 300 MiB deflated member: the updater's ZIP reader (tools/zipextract)
# against `unzip -p` of the same archive, alternating over several rounds; medians of
# wall-clock and CPU time. Ours also flushes the finished file to disk before renaming
# it into place, which costs nothing on tmpfs but shows on a disk.
#
# Environment: ROUNDS (7), SIZE_MIB (300), BENCH_DIR (/dev/shm when writable, else
# TMPDIR or /tmp), BENCH_BUILD_DIR (build/bench-extract).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${ROUNDS:-7}
size_mib=${SIZE_MIB:-300}
build=${BENCH_BUILD_DIR:-$root/build/bench-extract}
source bench/lib/measure.sh

scripts/setup.sh
echo "building zipextract (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAYROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zipextract >/dev/null
ours="$build/tools/zipextract/zipextract"

work=$(mktemp -d "$(bench_dir)/bench-extract.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir ours peer

# Member data: payroll-like text lines mixed with base64 noise (about 5:1 deflated).
# 16 MiB of distinct blocks repeated; deflate looks back only 32 KiB, so a repeat
# that far away costs it as much as new data.
echo "generating a $size_mib MiB member in $work"
for i in $(seq 1 16); do
    seq -f "%09g;employee;salary 4512.00;dept 17;cost centre 4711;2025-01-31" \
        $((i * 20000)) $((i * 20000 + 30000)) | head -c 786432 || true
    base64 -w 100 /dev/urandom 2>/dev/null | head -c 262144 || true
done > block
for _ in $(seq 1 $(( (size_mib + 15) / 16 ))); do cat block; done | head -c $((size_mib * 1048576)) > payroll.dat || true
rm block
[ "$(stat -c %s payroll.dat)" -eq $((size_mib * 1048576)) ] || { echo "data generation failed" >&2; exit 1; }
zip -q -6 zpayroll.exe payroll.dat
rm payroll.dat
method=$(unzip -v zpayroll.exe | awk '$NF == "payroll.dat" { print $2 }')
[ "$method" = "Defl:N" ] || { echo "member not deflated ($method)" >&2; exit 1; }
echo "archive: $(( $(stat -c %s zpayroll.exe) / 1048576 )) MiB, member deflated"

run_ours() { rm -f ours/payroll.dat; "$ours" zpayroll.exe payroll.dat ours; }
run_peer() { rm -f peer/payroll.dat; unzip -p zpayroll.exe payroll.dat > peer/payroll.dat; }
# Prints "wall user sys" in seconds.
timed() {
    local TIMEFORMAT='%R %U %S'
    { time "$@" >/dev/null 2>&1; } 2>&1
}

# Warm-up: the archive into the page cache, and both results compared once.
run_ours
run_peer
cmp ours/payroll.dat peer/payroll.dat || { echo "outputs differ" >&2; exit 1; }

printf '%-7s %12s %12s %12s %12s\n' round "ours wall" "ours cpu" "unzip wall" "unzip cpu"
: > ours.times
: > peer.times
for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then
        o=$(timed run_ours); p=$(timed run_peer)
    else
        p=$(timed run_peer); o=$(timed run_ours)
    fi
    echo "$o" >> ours.times
    echo "$p" >> peer.times
    awk -v r="$r" -v o="$o" -v p="$p" 'BEGIN {
        split(o, a, " "); split(p, b, " ")
        printf "%-7s %12.3f %12.3f %12.3f %12.3f\n", r, a[1], a[2] + a[3], b[1], b[2] + b[3]
    }'
done

# cpu_median FILE: the median of user + sys
cpu_median() { awk '{ print $2 + $3 }' "$1" | median_of; }
ow=$(median ours.times 1); oc=$(cpu_median ours.times)
pw=$(median peer.times 1); pc=$(cpu_median peer.times)
printf '%-7s %12.3f %12.3f %12.3f %12.3f\n' median "$ow" "$oc" "$pw" "$pc"
awk -v s="$size_mib" -v o="$ow" -v p="$pw" \
    'BEGIN { printf "throughput: ours %.0f MiB/s, unzip %.0f MiB/s (wall)\n", s / o, s / p }'
echo "cpu ratio: $(ratio "$oc" "$pc")"
echo "extract: ratio $(ratio "$ow" "$pw") (ours/peer, lower is better)"
