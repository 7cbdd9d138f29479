# shellcheck shell=bash
# The measuring helpers the benchmarks share; sourced, not run.

# median_of: the median of the numbers on stdin, one a line (the mean of the middle two
# when their count is even); prints nothing when there is none.
median_of() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# median FILE FIELD: the median of column FIELD of FILE (one run a line).
median() {
    awk -v f="$2" '{ print $f }' "$1" | median_of
}

# ratio A B: A / B with two decimals; prints nothing when either is missing.
ratio() {
    if [ -n "$1" ] && [ -n "$2" ]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; fi
}

# timed_run TIMEFILE FORMAT COMMAND...: one timed run. COMMAND runs under /usr/bin/time
# (-o TIMEFILE -f FORMAT: its CPU time, peak memory and so on), with the wall clock read
# around it; sets run_wall_ns (the wall time in nanoseconds) and run_status (COMMAND's exit
# status: a failed run does not stop the script; the caller judges it). With the array
# timed_prefix set, /usr/bin/time itself runs under that command (e.g. ip netns exec NAME).
# The caller redirects the command's output: timed_run ... >LOG 2>&1.
timed_run() {
    local timefile=$1 format=$2 start end
    shift 2
    run_status=0
    start=$(date +%s%N)
    ${timed_prefix[@]+"${timed_prefix[@]}"} /usr/bin/time -o "$timefile" -f "$format" "$@" || run_status=$?
    end=$(date +%s%N)
    run_wall_ns=$((end - start))
}

# in_turn ROUND ITEM...: the items in the order of round ROUND, rotated by ROUND places, one
# a line, so that each takes every place in turn over the rounds.
in_turn() {
    local round=$1 i
    shift
    for ((i = 0; i < $#; i++)); do
        local k=$(((i + round) % $# + 1))
        printf '%s\n' "${!k}"
    done
}

# bench_dir: the directory for a benchmark's data when BENCH_DIR is not set: /dev/shm when
# writable, else TMPDIR or /tmp.
bench_dir() {
    if [ -n "${BENCH_DIR:-}" ]; then
        echo "$BENCH_DIR"
    elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
        echo /dev/shm
    else
        echo "${TMPDIR:-/tmp}"
    fi
}

# machine_line NAME: "NAME: N processors, load average A B C at the start".
machine_line() {
    echo "$1: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
}
