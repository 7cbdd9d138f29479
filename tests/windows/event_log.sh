#!/usr/bin/env bash
# payroll-update.exe reports each run's outcome to the Application event log under the
# source "payroll-update". Wine's event log keeps nothing, but its "eventlog" debug channel
# shows the calls on the Unix side's stderr (which a Windows program cannot read back, hence
# a script): the source's name, the event's type and ID, and the outcome's line as its text.
#   tests/windows/event_log.sh DIR   (DIR holds payroll-update.exe; Wine set up as for the suite)
# Exit status 0 when every case holds.
set -euo pipefail
dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/event-log.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# run NAME EXPECTED-STATUS EXPECTED-TYPE EXPECTED-ID EXPECTED-TEXT ARGS...: one run, then
# its calls (the text as a grep pattern of the event's string, as Wine escapes it).
run() {
    local name=$1 status=$2 type=$3 id=$4 text=$5
    shift 5
    local got=0
    (cd "$dir" && WINEDEBUG=+eventlog timeout -k 5 60 wine payroll-update.exe "$@") \
        >"$work/out" 2>"$work/err" || got=$?
    local calls
    calls=$(grep -a -E 'RegisterEventSourceW|ReportEventW' "$work/err" || true)
    if [ "$got" != "$status" ]; then
        echo "FAILED event log: $name: exit status $got, not $status" >&2
        failed=1
    elif [ -z "$id" ]; then
        if [ -n "$calls" ]; then
            echo "FAILED event log: $name: an event was written for a usage error" >&2
            failed=1
        fi
    elif ! grep -a -q 'RegisterEventSourceW ((null),L"payroll-update")' <<<"$calls" ||
        ! grep -a -q "ReportEventW ([0-9A-F]*,$type,0x0000,$id," <<<"$calls" ||
        ! grep -a -q "eventlog:ReportEventW L\"$text" <<<"$calls"; then
        echo "FAILED event log: $name: calls were" >&2
        printf '%s\n' "$calls" >&2
        failed=1
    else
        echo "   event log: $name: type $type, ID $id"
    fi
}

# A run that fails before it connects: an error event (type 1), ID 1002.
run "failure" 1 0x0001 0x000003ea 'Nothing changed: Drive Z:\\\\nowhere-to-search cannot be searched' \
    --host 127.0.0.1:1 --drive 'Z:\nowhere-to-search'
# A usage error is no run: no event.
run "usage error" 64 "" "" "" --no-such-option
exit $failed
