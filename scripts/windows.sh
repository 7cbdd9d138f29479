#!/usr/bin/env bash
# Cross-builds the updater for Windows (the "windows" preset, warnings are errors) and runs
# every test executable under Wine, one Wine process per executable, then prints one
# summary. Tests that need a real FTP server use a vsftpd started here on the Linux side,
# on 127.0.0.1 and free high ports; the tests find it through PAYROLL_TEST_FTP_SERVER and
# PAYROLL_TEST_FTP_DIR. Sets up what is missing first (scripts/setup.sh and
# scripts/setup-windows.sh, as root).
#   scripts/windows.sh [--build-only] [GTEST_FILTER]
# Exit status: 0 when every executable passed.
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
server_pid=
. scripts/lib/private-ftp.sh
clean_up_at_exit

# The tests' FTP server: laid out as the tests' own launcher lays out its private one
# (root/, vsftpd.conf, vsftpd.log), anonymous and read-only. The tests write the files
# it serves into root/ through Wine's Z: drive.
start_server() {
    mkdir -p "$work/root"
    chmod 755 "$work/root"
    start_private_vsftpd "$work/root" xferlog_enable=YES "xferlog_file=$work/xferlog" \
        dual_log_enable=YES log_ftp_protocol=YES || return 1
    export PAYROLL_TEST_FTP_SERVER="127.0.0.1:$port"
    export PAYROLL_TEST_FTP_DIR="Z:$work"
}

if start_server; then
    echo "== windows: vsftpd for the tests on $PAYROLL_TEST_FTP_SERVER"
else
    echo "== windows: no vsftpd; the tests that need it are skipped" >&2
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

python3 - "$results" "${executables[@]}" <<'PY'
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
