#!/usr/bin/env bash
# Runs deploy/payroll-update.yml with ansible-playbook against localhost (in the
# inventory group "payroll", local connection) and a private FTP server on
# 127.0.0.1, then checks what it did to two installed copies on disk:
#   the play installs the tool on a host without it and replaces an other build
#   of it; dry run and --check change nothing; update replaces both copies, each
#   after a backup; restore puts the old files back; a copy without a backup, a
#   server that does not answer and a missing tool each fail the play with the
#   reason; check mode on a host without the tool, given a Debian package, says
#   what it would install and does not fail; uninstall in check mode changes nothing.
# Usage: ansible_rollout.sh PAYROLL_UPDATE_BINARY DEPLOY_DIR
# Exits 77 (skipped) when ansible-playbook, vsftpd, zip or python3 is missing.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PAYROLL_UPDATE_BINARY DEPLOY_DIR" >&2
    exit 2
fi
vsftpd=/usr/sbin/vsftpd

skip() {
    echo "SKIP: $*"
    exit 77
}
command -v ansible-playbook >/dev/null 2>&1 ||
    skip "ansible-playbook is not installed (scripts/setup.sh installs ansible-core)"
[ -x "$vsftpd" ] || skip "$vsftpd is not installed (scripts/setup.sh installs vsftpd)"
command -v zip >/dev/null 2>&1 || skip "zip is not installed (scripts/setup.sh installs it)"
[ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is missing"
tool=$(realpath "$1")
playbook=$(realpath "$2")/payroll-update.yml

# Each play starts a step; pass reports the step by whether it added failures.
. "$(dirname "$0")/../../scripts/lib/checks.sh"
[ -x "$tool" ] || { echo "FAIL: $tool is not an executable" >&2; exit 1; }
[ -f "$playbook" ] || { echo "FAIL: $playbook is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-deploy.XXXXXX")
chmod 755 "$work"
server_pids=()
. "$(dirname "$0")/../../scripts/lib/private-ftp.sh"
clean_up_at_exit

# --- The update package: PayrollSys.zip inside a ZIP, behind a stub. ---
release="$work/ftp/Pub/windows/Release/autoupdate"
mkdir -p "$release" "$work/pkg" "$work/new"
printf 'Payroll system, build %s-%s\n' "$$" "$RANDOM" >"$work/pkg/VERSION.txt"
(cd "$work/pkg" && zip -q PayrollSys.zip VERSION.txt && zip -q inner.zip PayrollSys.zip)
cp "$work/pkg/PayrollSys.zip" "$work/new/PayrollSys.zip"
printf 'MZ self-extractor stub\n%.0s' $(seq 1 64) >"$work/stub.bin"
cat "$work/stub.bin" "$work/pkg/inner.zip" >"$release/zpayroll.exe"
zip -q -A "$release/zpayroll.exe"
rm -rf "$work/pkg"
chmod -R a+rX "$work/ftp"
new="$work/new/PayrollSys.zip"

# --- Installed copies on two "drives"; one path has a space and a quote. ---
drive_a="$work/drive-a"
drive_b="$work/drive b"
copy_a="$drive_a/payroll/PayrollSys.zip"
copy_b="$drive_b/apps/Payroll's office/current/PayrollSys.zip"
decoy="$work/elsewhere/PayrollSys.zip" # outside both drives: never touched
mkdir -p "$(dirname "$copy_a")" "$(dirname "$copy_b")" "$(dirname "$decoy")" "$work/old"
printf 'old payroll system, site A\n' >"$copy_a"
printf 'old payroll system, site B\n' >"$copy_b"
printf 'payroll system outside the drives\n' >"$decoy"
cp "$copy_a" "$work/old/a"
cp "$copy_b" "$work/old/b"
cp "$decoy" "$work/old/decoy"

# --- A private FTP server on free loopback ports. ---
start_test_vsftpd "$work/server" "$work/ftp" || {
    echo "FAIL: cannot start vsftpd on 127.0.0.1" >&2
    exit 1
}
port=$vsftpd_port
echo "vsftpd on 127.0.0.1:$port"

# --- Ansible, kept inside the work directory. ---
for name in $(compgen -e); do
    case $name in ANSIBLE_*) unset "$name" ;; esac
done
mkdir -p "$work/home" "$work/ansible/tmp" "$work/ansible/remote" "$work/tmp" "$work/logs"
: >"$work/ansible.cfg"
export HOME="$work/home"
export ANSIBLE_CONFIG="$work/ansible.cfg"
export ANSIBLE_HOME="$work/ansible"
export ANSIBLE_LOCAL_TEMP="$work/ansible/tmp"
export ANSIBLE_REMOTE_TEMP="$work/ansible/remote"
export ANSIBLE_RETRY_FILES_ENABLED=False
export ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_NOCOLOR=True
export ANSIBLE_FORCE_COLOR=False
export ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_LOCALHOST_WARNING=False
export TMPDIR="$work/tmp"
export LC_ALL=C.UTF-8
unset PAYROLL_UPDATE_HOST

cat >"$work/inventory.ini" <<'INI'
[payroll]
localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3
INI

# The settings every run shares; the tool keeps its working files in a directory of its
# own and its update lock in a file of its own (no other update on this machine holds it),
# both given through payroll_update_environment.
/usr/bin/python3 - "$work/vars.json" "$tool" "127.0.0.1:$port" "$drive_a" "$drive_b" \
    "$work/logs/payroll-update.log" "$work/state-tool" <<'PY'
import json, sys
path, tool, host, drive_a, drive_b, log, state = sys.argv[1:]
with open(path, "w") as f:
    json.dump({
        "payroll_update_bin": tool,
        "payroll_update_host": host,
        "payroll_update_drives": [drive_a, drive_b],
        "payroll_update_log": log,
        "payroll_update_timeout": 30,
        "payroll_update_environment": {"PAYROLL_UPDATE_STATE": state,
                                       "PAYROLL_UPDATE_LOCK": state + ".lock"},
    }, f)
PY

# play NAME ARGS...: runs the playbook, output to $work/NAME.out (and shown);
# sets play_status.
play_status=0
play() {
    local name=$1
    shift
    echo "=== ansible-playbook: $name"
    step_start=$failures
    play_status=0
    (cd "$work" && timeout 120 ansible-playbook -i "$work/inventory.ini" "$playbook" \
        -e "@$work/vars.json" "$@") >"$work/$name.out" 2>&1 || play_status=$?
    cat "$work/$name.out"
    echo "=== exit status $play_status"
}

# recap NAME FIELD: the number after FIELD= in the play recap for localhost.
recap() {
    sed -n "s/^localhost *:.* $2=\([0-9]*\).*/\1/p" "$work/$1.out" | tail -n 1
}

# shows NAME TEXT: whether the output holds TEXT as it is or as Ansible prints
# it inside JSON.
shows() {
    /usr/bin/python3 - "$work/$1.out" "$2" <<'PY'
import json, sys
out = open(sys.argv[1], encoding="utf-8", errors="replace").read()
text = sys.argv[2]
sys.exit(0 if text in out or json.dumps(text, ensure_ascii=False)[1:-1] in out
         or json.dumps(text)[1:-1] in out else 1)
PY
}

same() { cmp -s "$1" "$2"; }

# backups PATH: the time-stamped backups beside PATH, one a line.
backups() {
    find "$(dirname "$1")" -maxdepth 1 -type f -name "$(basename "$1").bak*" | sort
}
rolledback() {
    find "$(dirname "$1")" -maxdepth 1 -type f -name "$(basename "$1").rolledback*" | sort
}

expect_untouched() { # NAME: no installed file changed, no backup made
    local name=$1
    same "$copy_a" "$work/old/a" && same "$copy_b" "$work/old/b" ||
        fail "$name: an installed copy changed"
    [ -z "$(backups "$copy_a")$(backups "$copy_b")" ] || fail "$name: a backup was made"
    same "$decoy" "$work/old/decoy" || fail "$name: the copy outside the drives changed"
}

# --- Installing the tool: copied where it is missing or another build of it is. ---
installed="$work/bin/payroll-update"
install_args=(-e "payroll_update_binary=$tool" -e "payroll_update_bin=$installed"
    -e '{"payroll_update_packages": []}')
play install -e payroll_update_action=install "${install_args[@]}"
[ "$play_status" -eq 0 ] || fail "install: ansible-playbook exited with $play_status"
# Its directory made, and the tool copied there.
[ "$(recap install changed)" = 2 ] || fail "install: the play does not say it made the directory and copied the tool"
same "$installed" "$tool" || fail "install: $installed is not the tool"
[ "$(stat -c %a "$installed" 2>/dev/null)" = 755 ] || fail "install: $installed is not mode 0755"
expect_untouched install
pass "install copies the tool where it is missing"

play install-again -e payroll_update_action=install "${install_args[@]}"
[ "$play_status" -eq 0 ] || fail "install-again: ansible-playbook exited with $play_status"
[ "$(recap install-again changed)" = 0 ] || fail "install-again: the play changed an installed tool"
pass "install leaves the tool alone where it is already"

printf 'another build\n' >"$installed"
play install-upgrade -e payroll_update_action=install "${install_args[@]}"
[ "$(recap install-upgrade changed)" = 1 ] || fail "install-upgrade: the play did not replace another build"
same "$installed" "$tool" || fail "install-upgrade: $installed is not the tool"
pass "install replaces another build of the tool"

# From nothing: the tool installed and run in one play.
rm -rf "$work/bin"
play install-and-run -e payroll_update_dry_run=true "${install_args[@]}"
[ "$play_status" -eq 0 ] || fail "install-and-run: ansible-playbook exited with $play_status"
same "$installed" "$tool" || fail "install-and-run: $installed is not the tool"
shows install-and-run "$copy_a: would-replace" ||
    fail "install-and-run: the installed tool did not run (no would-replace for $copy_a)"
expect_untouched install-and-run
pass "a host without the tool gets it and runs it in one play"

# --- Dry runs: the playbook's variable and Ansible's check mode. ---
for how in dry-run check; do
    if [ "$how" = dry-run ]; then
        play "$how" -e payroll_update_dry_run=true
    else
        play "$how" --check
    fi
    [ "$play_status" -eq 0 ] || fail "$how: ansible-playbook exited with $play_status"
    [ "$(recap "$how" changed)" = 0 ] || fail "$how: the play says it changed something"
    [ "$(recap "$how" failed)" = 0 ] || fail "$how: the play says it failed"
    shows "$how" "$copy_a: would-replace" || fail "$how: the summary does not list $copy_a as would-replace"
    shows "$how" "$copy_b: would-replace" || fail "$how: the summary does not list $copy_b as would-replace"
    expect_untouched "$how"
    pass "$how changes nothing and lists both copies"
done

# --- Update. ---
play update
[ "$play_status" -eq 0 ] || fail "update: ansible-playbook exited with $play_status"
[ "$(recap update changed)" = 1 ] || fail "update: the play does not say it changed something"
[ "$(recap update failed)" = 0 ] || fail "update: the play says it failed"
for copy in "$copy_a" "$copy_b"; do
    shows update "$copy: replaced" || fail "update: the summary does not list $copy as replaced"
    same "$copy" "$new" || fail "update: $copy does not hold the new PayrollSys.zip"
done
for pair in "$copy_a:a" "$copy_b:b"; do
    copy=${pair%:*}
    old="$work/old/${pair##*:}"
    mapfile -t made < <(backups "$copy")
    if [ "${#made[@]}" -ne 1 ]; then
        fail "update: expected one backup beside $copy, found ${#made[@]}: ${made[*]}"
        continue
    fi
    [[ $(basename "${made[0]}") =~ ^PayrollSys\.zip\.bak[0-9]{5,8}_[0-9]{1,6}$ ]] ||
        fail "update: backup name ${made[0]} is not <path>.bak<date>_<time>"
    same "${made[0]}" "$old" || fail "update: backup ${made[0]} does not hold the old file"
done
same "$decoy" "$work/old/decoy" || fail "update: the copy outside the drives changed"
[ -s "$work/logs/payroll-update.log" ] || fail "update: payroll_update_log $work/logs/payroll-update.log was not written"
[ -f "$work/state-tool/zpayroll.exe" ] || shows update "package $work/state-tool/zpayroll.exe" ||
    fail "update: the tool did not download into the PAYROLL_UPDATE_STATE of payroll_update_environment"
[ "$(stat -c %a "$work/state-tool")" = 700 ] ||
    fail "update: the working directory $work/state-tool is not private (mode $(stat -c %a "$work/state-tool"))"
pass "update replaced both copies after a backup each"

# --- The same update again: every copy is up to date, nothing changes. ---
play update-again
[ "$play_status" -eq 0 ] || fail "update-again: ansible-playbook exited with $play_status"
[ "$(recap update-again changed)" = 0 ] || fail "update-again: the play says it changed something"
[ "$(recap update-again failed)" = 0 ] || fail "update-again: the play says it failed"
for copy in "$copy_a" "$copy_b"; do
    shows update-again "$copy: up-to-date" || fail "update-again: the summary does not list $copy as up-to-date"
    same "$copy" "$new" || fail "update-again: $copy does not hold the new PayrollSys.zip"
    mapfile -t made < <(backups "$copy")
    [ "${#made[@]}" -eq 1 ] || fail "update-again: a second backup beside $copy: ${made[*]}"
done
pass "the same update again reports ok, not changed, and makes no backup"

# --- Restore. ---
play restore -e payroll_update_action=restore
[ "$play_status" -eq 0 ] || fail "restore: ansible-playbook exited with $play_status"
[ "$(recap restore changed)" = 1 ] || fail "restore: the play does not say it changed something"
[ "$(recap restore failed)" = 0 ] || fail "restore: the play says it failed"
for pair in "$copy_a:a" "$copy_b:b"; do
    copy=${pair%:*}
    shows restore "$copy: restored" || fail "restore: the summary does not list $copy as restored"
    same "$copy" "$work/old/${pair##*:}" || fail "restore: $copy does not hold its old file again"
    [ -n "$(backups "$copy")" ] || fail "restore: the backup beside $copy is gone"
    mapfile -t kept < <(rolledback "$copy")
    if [ "${#kept[@]}" -ne 1 ]; then
        fail "restore: expected one .rolledback file beside $copy, found ${#kept[@]}"
    else
        same "${kept[0]}" "$new" || fail "restore: ${kept[0]} does not hold the replaced file"
    fi
done
pass "restore put both old copies back"

# --- Restore with a copy that has no backup: the play fails and names it. ---
copy_c="$drive_a/other site/PayrollSys.zip"
mkdir -p "$(dirname "$copy_c")"
printf 'payroll system without a backup\n' >"$copy_c"
cp "$copy_c" "$work/old/c"
play restore-no-backup -e payroll_update_action=restore
[ "$play_status" -ne 0 ] || fail "restore-no-backup: ansible-playbook succeeded although $copy_c has no backup"
[ "$(recap restore-no-backup failed)" = 1 ] || fail "restore-no-backup: the play recap shows no failed host"
shows restore-no-backup "$copy_c (no-backup: no backup of $copy_c to restore" ||
    fail "restore-no-backup: the failure does not name $copy_c and its outcome"
shows restore-no-backup "with exit status 2" || fail "restore-no-backup: the failure does not give exit status 2"
# The restored copies hold their only backup's bytes already: no earlier version is left.
shows restore-no-backup "$copy_a (no-backup: no backup of $copy_a holds another version" ||
    fail "restore-no-backup: the failure does not say $copy_a has no earlier version left"
same "$copy_c" "$work/old/c" || fail "restore-no-backup: $copy_c changed"
same "$copy_a" "$work/old/a" && same "$copy_b" "$work/old/b" ||
    fail "restore-no-backup: a restored copy changed"
rm -f "$copy_c"
pass "a copy without a backup fails the play by name"

# --- A server where nothing listens: the play fails with the tool's reason. ---
dead=$(free_ports 1)
# The tool's own reason, from a direct run (it exits 1 here).
env PAYROLL_UPDATE_STATE="$work/state-tool" PAYROLL_UPDATE_LOCK="$work/state-tool.lock" "$tool" --host "127.0.0.1:$dead" --timeout 30 --drive "$drive_a" \
    --json >"$work/direct.json" 2>/dev/null || true
reason=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("error") or "")' \
    "$work/direct.json") || reason=
[ -n "$reason" ] || fail "the tool reports no error for a server where nothing listens"
play no-server -e "payroll_update_host=127.0.0.1:$dead"
[ "$play_status" -ne 0 ] || fail "no-server: ansible-playbook succeeded without a server"
[ "$(recap no-server failed)" = 1 ] || fail "no-server: the play recap shows no failed host"
[ "$(recap no-server changed)" = 0 ] || fail "no-server: the play says it changed something"
[ -z "$reason" ] || shows no-server "failed with exit status 1: $reason" ||
    fail "no-server: the failure does not give exit status 1 and the tool's reason: $reason"
same "$copy_a" "$work/old/a" && same "$copy_b" "$work/old/b" || fail "no-server: a copy changed"
pass "an unreachable server fails the play with the tool's reason"

# --- A host without the tool. ---
play no-tool -e "payroll_update_bin=$work/no-such-tool"
[ "$play_status" -ne 0 ] || fail "no-tool: ansible-playbook succeeded without the tool"
shows no-tool "$work/no-such-tool gave no usable JSON report" ||
    fail "no-tool: the failure does not say that the tool gave no report"
pass "a missing tool fails the play"

# --- Check mode on a host without the tool: the Debian package is not installed, the host
# is reported, not failed. ---
mkdir -p "$work/deb/DEBIAN"
cat >"$work/deb/DEBIAN/control" <<'CONTROL'
Package: payroll-updater
Version: 0.0.1~rollout
Architecture: all
Maintainer: Payroll Updater rollout test <root@localhost>
Description: stand-in for the package in check mode
CONTROL
dpkg-deb --build --root-owner-group "$work/deb" "$work/payroll-updater_0.0.1_all.deb" >/dev/null
fresh_bin="$work/fresh/payroll-update"
copies_before=$(sha256sum "$copy_a" "$copy_b"; backups "$copy_a"; backups "$copy_b")
play check-fresh --check -e "payroll_update_deb=$work/payroll-updater_0.0.1_all.deb" \
    -e "payroll_update_bin=$fresh_bin"
[ "$play_status" -eq 0 ] || fail "check-fresh: ansible-playbook exited with $play_status"
[ "$(recap check-fresh failed)" = 0 ] || fail "check-fresh: the play says it failed"
shows check-fresh "would install payroll-updater_0.0.1_all.deb" ||
    fail "check-fresh: the play does not say what it would install"
shows check-fresh "$fresh_bin is not installed on this host yet" ||
    fail "check-fresh: the play does not say that the tool is not there yet"
[ ! -e "$fresh_bin" ] && [ ! -e /var/tmp/payroll-updater_0.0.1_all.deb ] ||
    fail "check-fresh: check mode left something on the host"
dpkg-query -W payroll-updater >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${Version}' payroll-updater)" = 0.0.1~rollout ] &&
    fail "check-fresh: check mode installed the package"
[ "$(sha256sum "$copy_a" "$copy_b"; backups "$copy_a"; backups "$copy_b")" = "$copies_before" ] ||
    fail "check-fresh: an installed copy or its backups changed"
pass "check mode on a host without the tool reports what it would install and does not fail"

# Uninstall in check mode: nothing changes, nothing fails.
play uninstall-check --check -e payroll_update_action=uninstall
[ "$play_status" -eq 0 ] || fail "uninstall-check: ansible-playbook exited with $play_status"
[ "$(recap uninstall-check failed)" = 0 ] || fail "uninstall-check: the play says it failed"
shows uninstall-check "Uninstall payroll-updater (Linux)" || fail "uninstall-check: the play did not reach the uninstall"
[ "$(sha256sum "$copy_a" "$copy_b"; backups "$copy_a"; backups "$copy_b")" = "$copies_before" ] ||
    fail "uninstall-check: an installed copy or its backups changed"
pass "uninstall in check mode changes nothing"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    [ -f "$work/server/vsftpd.log" ] && { echo "--- vsftpd log" >&2; tail -n 40 "$work/server/vsftpd.log" >&2; }
    exit 1
fi
echo "all checks passed"
