#!/usr/bin/env bash
# A fleet updating at once: WORKSTATIONS (40) runs of payroll-update started together
# against one vsftpd that admits MAX_CLIENTS (10) sessions (max_clients), each run in a
# mount namespace of its own (unshare -m) standing for one workstation: its own tmpfs over
# /var/lib/payroll-updater (so the update lock at its usual place is the workstation's own), its own
# temporary and working directories and its own drive with three installed copies of the
# payroll file. Busy servers answer "421 ... try later"; the runs wait and try again.
# Measured on a fast server and on a rate-limited one (anon_max_rate: each session at
# RATE_LIMIT bytes per second). For each it prints how many workstations ended updated
# (exit 0, every copy holding the new file), the time until the last one was done against
# the optimum (the rounds the admission needs, ceil(WORKSTATIONS / MAX_CLIENTS), of one
# workstation's run alone: the median of SOLO_RUNS runs one after another), and the tries
# the server refused per workstation. The fleet starts FLEETS times: the median fleet's
# time, the worst one's, and the refused tries averaged over all; "no limit" is the median
# of the same fleets against the same server admitting every session, the floor the machine
# itself sets (40 processes starting at once). Goal: within 1.5 times the optimum, at most 3 refused
# tries per workstation on average. Needs root (mount namespaces); otherwise it says so
# and stops.
#
# Environment: WORKSTATIONS (40), MAX_CLIENTS (10), PACKAGE_MIB (8: the payroll file in
# the package, random bytes), RATE_LIMIT (4194304: about two seconds for the package),
# SOLO_RUNS (5), FLEETS (3), SERVERS ("fast limited", either or both), BENCH_DIR (/dev/shm when
# writable, else TMPDIR or /tmp), PRESET (default: the CMake preset whose payroll-update is
# measured).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
workstations=${WORKSTATIONS:-40}
max_clients=${MAX_CLIENTS:-10}
package_mib=${PACKAGE_MIB:-8}
rate_limit=${RATE_LIMIT:-4194304}
solo_runs=${SOLO_RUNS:-5}
fleets=${FLEETS:-3}
servers=${SERVERS:-fast limited}
preset=${PRESET:-default}
remote_dir=/Pub/windows/Release/autoupdate
source bench/lib/measure.sh

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "fleet: skipped: needs root for mount namespaces (unshare -m)"
    exit 0
fi

scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target payroll-update >/dev/null

work=$(mktemp -d "$(bench_dir)/bench-fleet.XXXXXX")
chmod 755 "$work"
server_pid=
source scripts/lib/private-ftp.sh
clean_up_at_exit

# A copy, so that a rebuild during the run does not change what is measured.
mkdir -p "$work/bin" "$work/ftp$remote_dir" "$work/empty" "$work/ws" "$work/results" "$work/seed"
cp "build/$preset/tools/payroll-update/payroll-update" "$work/bin/"
chmod -R a+rX "$work/ftp"

# The package: a ZIP archive holding PayrollSys.zip (random bytes, stored).
head -c $((package_mib * 1048576)) /dev/urandom >"$work/payroll.new"
/usr/bin/python3 - "$work/payroll.new" "$work/ftp$remote_dir/zpayroll.exe" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as z:
    z.write(sys.argv[1], "PayrollSys.zip")
PY
chmod 644 "$work/ftp$remote_dir/zpayroll.exe"
for copy in a b/deep c/deeper/still; do
    mkdir -p "$work/seed/$copy"
    echo "old payroll system" >"$work/seed/$copy/PayrollSys.zip"
done

nobody=nobody
getent passwd ftp >/dev/null && nobody=ftp
port=

# start_server MAX_RATE [MAX_CLIENTS]: vsftpd on free ports (a passive port for each
# workstation), each session at MAX_RATE bytes per second at most (0: no limit), admitting
# MAX_CLIENTS sessions (default: $max_clients; 0: no limit).
start_server() {
    local max_rate=$1 admits=${2:-$max_clients}
    port=$(free_ports $((workstations + 21)))
    cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
anon_root=$work/ftp
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$((port + 1))
pasv_max_port=$((port + workstations + 20))
max_clients=$admits
max_per_ip=0
anon_max_rate=$max_rate
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$work/empty
nopriv_user=$nobody
ftp_username=$nobody
xferlog_enable=NO
syslog_enable=NO
dirmessage_enable=NO
vsftpd_log_file=$work/vsftpd.log
run_as_launching_user=NO
CONF
    setsid /usr/sbin/vsftpd "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do greets "$port" 2>/dev/null && break; sleep 0.1; done
    greets "$port" 2>/dev/null || { echo "fleet: vsftpd did not start: $(cat "$work/vsftpd.out")" >&2; exit 1; }
}

# One workstation: payroll-update in a mount namespace of its own; its result line
# ("exit S updated N failed M end T") goes to results/NAME.
workstation() {
    local name=$1
    unshare -m --propagation private bash -s "$work" "$port" "$name" <<'WS'
set -u
work=$1 port=$2 name=$3
ws=$work/ws
unset PAYROLL_UPDATE_LOCK PAYROLL_UPDATE_HOST
mount -t tmpfs -o size=256m "fleet-$name" "$ws"
mkdir -p /var/lib/payroll-updater
mount -t tmpfs -o size=1m,mode=0755 "fleet-lock-$name" /var/lib/payroll-updater
mkdir -p "$ws/tmp" "$ws/drive"
cp -r "$work/seed/." "$ws/drive/"
TMPDIR=$ws/tmp PAYROLL_UPDATE_STATE=$ws/state timeout 900 "$work/bin/payroll-update" \
    --host "127.0.0.1:$port" --drive "$ws/drive" --log "$ws/log" >/dev/null 2>&1
status=$?
end=$(date +%s.%N)
updated=0 failed=0
for copy in a b/deep c/deeper/still; do
    if cmp -s "$ws/drive/$copy/PayrollSys.zip" "$work/payroll.new"; then
        updated=$((updated + 1))
    else
        failed=$((failed + 1))
    fi
done
refused=$(grep -c "refused the session: 421" "$ws/log" || true)
echo "exit $status updated $updated failed $failed refused $refused end $end" >"$work/results/$name"
[ "$status" -eq 0 ] || tail -n 3 "$ws/log" >"$work/results/$name.log"
WS
}

# summary PREFIX START COUNT: "OK FAILED REFUSED S": workstations updated and not, tries
# refused, seconds until the last was done
summary() {
    local prefix=$1 start=$2 count=$3
    /usr/bin/python3 - "$work/results" "$prefix" "$start" "$count" <<'PY'
import os, sys
results, prefix, start, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
ok = refused = 0
last = start
for name in os.listdir(results):
    if not name.startswith(prefix) or name.endswith(".log"):
        continue
    f = open(os.path.join(results, name)).read().split()
    v = dict(zip(f[0::2], f[1::2]))
    if v["exit"] == "0" and v["failed"] == "0" and v["updated"] == "3":
        ok += 1
    refused += int(v["refused"])
    last = max(last, float(v["end"]))
print(f"{ok} {count - ok} {refused} {last - start:.3f}")
PY
}

rounds=$(((workstations + max_clients - 1) / max_clients))
echo "fleet: $workstations workstations, vsftpd admitting $max_clients sessions ($rounds rounds), a package of ${package_mib} MiB"
all_ok=true
table=()
for server in $servers; do
    case $server in
    fast) max_rate=0 ;;
    limited) max_rate=$rate_limit ;;
    *) echo "fleet: unknown server \"$server\" (fast, limited)" >&2; exit 64 ;;
    esac
    start_server "$max_rate"

    # One workstation alone, SOLO_RUNS times one after another: the run the optimum counts.
    solo=()
    for i in $(seq 1 "$solo_runs"); do
        start=$(date +%s.%N)
        workstation "$server-solo-$i"
        read -r _ _ _ solo_s <<<"$(summary "$server-solo-$i" "$start" 1)"
        solo+=("$solo_s")
    done
    one_s=$(printf '%s\n' "${solo[@]}" | median_of)
    optimum_s=$(awk -v r="$rounds" -v t="$one_s" 'BEGIN { printf "%.3f", r * t }')

    # fleet PREFIX: the workstations started at once, FLEETS times; "S WORST REFUSED": the
    # median fleet's seconds, the worst's, and the tries refused in all.
    fleet() {
        local prefix=$1 round i pid start round_ok round_failed refused together_s
        : >"$work/fleets"
        ok=$workstations failed=0
        for round in $(seq 1 "$fleets"); do
            start=$(date +%s.%N)
            pids=()
            for i in $(seq 1 "$workstations"); do
                workstation "$prefix$round-$i" &
                pids+=($!)
            done
            for pid in "${pids[@]}"; do wait "$pid" || true; done
            read -r round_ok round_failed refused together_s \
                <<<"$(summary "$prefix$round-" "$start" "$workstations")"
            echo "$together_s $refused" >>"$work/fleets"
            [ "$round_ok" -lt "$ok" ] && ok=$round_ok
            [ "$round_failed" -gt "$failed" ] && failed=$round_failed
        done
        echo "$(median "$work/fleets" 1) $(sort -g "$work/fleets" | tail -n 1 | cut -d' ' -f1) $(awk '{ r += $2 } END { print r }' "$work/fleets")"
    }
    # Together: all started at once, FLEETS times; the median fleet is the figure.
    fleet "$server-together" >"$work/fleet.out"
    read -r together_s worst refused_all <"$work/fleet.out"
    fleet_ok=$ok fleet_failed=$failed
    per_ws=$(awk -v r="$refused_all" -v n="$workstations" -v f="$fleets" 'BEGIN { printf "%.2f", r / f / n }')
    stop_server
    # The same fleets with no admission limit: what the machine itself allows for 40 runs at
    # once (their start, their CPU), the floor under any back-off.
    start_server "$max_rate" 0
    fleet "$server-free" >"$work/fleet.out"
    read -r free_s _ _ <"$work/fleet.out"
    stop_server
    label="$server"
    [ "$server" = limited ] && label="limited ($((rate_limit / 1024)) KiB/s)"
    table+=("$(printf '  %-24s %8s %7s %11s %12s %9s %9s %10s %12s' "$label" "$fleet_ok" "$fleet_failed" "$one_s" "$together_s" \
        "$(ratio "$together_s" "$optimum_s")" "$(ratio "$worst" "$optimum_s")" "$per_ws" \
        "$(ratio "$free_s" "$optimum_s")")")
    [ "$fleet_ok" -eq "$workstations" ] && [ "$fleet_failed" -eq 0 ] || all_ok=false
done

for log in "$work"/results/*.log; do
    [ -e "$log" ] || continue
    echo "  $(basename "$log" .log) did not end updated:"
    sed 's/^/    /' "$log"
done
printf '  %-24s %8s %7s %11s %12s %9s %9s %10s %12s\n' server updated failed "one run (s)" "fleet (s)" "/optimum" "worst" "refused/ws" "no limit"
printf '%s\n' "${table[@]}"
echo "fleet: goal: within 1.50 of the optimum ($rounds rounds of one run), at most 3.00 refused tries per workstation"
$all_ok || echo "fleet: some workstations did not end updated"
$all_ok
