#!/usr/bin/env bash
# The drive search's walk against `find DIR -xdev -name PayrollSys.zip`, both on the same
# trees: a generated one (about 200,000 directories and files, a few copies spread in it)
# and /usr. Ours is tools/drivesearch, the window's walk with its label and message pump.
# Runs alternate, after one warm-up each, so both meet the same page cache; medians of
# wall time are compared.
#   bench/search.sh [ROUNDS]    (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target drivesearch >/dev/null
ours=$PWD/build/default/tools/drivesearch/drivesearch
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

# Wall time of one run in milliseconds; the output goes to $2.
run_ms() {
    local out=$1
    shift
    local start end
    start=$(date +%s%N)
    "$@" >"$out" 2>/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
worst=0
printf '%-28s %9s %8s %10s %10s %7s\n' tree entries hits "ours ms" "find ms" ratio
for dir in "$tree" /usr; do
    entries=$(find "$dir" -xdev | wc -l)
    "$ours" "$dir" "$name" >"$work/ours.txt" 2>/dev/null
    find "$dir" -xdev -name "$name" >"$work/find.txt"
    # Same copies, in another order: find goes depth first. Ours does not enter dot directories.
    if ! diff <(sort "$work/ours.txt") <(grep -v '/\.' "$work/find.txt" | sort) >/dev/null; then
        echo "search: ours and find list different copies under $dir" >&2
        exit 1
    fi
    : >"$work/ours.ms"
    : >"$work/find.ms"
    for ((i = 0; i < rounds; i++)); do
        run_ms "$work/out" "$ours" "$dir" "$name" >>"$work/ours.ms"
        run_ms "$work/out" find "$dir" -xdev -name "$name" >>"$work/find.ms"
    done
    o=$(median <"$work/ours.ms")
    f=$(median <"$work/find.ms")
    ratio=$(awk -v o="$o" -v f="$f" 'BEGIN {printf "%.2f", o / f}')
    worst=$(awk -v r="$ratio" -v w="$worst" 'BEGIN {print (r > w) ? r : w}')
    printf '%-28s %9d %8d %10s %10s %7s\n' "${dir#"$PWD"/}" "$entries" "$(wc -l <"$work/ours.txt")" \
        "$o" "$f" "$ratio"
done
echo "(medians of $rounds alternating runs; the line below is the larger of the two ratios)"
echo "search: ratio $worst (ours/peer, lower is better)"
