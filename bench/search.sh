#!/usr/bin/env bash
# The drive search's walk against `find DIR -xdev -name PayrollSys.zip`, both on the same
# trees: a generated one (about 200,000 directories and files, a few copies spread in it)
# and /usr. Ours is tools/drivesearch, the window's walk with its label and message pump:
# as the window runs it (directories read ahead on one thread per processor, at most
# four), and as a plain walk that reads each directory itself (--readers 0).
# Runs alternate (the order rotates every round), after one warm-up each, so all meet the
# same warm page cache; figures are medians of wall time and of CPU time (user + system,
# from /usr/bin/time, all threads). The goal, ours at most 0.80x find's wall time on both
# trees, is printed beside the figures; missing it does not fail the script.
#   bench/search.sh [ROUNDS]    (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
source bench/lib/measure.sh

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target drivesearch >/dev/null
drivesearch=$PWD/build/default/tools/drivesearch/drivesearch
name=PayrollSys.zip

# 20 x 20 x 25 leaf directories with 19 files each, and 10 copies of the file.
tree=$PWD/build/bench/search-tree
if [ ! -f "$tree/.complete" ]; then
    echo "search: generating $tree"
    rm -rf "$tree"
    mkdir -p "$tree"
    (
        cd "$tree"
        mkdir -p d{00..19}/d{00..19}/d{00..24}
        for leaf in d*/d*/d*/; do
            printf "${leaf}f%s.dat\n" {00..18}
        done | xargs touch
        for i in 00 03 07 11 19; do
            touch "d$i/$name" "d$i/d$i/d$i/$name"
        done
    )
    touch "$tree/.complete"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# command_of TOOL DIR: the command line of one search, in cmd.
command_of() {
    case $1 in
        ours) cmd=("$drivesearch" "$2" "$name") ;;
        plain) cmd=("$drivesearch" --readers 0 "$2" "$name") ;;
        find) cmd=(find "$2" -xdev -name "$name") ;;
    esac
}

# run_one TOOL DIR: one search; appends "wall_ms cpu_ms" to $work/TOOL.
run_one() {
    command_of "$1" "$2"
    timed_run "$work/time.out" '%U %S' "${cmd[@]}" >"$work/out" 2>/dev/null
    [ "$run_status" -eq 0 ] || exit "$run_status"
    awk -v w=$((run_wall_ns / 1000)) '{ printf "%.1f %.0f\n", w / 1000, ($1 + $2) * 1000 }' \
        "$work/time.out" >>"$work/$1"
}

# figure TOOL FIELD: the median of the tool's runs (1 wall ms, 2 cpu ms)
figure() { median "$work/$1" "$2"; }

tools=(ours plain find)
machine_line search
worst=0
rows=()
for dir in "$tree" /usr; do
    entries=$(find "$dir" -xdev | wc -l)
    "$drivesearch" "$dir" "$name" >"$work/ours.txt" 2>/dev/null
    "$drivesearch" --readers 0 "$dir" "$name" >"$work/plain.txt" 2>/dev/null
    find "$dir" -xdev -name "$name" >"$work/find.txt"
    # The same copies in the same order with and without readers; find lists the same
    # copies in another order (depth first), and it enters dot directories, which ours
    # does not.
    if ! cmp -s "$work/ours.txt" "$work/plain.txt"; then
        echo "search: the walk with readers and the plain walk list different copies under $dir" >&2
        exit 1
    fi
    if ! diff <(sort "$work/ours.txt") <(grep -v '/\.' "$work/find.txt" | sort) >/dev/null; then
        echo "search: ours and find list different copies under $dir" >&2
        exit 1
    fi
    for tool in "${tools[@]}"; do : >"$work/$tool"; done
    for ((r = 0; r <= rounds; r++)); do
        for tool in $(in_turn "$r" "${tools[@]}"); do
            run_one "$tool" "$dir"
        done
        # The first round warms the cache and is not counted.
        if [ "$r" -eq 0 ]; then
            for tool in "${tools[@]}"; do : >"$work/$tool"; done
        fi
    done
    fw=$(figure find 1)
    fc=$(figure find 2)
    for tool in "${tools[@]}"; do
        w=$(figure "$tool" 1)
        c=$(figure "$tool" 2)
        rows+=("$(printf '%-24s %-6s %8d %5d %9s %8s %7s %7s' "${dir#"$PWD"/}" "$tool" "$entries" \
            "$(wc -l <"$work/ours.txt")" "$w" "$c" "$(ratio "$w" "$fw")" "$(ratio "$c" "$fc")")")
    done
    worst=$(awk -v r="$(ratio "$(figure ours 1)" "$fw")" -v w="$worst" 'BEGIN { print (r > w) ? r : w }')
done

printf '%-24s %-6s %8s %5s %9s %8s %7s %7s\n' tree tool entries hits "wall ms" "cpu ms" "wall/f" "cpu/f"
printf '%s\n' "${rows[@]}"
echo "(medians of $rounds alternating runs after one warm-up; wall/f and cpu/f: over find's;"
echo " ours: directories read ahead as in the window, plain: --readers 0)"
verdict=$(awk -v r="$worst" 'BEGIN { print (r <= 0.80) ? "met" : "not met" }')
echo "goal: ours at most 0.80x find's wall time on both trees: $worst, $verdict"
echo "search: ratio $worst (ours/peer, lower is better)"
