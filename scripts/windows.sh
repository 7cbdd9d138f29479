#!/usr/bin/env bash
# Cross-builds the updater for Windows (the "windows" preset, warnings are errors) and runs
# every test executable under Wine, one Wine process per executable, checks what only
# Wine's debug channels show (tests/windows/event_log.sh; tests/windows/long_paths.sh, with
# the whole suite only: paths beyond 260 characters reach the file functions in their \\?\
# form), then prints one summary. Tests
# that need a real FTP server use the vsftpd servers started here on the Linux side, on
# 127.0.0.1 and free high ports: one without TLS and one with TLS for each test
# certificate, made here too (see below). Sets up what is missing first
# (scripts/setup.sh and scripts/setup-windows.sh, as root).
#   scripts/windows.sh [--build-only] [GTEST_FILTER]
# Exit status: 0 when every executable and every check of the debug channels passed.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
if [ "${1:-}" = --build-only ]; then
    build_only=true
    shift
fi
filter=${1:-*}

scripts/setup.sh
scripts/setup-windows.sh
. /opt/payroll-win/env.sh

echo "== windows: configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j2
$build_only && exit 0

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-windows.XXXXXX")
chmod 755 "$work"
server_pids=()
. scripts/lib/private-ftp.sh
clean_up_at_exit

# The tests' FTP servers on the Linux side, all serving root/ (the tests write the files
# there through Wine's drive Z:): plain/ without TLS, and tls-NAME/ with the TLS lines of
# each server certificate NAME that tests/support/make-test-certificates.sh makes in certs/
# (TLS demanded for the login and the data, data connections that must resume the control
# connection's session). The tests find them through PAYROLL_TEST_FTP_DIR (laid out as
# VsftpdServer reads it) and the certificates through PAYROLL_TEST_CERT_DIR. A server that
# does not come up is left out, and the tests that need it are skipped.
mkdir -p "$work/root"
chmod 755 "$work/root"
servers=(plain)
if tests/support/make-test-certificates.sh "$work/certs"; then
    export PAYROLL_TEST_CERT_DIR="Z:$work/certs"
    for conf in "$work"/certs/vsftpd-*.conf; do
        name=$(basename "$conf" .conf)
        servers+=("tls-${name#vsftpd-}")
    done
else
    echo "== windows: no test certificates; the TLS tests are skipped" >&2
fi
for name in "${servers[@]}"; do
    extra=
    [ "$name" = plain ] || extra=$work/certs/vsftpd-${name#tls-}.conf
    if start_test_vsftpd "$work/$name" "$work/root" "$extra"; then
        echo "== windows: vsftpd $name for the tests on 127.0.0.1:$vsftpd_port"
    else
        echo "== windows: no vsftpd $name; the tests that need it are skipped" >&2
        rm -rf "${work:?}/$name"
    fi
done
export PAYROLL_TEST_FTP_DIR="Z:$work"

# Proxies on the Linux side for the downloads through them (Wine's sockets are the host's):
# Dante for SOCKS 5 and tinyproxy for HTTP CONNECT with Basic authentication (a password
# made here), both letting through only the plain server's ports. The tests find them
# through PAYROLL_TEST_SOCKS_PROXY and PAYROLL_TEST_HTTP_PROXY; without one, its test is
# skipped.
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_test_proxy() { # NAME PORT COMMAND...
    local name=$1 port=$2 pid
    shift 2
    setsid "$@" >"$work/proxies/$name.out" 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        if accepts "$port"; then
            server_pids+=("$pid")
            return 0
        fi
        sleep 0.1
    done
    _stop_group "$pid"
    echo "== windows: no $name proxy: $(cat "$work/proxies/$name.out")" >&2
    return 1
}
if [ -f "$work/plain/vsftpd.conf" ] && [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/proxies"
    chmod 777 "$work/proxies"
    ftp_port=$(sed -n 's/^listen_port=//p' "$work/plain/vsftpd.conf")
    pasv_min=$(sed -n 's/^pasv_min_port=//p' "$work/plain/vsftpd.conf")
    pasv_max=$(sed -n 's/^pasv_max_port=//p' "$work/plain/vsftpd.conf")
    if command -v danted >/dev/null && socks_port=$(free_ports 1); then
        cat >"$work/proxies/danted.conf" <<CONF
logoutput: $work/proxies/danted.log
internal: 127.0.0.1 port = $socks_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port $ftp_port - $ftp_port command: connect }
socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port $pasv_min - $pasv_max command: connect }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }
CONF
        start_test_proxy danted "$socks_port" danted -f "$work/proxies/danted.conf" \
            -p "$work/proxies/danted.pid" -N 2 &&
            export PAYROLL_TEST_SOCKS_PROXY="socks5://127.0.0.1:$socks_port" &&
            echo "== windows: Dante for the tests on 127.0.0.1:$socks_port"
    fi
    if command -v tinyproxy >/dev/null && http_port=$(free_ports 1); then
        http_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
        {
            printf 'User nobody\nGroup nogroup\nPort %s\nListen 127.0.0.1\nTimeout 60\n' "$http_port"
            printf 'LogFile "%s"\nMaxClients 20\nAllow 127.0.0.1\n' "$work/proxies/tinyproxy.log"
            printf 'BasicAuth payroll %s\n' "$http_password"
            for p in $ftp_port $(seq "$pasv_min" "$pasv_max"); do printf 'ConnectPort %s\n' "$p"; done
        } >"$work/proxies/tinyproxy.conf"
        start_test_proxy tinyproxy "$http_port" tinyproxy -d -c "$work/proxies/tinyproxy.conf" &&
            export PAYROLL_TEST_HTTP_PROXY="http://payroll:$http_password@127.0.0.1:$http_port" &&
            echo "== windows: tinyproxy for the tests on 127.0.0.1:$http_port"
    fi
fi

# What the tests leave in the Wine prefix's temporary directory goes at the end: Windows
# cannot remove a directory that is a process's current one (some steps make the package's
# directory the current one), and Wine cannot delete a Unix link to a device.
touch "$work/started"
remove_test_leftovers() {
    find "$WINEPREFIX"/drive_c/users/*/Temp -maxdepth 1 -name 'test_*' -newer "$work/started" \
        -exec rm -rf {} + 2>/dev/null || true
}

mapfile -t executables < <(find build/windows -maxdepth 1 -name 'test_*.exe' -type f | sort)
[ ${#executables[@]} -gt 0 ] || { echo "windows: no test executables built" >&2; exit 1; }
results=$PWD/build/windows/test-results
mkdir -p "$results"
rm -f "$results"/*
for exe in "${executables[@]}"; do
    name=$(basename "$exe" .exe)
    log=$results/$name.log
    echo "== windows: $name"
    start=$SECONDS
    status=0
    # The longest executable takes about a minute; 15 minutes means it hangs.
    (cd build/windows &&
        timeout -k 10 900 wine "$name.exe" --gtest_color=no "--gtest_filter=$filter" \
            "--gtest_output=xml:Z:$results/$name.xml") >"$log" 2>&1 || status=$?
    echo "$status" >"$results/$name.status"
    { grep -E '^\[  (PASSED|FAILED|SKIPPED) *\] [0-9]' "$log" || true; } | sed 's/^/   /'
    echo "   exit status $status, $((SECONDS - start)) s"
done

remove_test_leftovers

# What only Wine's debug channels show, checked from this side: the event log's entries,
# and the form in which paths beyond 260 characters reach the file functions (Wine takes
# them without the \\?\ prefix too; its trace shows which form was handed down).
echo "== windows: event log"
extra_failed=0
tests/windows/event_log.sh build/windows || extra_failed=1
if [ "$filter" = "*" ]; then
    echo "== windows: long paths"
    if ! tests/windows/long_paths.sh | sed 's/^/   /'; then
        extra_failed=1
        echo "FAILED tests/windows/long_paths.sh"
    fi
fi

suite_status=0
python3 - "$results" "${executables[@]}" <<'PY' || suite_status=$?
import os, sys, xml.etree.ElementTree as ET
results, exes = sys.argv[1], sys.argv[2:]
totals = {"passed": 0, "failed": 0, "skipped": 0}
bad_exes, failed, skipped = [], [], []
for exe in exes:
    name = os.path.basename(exe)[:-4]
    status = int(open(os.path.join(results, name + ".status")).read())
    path = os.path.join(results, name + ".xml")
    if not os.path.exists(path):
        bad_exes.append(f"{name} (no results, exit status {status})")
        continue
    for case in ET.parse(path).getroot().iter("testcase"):
        full = f"{name}: {case.get('classname')}.{case.get('name')}"
        failure = case.find("failure")
        skip = case.find("skipped")
        if failure is not None:
            totals["failed"] += 1
            failed.append(full)
        elif case.get("result") == "skipped" or skip is not None:
            totals["skipped"] += 1
            reason = (skip.get("message") if skip is not None else "") or ""
            reason = " ".join(reason.replace("Skipped", "", 1).split()) if reason else ""
            skipped.append(f"{full}: {reason}")
        elif case.get("result") == "completed" or case.get("status") == "run":
            totals["passed"] += 1
    if status != 0:
        bad_exes.append(f"{name} (exit status {status})")
print()
for line in skipped:
    print("SKIPPED", line)
for line in failed:
    print("FAILED ", line)
for line in bad_exes:
    print("FAILED executable", line)
print(f"windows: {len(exes) - len(bad_exes)}/{len(exes)} test executables passed under Wine; "
      f"cases: {totals['passed']} passed, {totals['failed']} failed, {totals['skipped']} skipped")
sys.exit(1 if bad_exes else 0)
PY
[ "$extra_failed" = 0 ] || echo "FAILED: a check of Wine's debug channels (above)"
[ "$suite_status" = 0 ] && [ "$extra_failed" = 0 ]
