#!/usr/bin/env bash
# Downloading the update package by FTP: ours against curl, wget and lftp, all fetching
# /Pub/windows/Release/autoupdate/zpayroll.exe (random bytes) from vsftpd.
#  1. SIZE_MIB (1024) over loopback (127.0.0.1, a free high port): tools/ftpget, the
#     window's download step (tools/download-driver, the whole process: start-up, the
#     click, the download and the extraction that follows it), curl, wget and lftp.
#     The package is random bytes, not a ZIP: the extraction reads only its tail and
#     gives up at once, where a valid package would add a copy of the whole file.
#  2. SMALL_MIB (256) over loopback, ftpget and the window only: peak memory must not
#     grow with the file.
#  3. TLS_MIB (SIZE_MIB) over loopback with explicit TLS (AUTH TLS, PROT P, data sessions
#     resumed, as vsftpd demands): ftpget --tls against curl --ssl-reqd and lftp, each
#     checking the server's certificate against the tests' authority
#     (tests/support/make-test-certificates.sh, with openssl).
#  4. LINK_MIB (64) over a simulated 50 ms / 100 Mbit/s link: wan.sh, called from WAN_DIR
#     (default ../shared/tools/wan, relative to the repository root; the only thing
#     outside the repository this script uses), puts vsftpd in one network namespace and
#     the clients in another. Needs root; otherwise, or when the link cannot be set up,
#     this section prints "skipped: REASON". Its resume row: the bytes on the wire of an
#     ftpget --continue killed at 80 % and run again, against a fresh download.
#  5. RATE_MIB (3) over loopback with a rate cap of RATE (1M: 1048576 bytes per second, as
#     --limit-rate takes it): ftpget --limit-rate, the window (PAYROLL_UPDATE_RATE_LIMIT;
#     its step from the click, without the process's start-up), curl --limit-rate and lftp
#     (net:limit-rate) side by side; the measured rate (file size / wall time; for ftpget
#     also its transfer alone, from its statistics line) against the target.
# Each section runs one warm-up round, in which every download is also checked against
# the source's SHA-256, then ROUNDS rounds in which the tools take turns (the order
# rotates every round); every run's exit status and file size are checked, so a failed
# download never counts. Figures are medians: MB/s = file size / wall time
# (MB = 1,000,000 bytes), CPU = user + system seconds and peak RSS from /usr/bin/time.
# The window also has a row of its own download step ("window step": from the click to
# the "downloaded" line, as download-driver reports it, without the process's start-up)
# and the longest pause of its event loop during each download (how late a 5 ms timer
# came at worst): the median and the largest of those per-run figures.
# The goals are printed beside the figures; missing one does not fail the script.
# The last line compares ftpget with the fastest peer over loopback. The binaries are
# built with the default preset and copied to build/bench-download first, so that a
# rebuild during the run does not change what is measured. The servers are those of
# scripts/lib/private-ftp.sh; the figures' helpers are bench/lib/measure.sh's.
#
# Environment: SECTIONS (the sections to run, default "1 2 3 4 5"), RATE_MIB (3), RATE (1M),
# RATE_ROUNDS (3), ROUNDS (5),
# LINK_ROUNDS (ROUNDS), SIZE_MIB (1024), SMALL_MIB (256),
# LINK_MIB (64), TLS_MIB (SIZE_MIB), TLS_ROUNDS (ROUNDS), RUN_TIMEOUT (300, seconds for one download), BENCH_DIR (/dev/shm when
# writable, else TMPDIR or /tmp: the data and the downloads, about 2.5 GiB at the
# defaults), WAN_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sections=" ${SECTIONS:-1 2 3 4 5} "
rate_mib=${RATE_MIB:-3}
rate=${RATE:-1M}
rate_rounds=${RATE_ROUNDS:-3}
# The cap in bytes per second, with --limit-rate's suffixes (k, M, G: 1024, 1024², 1024³).
rate_bytes=$(awk -v r="$rate" 'BEGIN {
    u = 1; s = tolower(substr(r, length(r)))
    if (s == "k") u = 1024; else if (s == "m") u = 1048576; else if (s == "g") u = 1073741824
    if (u > 1) r = substr(r, 1, length(r) - 1)
    printf "%d", r * u }')
rounds=${ROUNDS:-5}
link_rounds=${LINK_ROUNDS:-$rounds}
size_mib=${SIZE_MIB:-1024}
small_mib=${SMALL_MIB:-256}
link_mib=${LINK_MIB:-64}
tls_mib=${TLS_MIB:-$size_mib}
tls_rounds=${TLS_ROUNDS:-$rounds}
run_timeout=${RUN_TIMEOUT:-300}
wan_dir=${WAN_DIR:-$root/../shared/tools/wan}
remote_dir=/Pub/windows/Release/autoupdate
remote_file=zpayroll.exe
source bench/lib/measure.sh
source scripts/lib/private-ftp.sh

# Build and peers (curl, wget, lftp, GNU time: all in setup.sh's list).
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ftpget download-driver >/dev/null

tools=(ftpget window curl wget)
if command -v lftp >/dev/null; then tools+=(lftp); else echo "download: lftp is not installed; its rows are left out"; fi

work=$(mktemp -d "$(bench_dir)/bench-download.XXXXXX")
chmod 755 "$work"
server_pid=
server_pids=()
link_up=
# stop_server (private-ftp.sh) ends the server's process group, its session processes too.
cleanup() {
    local status=$?
    stop_server
    if [ -n "$link_up" ]; then TMPDIR=$bin "$wan_dir/wan.sh" down || true; fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/ftp$remote_dir" "$work/empty" "$work/out" "$work/window" "$work/runtime" "$work/res"
# The window works only in a temporary directory private to its account.
chmod 700 "$work/window" "$work/runtime"
chmod 700 "$work/runtime"
chmod -R a+rX "$work/ftp"

# Copies, so that a rebuild during the run does not change what is measured.
bin=$root/build/bench-download
mkdir -p "$bin"
cp build/default/tools/ftpget/ftpget build/default/tools/download-driver/download-driver "$bin/"
ftpget=$bin/ftpget
driver=$bin/download-driver
echo "download: measuring $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(
    git diff --quiet HEAD -- src tools 2>/dev/null || echo ' with uncommitted changes in src/ or tools/')"

# Source files: random bytes, so nothing on the way can compress them.
echo "download: generating ${size_mib}, ${small_mib} and ${link_mib} MiB of data in $work"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/data-$size_mib"
for mib in "$small_mib" "$link_mib" "$tls_mib"; do
    [ -f "$work/data-$mib" ] || head -c $((mib * 1048576)) "$work/data-$size_mib" >"$work/data-$mib"
done
for mib in $(printf '%s\n' "$size_mib" "$small_mib" "$link_mib" "$tls_mib" | sort -u); do
    chmod 644 "$work/data-$mib"
    sha256sum <"$work/data-$mib" | cut -d' ' -f1 >"$work/data-$mib.sha256"
done

# The servers: private-ftp.sh's vsftpd (anonymous, read-only, serving $work/ftp), without
# its logs; with TLS, the lines of make-test-certificates.sh's server certificate (for
# 127.0.0.1 and localhost, signed by its test authority, ca.pem) added.
printf 'xferlog_enable=NO\n' >"$work/vsftpd-plain.conf"
make_certificates() {
    tests/support/make-test-certificates.sh "$work/tls" >"$work/openssl.out" 2>&1 || {
        echo "download: openssl could not make the test certificates: $(cat "$work/openssl.out")" >&2
        return 1
    }
    cat "$work/tls/vsftpd-server.conf" "$work/vsftpd-plain.conf" >"$work/vsftpd-tls.conf"
}

# serve MIB: makes the MIB-sized data the served package.
serve() { ln -f "$work/data-$1" "$work/ftp$remote_dir/$remote_file"; }

# The command line of one download by TOOL from HOST:PORT; its local file is out_file.
out_file() {
    case $1 in
        window | window-cap) echo "$work/window/$remote_file" ;;
        *) echo "$work/out/$1" ;;
    esac
}
command_of() {
    local tool=$1 host=$2 port=$3 dest
    dest=$(out_file "$tool")
    local url="ftp://$host:$port$remote_dir/$remote_file"
    case $tool in
        ftpget) cmd=("$ftpget" --port "$port" "$host" "$remote_dir" "$remote_file" "$dest") ;;
        window)
            cmd=(env TMPDIR="$work/window" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
                PAYROLL_UPDATE_HOST="$host:$port" "$driver")
            ;;
        curl) cmd=(curl -sS --fail --speed-time 15 --speed-limit 1 -o "$dest" "$url") ;;
        ftpget-cap) cmd=("$ftpget" --limit-rate "$rate" --port "$port" "$host" "$remote_dir" "$remote_file" "$dest") ;;
        window-cap)
            cmd=(env TMPDIR="$work/window" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
                PAYROLL_UPDATE_HOST="$host:$port" PAYROLL_UPDATE_RATE_LIMIT="$rate" "$driver")
            ;;
        curl-cap) cmd=(curl -sS --fail --limit-rate "$rate" -o "$dest" "$url") ;;
        lftp-cap)
            cmd=(lftp -c "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 15; \
set net:limit-rate $rate_bytes; open -p $port $host; get $remote_dir/$remote_file -o $dest")
            ;;
        wget) cmd=(wget -q --tries=1 --timeout=15 -O "$dest" "$url") ;;
        lftp)
            cmd=(lftp -c "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 15; \
open -p $port $host; get $remote_dir/$remote_file -o $dest")
            ;;
        ftpget-tls)
            cmd=("$ftpget" --tls --cacert "$work/tls/ca.pem" --port "$port" "$host" "$remote_dir"
                "$remote_file" "$dest")
            ;;
        curl-tls)
            cmd=(curl -sS --fail --ssl-reqd --cacert "$work/tls/ca.pem" --speed-time 15
                --speed-limit 1 -o "$dest" "$url")
            ;;
        lftp-tls)
            cmd=(lftp -c "set ftp:ssl-force true; set ftp:ssl-allow-anonymous true; set ftp:ssl-protect-data true; \
set ssl:ca-file $work/tls/ca.pem; set ssl:verify-certificate true; set net:max-retries 1; \
set net:timeout 15; open -p $port $host; get $remote_dir/$remote_file -o $dest")
            ;;
    esac
}

# run_one SECTION TOOL MIB HOST PORT WARMUP [PREFIX...]: one download. Appends
# "wall cpu peak_kib" to res/SECTION.TOOL unless WARMUP (which checks the SHA-256 instead).
# Returns 1, with the reason in res/SECTION.TOOL.failed, when the download failed.
run_one() {
    local section=$1 tool=$2 mib=$3 host=$4 port=$5 warmup=$6
    shift 6
    local dest res=$work/res/$section.$tool status got
    local -a timed_prefix=("$@")
    dest=$(out_file "$tool")
    rm -f "$dest"
    command_of "$tool" "$host" "$port"
    timed_run "$work/time.out" '%U %S %M' timeout -k 5 "$run_timeout" "${cmd[@]}" >"$work/run.out" 2>&1
    status=$run_status
    got=$(stat -c %s "$dest" 2>/dev/null || echo 0)
    if [ "$status" -ne 0 ] || [ "$got" -ne $((mib * 1048576)) ]; then
        printf 'exit %s, %s of %s bytes: %s' "$status" "$got" $((mib * 1048576)) \
            "$(grep -v '^Command exited' "$work/run.out" | tail -n 2 | tr '\n' ' ')" >"$res.failed"
        rm -f "$dest"
        return 1
    fi
    if [ "$warmup" = 1 ]; then
        if [ "$(sha256sum <"$dest" | cut -d' ' -f1)" != "$(cat "$work/data-$mib.sha256")" ]; then
            echo "SHA-256 differs from the source" >"$res.failed"
            rm -f "$dest"
            return 1
        fi
    else
        # The window adds its step's seconds and its longest event-loop pause (ms).
        local extra=
        if [ "$tool" = window ] || [ "$tool" = window-cap ]; then
            extra=$(sed -n 's/.*downloaded after \([0-9]*\) ms.*longest event-loop pause \([0-9.]*\) ms.*/\1 \2/p' \
                "$work/run.out" | awk '{ printf " %.4f %s", $1 / 1000, $2 }')
        fi
        # ftpget's own statistics line gives the transfer alone (after the login), in ms.
        if [ "$tool" = ftpget-cap ]; then
            extra=$(sed -n 's/.*received\/sent in \([0-9]*\) milliseconds.*/\1/p' "$work/run.out" |
                tail -n 1 | awk '{ printf " %.4f", $1 / 1000 }')
        fi
        awk -v w="$run_wall_ns" -v extra="$extra" \
            '{ printf "%.4f %.3f %d%s\n", w / 1e9, $1 + $2, $3, extra }' "$work/time.out" >>"$res"
    fi
    rm -f "$dest"
}

# run_section SECTION MIB HOST PORT ROUNDS "TOOL..." [PREFIX...]: a warm-up round, then
# ROUNDS rounds whose order rotates. A tool that fails sits out the rest of the section.
run_section() {
    local section=$1 mib=$2 host=$3 port=$4 n=$5
    local -a list
    read -ra list <<<"$6"
    shift 6
    local r tool line
    for ((r = 0; r <= n; r++)); do
        line=
        for tool in $(in_turn $((r > 0 ? r - 1 : 0)) "${list[@]}"); do
            [ -f "$work/res/$section.$tool.failed" ] && continue
            if ! run_one "$section" "$tool" "$mib" "$host" "$port" $((r == 0)) "$@"; then
                echo "  $tool failed: $(cat "$work/res/$section.$tool.failed")"
            elif [ "$r" -gt 0 ]; then
                line+=" $tool $(tail -n 1 "$work/res/$section.$tool" | cut -d' ' -f1)"
            else
                line+=" $tool"
            fi
        done
        if [ "$r" -eq 0 ]; then
            echo "  warm-up, SHA-256 as the source's:${line:- none}"
        else
            echo "  round $r of $n, wall s:$line"
        fi
    done
}

# figure SECTION TOOL FIELD: the median of the tool's runs (1 wall, 2 cpu, 3 peak KiB; the
# window's 4 step seconds, 5 longest event-loop pause ms); empty when the tool failed.
figure() {
    local res=$work/res/$1.$2
    [ -f "$res" ] && [ ! -f "$res.failed" ] || return 0
    median "$res" "$3"
}
# These print nothing when a figure is missing.
mbps() { # SECTION TOOL MIB [FIELD: 1 wall, the default, or 4 the window's step]
    local w
    w=$(figure "$1" "$2" "${4:-1}")
    if [ -n "$w" ]; then awk -v w="$w" -v m="$3" 'BEGIN { printf "%.1f", m * 1048576 / w / 1e6 }'; fi
}
largest() { # SECTION TOOL FIELD
    local res=$work/res/$1.$2
    [ -f "$res" ] && [ ! -f "$res.failed" ] || return 0
    awk -v f="$3" 'NF >= f { if (!n++ || $f > m) m = $f } END { if (n) print m }' "$res"
}
peak_mb() { # SECTION TOOL
    local k
    k=$(figure "$1" "$2" 3)
    if [ -n "$k" ]; then awk -v k="$k" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; fi
}

# print_table SECTION MIB "TOOL..." and then "TOOL=GOAL" pairs for the goal column.
print_table() {
    local section=$1 mib=$2 tool goal pair
    local -a list
    read -ra list <<<"$3"
    shift 3
    printf '  %-8s %9s %9s %9s %9s  %s\n' tool "MB/s" "wall s" "cpu s" "peak MB" goal
    for tool in "${list[@]}"; do
        goal=
        for pair in "$@"; do [ "${pair%%=*}" = "$tool" ] && goal=${pair#*=}; done
        if [ -f "$work/res/$section.$tool.failed" ]; then
            printf '  %-8s failed: %s\n' "$tool" "$(cat "$work/res/$section.$tool.failed")"
            continue
        fi
        printf '  %-8s %9s %9s %9s %9s  %s\n' "$tool" "$(mbps "$section" "$tool" "$mib")" \
            "$(figure "$section" "$tool" 1)" "$(figure "$section" "$tool" 2)" \
            "$(peak_mb "$section" "$tool")" "$goal"
        if [ "$tool" = window ] && [ -n "$(figure "$section" window 4)" ]; then
            printf '  %-8s %9s %9s %9s %9s  %s\n' "  step" "$(mbps "$section" window "$mib" 4)" \
                "$(figure "$section" window 4)" "" "" "click to \"downloaded\" line"
            printf '  %-8s %9s %9s  %s\n' "  pause" "$(figure "$section" window 5)" \
                "$(largest "$section" window 5)" "longest event-loop pause, ms: median and largest of the runs"
        fi
    done
}

# Sections 1 and 2: loopback.
port=$(free_ports 1)

# Peak RSS with nothing to download (a free port, no server on it: connection refused),
# the floor under the memory goal. /usr/bin/time puts the exit status first, the figure last.
idle_peak() {
    command_of "$1" 127.0.0.1 "$port"
    /usr/bin/time -o "$work/time.out" -f '%M' timeout 60 "${cmd[@]}" >/dev/null 2>&1 || true
    tail -n 1 "$work/time.out" | awk '{ printf "%.1f", $1 * 1024 / 1e6 }'
}
ftpget_idle=$(idle_peak ftpget)
window_idle=$(idle_peak window)
if ! start_test_vsftpd "$work/srv" "$work/ftp" "$work/vsftpd-plain.conf"; then
    echo "download: vsftpd did not start on 127.0.0.1" >&2
    exit 1
fi
port=$vsftpd_port
echo "download: vsftpd on 127.0.0.1:$port"

# ran N: whether section N is in SECTIONS.
ran() { [[ $sections == *" $1 "* ]]; }
if ran 1; then
    serve "$size_mib"
    echo "1. $size_mib MiB over loopback: ${tools[*]}"
    run_section loop "$size_mib" 127.0.0.1 "$port" "$rounds" "${tools[*]}"
fi
if ran 2; then
    serve "$small_mib"
    echo "2. $small_mib MiB over loopback: ftpget window"
    run_section small "$small_mib" 127.0.0.1 "$port" "$rounds" "ftpget window"
fi
if ran 5; then
    [ -f "$work/data-$rate_mib" ] || {
        head -c $((rate_mib * 1048576)) "$work/data-$size_mib" >"$work/data-$rate_mib"
        chmod 644 "$work/data-$rate_mib"
        sha256sum <"$work/data-$rate_mib" | cut -d' ' -f1 >"$work/data-$rate_mib.sha256"
    }
    serve "$rate_mib"
    rate_tools="ftpget-cap window-cap curl-cap"
    if command -v lftp >/dev/null; then rate_tools+=" lftp-cap"; fi
    echo "5. $rate_mib MiB over loopback capped at $rate ($rate_bytes bytes/s): $rate_tools"
    run_section rate "$rate_mib" 127.0.0.1 "$port" "$rate_rounds" "$rate_tools"
fi
stop_server

# Section 3: loopback with TLS.
tls_tools=(ftpget-tls curl-tls)
if command -v lftp >/dev/null; then tls_tools+=(lftp-tls); fi
tls_skip=
if ! ran 3; then
    tls_skip="not in SECTIONS"
elif ! make_certificates; then
    tls_skip="openssl could not make the test certificates"
elif ! start_test_vsftpd "$work/srv-tls" "$work/ftp" "$work/vsftpd-tls.conf"; then
    tls_skip="vsftpd did not start with TLS"
else
    port=$vsftpd_port
fi
echo "3. $tls_mib MiB over loopback with TLS: ${tls_tools[*]}"
if [ -z "$tls_skip" ]; then
    serve "$tls_mib"
    run_section tls "$tls_mib" 127.0.0.1 "$port" "$tls_rounds" "${tls_tools[*]}"
    stop_server
fi

# resume_row MIB HOST PORT: bytes on the wire (received on the client's side of the link) for
# a download with ftpget --continue killed at 80 % and run again, against a fresh download.
# Writes "fresh cut_and_resumed" to res/resume, or the reason to res/resume.failed.
resume_row() {
    local mib=$1 host=$2 port=$3 dest=$work/out/resume before fresh cut pid size
    local bytes=$((mib * 1048576))
    rx() { ip netns exec wan_cli cat /sys/class/net/wan0/statistics/rx_bytes; }
    get() {
        ip netns exec wan_cli "$ftpget" --continue --port "$port" "$host" "$remote_dir" \
            "$remote_file" "$dest" >"$work/resume.out" 2>&1
    }
    rm -f "$dest" "$dest".partial*
    before=$(rx)
    get || { echo "fresh download failed: $(tail -n 1 "$work/resume.out")" >"$work/res/resume.failed"; return; }
    fresh=$(($(rx) - before))
    rm -f "$dest" "$dest".partial*
    before=$(rx)
    # ip netns exec becomes ftpget itself: the process id is ftpget's.
    ip netns exec wan_cli "$ftpget" --continue --port "$port" "$host" "$remote_dir" \
        "$remote_file" "$dest" >"$work/resume.out" 2>&1 &
    pid=$!
    # Cut at 80 %, as a dropped link or a reboot would: the process is killed outright.
    for _ in $(seq 1 6000); do
        size=$(stat -c %s "$dest.partial" 2>/dev/null || echo 0)
        [ "$size" -ge $((bytes * 8 / 10)) ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    get || { echo "resumed download failed: $(tail -n 1 "$work/resume.out")" >"$work/res/resume.failed"; return; }
    cut=$(($(rx) - before))
    if ! grep -q "Resuming at" "$work/resume.out"; then
        echo "the second run did not resume: $(grep -v '^FTP\|^Command' "$work/resume.out" | tail -n 2 | tr '\n' ' ')" >"$work/res/resume.failed"
    elif [ "$(sha256sum <"$dest" | cut -d' ' -f1)" != "$(cat "$work/data-$mib.sha256")" ]; then
        echo "the resumed file differs from the source" >"$work/res/resume.failed"
    else
        echo "$fresh $cut" >"$work/res/resume"
    fi
    rm -f "$dest" "$dest".partial*
}

# Section 4: the simulated link.
link_tools=("${tools[@]}")
link_skip=
if ! ran 4; then
    link_skip="not in SECTIONS"
elif [ "$(id -u)" -ne 0 ]; then
    link_skip="needs root for network namespaces"
elif [ ! -x "$wan_dir/wan.sh" ] || [ ! -f "$wan_dir/wanlink.c" ]; then
    link_skip="no wan.sh and wanlink.c in $wan_dir (set WAN_DIR)"
elif [ ! -c /dev/net/tun ]; then
    link_skip="no /dev/net/tun"
elif ip netns list 2>/dev/null | grep -qE '^wan_(srv|cli)\b'; then
    link_skip="namespaces wan_srv/wan_cli exist already (another link in use? '$wan_dir/wan.sh down' removes them)"
fi
echo "4. $link_mib MiB over a simulated 50 ms / 100 Mbit/s link: ${link_tools[*]}"
if [ -z "$link_skip" ]; then
    # wan.sh keeps its state (and the link program it builds) under TMPDIR.
    if TMPDIR=$bin "$wan_dir/wan.sh" up 25 100 1800 >"$work/wan.out" 2>&1; then
        link_up=1
        sed 's/^/  /' "$work/wan.out"
        serve "$link_mib"
        if start_vsftpd_at "$work/srv-link" "$work/ftp" "$work/vsftpd-plain.conf" \
            10.200.0.1 2121 30000 ip netns exec wan_srv; then
            run_section link "$link_mib" 10.200.0.1 2121 "$link_rounds" "${link_tools[*]}" \
                ip netns exec wan_cli
            resume_row "$link_mib" 10.200.0.1 2121
        else
            link_skip="vsftpd did not start in the server namespace"
        fi
        stop_server
        TMPDIR=$bin "$wan_dir/wan.sh" down || true
        link_up=
    else
        link_skip="wan.sh up failed: $(tail -n 2 "$work/wan.out" | tr '\n' ' ')"
        TMPDIR=$bin "$wan_dir/wan.sh" down >/dev/null 2>&1 || true
    fi
fi

# rate_of TOOL [FIELD]: the measured rate of section 5 over the target (1.00: on the cap).
rate_of() {
    local w
    w=$(figure rate "$1" "${2:-1}")
    if [ -n "$w" ]; then awk -v w="$w" -v m="$rate_mib" -v r="$rate_bytes" 'BEGIN { printf "%.3f", m * 1048576 / w / r }'; fi
}

# Goals and ratios.
best_peer='' best_mbps=''
for tool in curl wget lftp; do
    m=$(mbps loop "$tool" "$size_mib")
    [ -n "$m" ] || continue
    if [ -z "$best_mbps" ] || awk -v a="$m" -v b="$best_mbps" 'BEGIN { exit !(a > b) }'; then
        best_peer=$tool best_mbps=$m
    fi
done
ours_loop=$(mbps loop ftpget "$size_mib")
window_loop=$(mbps loop window "$size_mib")
window_step=$(mbps loop window "$size_mib" 4)
r_best=$(ratio "$ours_loop" "$best_mbps")
r_window=$(ratio "$window_loop" "$ours_loop")
r_window_peer=$(ratio "$window_loop" "$best_mbps")
r_step=$(ratio "$window_step" "$ours_loop")
r_step_peer=$(ratio "$window_step" "$best_mbps")
window_pause=$(figure loop window 5)
best_tls_peer='' best_tls_mbps=''
for tool in curl-tls lftp-tls; do
    m=$(mbps tls "$tool" "$tls_mib")
    [ -n "$m" ] || continue
    if [ -z "$best_tls_mbps" ] || awk -v a="$m" -v b="$best_tls_mbps" 'BEGIN { exit !(a > b) }'; then
        best_tls_peer=$tool best_tls_mbps=$m
    fi
done
r_tls=$(ratio "$(mbps tls ftpget-tls "$tls_mib")" "$best_tls_mbps")
r_link=
if [ -z "$link_skip" ]; then r_link=$(ratio "$(mbps link ftpget "$link_mib")" "$(mbps link curl "$link_mib")"); fi

echo
echo "1. $size_mib MiB over loopback (medians of $rounds alternating runs)"
if ran 1; then
    print_table loop "$size_mib" "${tools[*]}" "ftpget=>= 1.00x best peer; peak <= 32 MB" \
        "window=>= 0.95x ftpget, >= 1.00x best peer; peak <= 32 MB"
else
    echo "  skipped: not in SECTIONS"
fi
echo "2. $small_mib MiB over loopback (medians of $rounds alternating runs)"
if ran 2; then
    print_table small "$small_mib" "ftpget window" "ftpget=peak as at $size_mib MiB, <= 32 MB" \
        "window=peak as at $size_mib MiB, <= 32 MB"
else
    echo "  skipped: not in SECTIONS"
fi
echo "3. $tls_mib MiB over loopback with TLS (medians of $tls_rounds alternating runs)"
if [ -n "$tls_skip" ]; then
    echo "  skipped: $tls_skip"
else
    print_table tls "$tls_mib" "${tls_tools[*]}" "ftpget-tls=>= 1.00x best TLS peer"
fi
echo "4. $link_mib MiB over a simulated 50 ms / 100 Mbit/s link (medians of $link_rounds alternating runs)"
if [ -n "$link_skip" ]; then
    echo "  skipped: $link_skip"
else
    print_table link "$link_mib" "${link_tools[*]}" "ftpget=>= 0.95x curl"
    if [ -f "$work/res/resume" ]; then
        read -r resume_fresh resume_cut <"$work/res/resume"
        awk -v f="$resume_fresh" -v c="$resume_cut" 'BEGIN {
            printf "  resume, bytes on the wire: cut at 80 %% and continued %.1f MB, fresh %.1f MB (%.2fx)\n",
                c / 1e6, f / 1e6, c / f }'
    else
        echo "  resume: failed: $(cat "$work/res/resume.failed" 2>/dev/null || echo 'not run')"
    fi
fi

# goal_line TEXT TARGET MEASURED OP LIMIT UNIT: OP is ge or le.
goal_line() {
    local verdict="n/a"
    if [ -n "$3" ]; then
        verdict=$(awk -v v="$3" -v l="$5" -v op="$4" \
            'BEGIN { ok = (op == "ge") ? v >= l : v <= l; print ok ? "met" : "not met" }')
    fi
    printf '  %-42s %-9s %10s  %s\n' "$1" "$2" "${3:-n/a}${3:+$6}" "$verdict"
}
echo "5. $rate_mib MiB over loopback capped at $rate (medians of $rate_rounds alternating runs)"
if ran 5; then
    printf '  %-12s %12s %12s %10s  %s\n' tool "target B/s" "measured B/s" "measured/target" "wall s"
    for row in ftpget-cap:1 ftpget-cap:4 window-cap:4 curl-cap:1 lftp-cap:1; do
        tool=${row%%:*} field=${row##*:}
        if [ -f "$work/res/rate.$tool.failed" ]; then
            printf '  %-12s failed: %s\n' "$tool" "$(cat "$work/res/rate.$tool.failed")"
            continue
        fi
        w=$(figure rate "$tool" "$field")
        [ -n "$w" ] || continue
        printf '  %-12s %12d %12.0f %10s       %s%s\n' "$tool" "$rate_bytes" \
            "$(awk -v w="$w" -v m="$rate_mib" 'BEGIN { print m * 1048576 / w }')" \
            "$(rate_of "$tool" "$field")x" "$w" "$(
                case $tool:$field in
                    window-cap:4) echo "  (the window's step, from the click)" ;;
                    ftpget-cap:4) echo "  (the transfer alone, ftpget's statistics line)" ;;
                    *) echo "  (the whole process)" ;;
                esac
            )"
    done
else
    echo "  skipped: not in SECTIONS"
fi
echo "goals (reported, never enforced)"
printf '  %-42s %-9s %10s  %s\n' goal target measured verdict
goal_line "ftpget / best loopback peer (${best_peer:-none})" ">= 1.00x" "$r_best" ge 1.00 x
goal_line "window / ftpget, loopback" ">= 0.95x" "$r_window" ge 0.95 x
goal_line "window / best loopback peer (${best_peer:-none})" ">= 1.00x" "$r_window_peer" ge 1.00 x
goal_line "window step / ftpget, loopback" ">= 0.95x" "$r_step" ge 0.95 x
goal_line "window step / best loopback peer" ">= 1.00x" "$r_step_peer" ge 1.00 x
goal_line "window's longest event-loop pause (median)" "<= 50 ms" "$window_pause" le 50 " ms"
if [ -n "$tls_skip" ]; then
    printf '  %-42s %-9s %10s  %s\n' "ftpget --tls / best TLS peer" ">= 1.00x" n/a "skipped"
else
    goal_line "ftpget --tls / best TLS peer (${best_tls_peer:-none})" ">= 1.00x" "$r_tls" ge 1.00 x
fi
if [ -n "$link_skip" ]; then
    printf '  %-42s %-9s %10s  %s\n' "ftpget / curl on the link" ">= 0.95x" n/a "skipped"
else
    goal_line "ftpget / curl on the link" ">= 0.95x" "$r_link" ge 0.95 x
fi
if ran 5; then
    goal_line "ftpget --limit-rate: measured / target" "0.97-1.03" "$(rate_of ftpget-cap 4)" le 1.03 x
    goal_line "window with UpdateRateLimit: measured / target" "0.97-1.03" "$(rate_of window-cap 4)" le 1.03 x
fi
for tool in ftpget window; do
    goal_line "$tool peak RSS at $size_mib MiB" "<= 32 MB" "$(peak_mb loop "$tool")" le 32 " MB"
    goal_line "$tool peak RSS at $small_mib MiB (for growth)" "<= 32 MB" "$(peak_mb small "$tool")" le 32 " MB"
done
echo "  (peak RSS with nothing to download, connection refused: ftpget $ftpget_idle MB, window $window_idle MB)"
echo "(window: the whole driver process, Qt start-up and the failed extraction of the random"
echo " package included; window step: from the click to the \"downloaded\" line; the line"
echo " below is ftpget's MB/s over the fastest peer's, loopback)"

failed=$(find "$work/res" -name '*.failed' | wc -l)
[ -z "$r_window" ] || echo "download: window ratio $r_window (window / ftpget, higher is better)"
[ -z "$r_window_peer" ] ||
    echo "download: window ratio $r_window_peer (window / ${best_peer}, higher is better)"
if ! ran 1; then
    [ "$failed" -eq 0 ] || exit 1
    exit 0
fi
if [ -z "$r_best" ]; then
    echo "download: no ratio, ftpget or every peer failed over loopback" >&2
    exit 1
fi
[ -z "$r_tls" ] || echo "download: TLS ratio $r_tls (ftpget --tls / ${best_tls_peer}, higher is better)"
echo "download: ratio $r_best (ours/peer, higher is better)"
[ "$failed" -eq 0 ] || exit 1
