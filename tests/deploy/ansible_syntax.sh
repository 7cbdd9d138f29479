#!/usr/bin/env bash
# Checks deploy/payroll-update.yml with ansible-playbook --syntax-check against an
# inventory of a Linux and a Windows host, for each action: the play parses and every
# module it names resolves, those of the ansible.windows collection included. Then that the
# play holds the steps of each path, each with its module: the Debian package through apt
# and its removal, the MSI with its log, the settings written to a host at the version,
# the repair for a new schedule, the restart when msiexec asks for it, the uninstall of
# every installed version, and the removal of each copied installer. No host is
# contacted: no Windows host is at hand here, and the Windows path is checked no further.
# Usage: ansible_syntax.sh DEPLOY_DIR
# Exits 77 (skipped) without ansible-playbook or the ansible.windows collection.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 DEPLOY_DIR" >&2
    exit 2
fi
playbook=$(realpath "$1")/payroll-update.yml

work=$(mktemp -d "${TMPDIR:-/tmp}/payroll-syntax.XXXXXX")
trap 'rm -rf "$work"' EXIT
for name in $(compgen -e); do
    case $name in ANSIBLE_*) unset "$name" ;; esac
done
export HOME="$work" ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/tmp"
export ANSIBLE_NOCOLOR=True ANSIBLE_RETRY_FILES_ENABLED=False

command -v ansible-playbook >/dev/null 2>&1 || {
    echo "SKIP: ansible-playbook is not installed (scripts/setup.sh installs ansible)"
    exit 77
}
ansible-doc -t module ansible.windows.win_package >/dev/null 2>&1 || {
    echo "SKIP: the ansible.windows collection is missing (scripts/setup.sh installs ansible)"
    exit 77
}

cat >"$work/inventory.ini" <<'INI'
[payroll]
linux-01 ansible_connection=ssh
windows-01 ansible_connection=winrm
windows-02 ansible_connection=ssh ansible_shell_type=powershell
INI
for action in update restore install uninstall; do
    ansible-playbook --syntax-check -i "$work/inventory.ini" "$playbook" \
        -e "payroll_update_action=$action" -e payroll_update_msi=payroll-updater.msi \
        -e payroll_update_deb=payroll-updater.deb >/dev/null
done
# Each step of the paths, by its task's name, and the module it must run.
/usr/bin/python3 - "$playbook" <<'PY'
import sys, yaml
path = sys.argv[1]
steps = [
    ("Install the package with apt", "ansible.builtin.apt"),
    ("Remove the copied package", "ansible.builtin.file"),
    ("Uninstall payroll-updater (Linux)", "ansible.builtin.apt"),
    ("Install the MSI", "ansible.windows.win_package"),
    ("Apply changed machine settings to a host at this version", "ansible.windows.win_regedit"),
    ("Repair the installed product with the changed schedule", "ansible.windows.win_command"),
    ("Restart the host, as the installer asks", "ansible.windows.win_reboot"),
    ("Remove the copied installer", "ansible.windows.win_file"),
    ("Find the installed versions by the upgrade code", "ansible.windows.win_powershell"),
    ("Uninstall each installed version", "ansible.windows.win_package"),
]
def tasks(items):
    for item in items or []:
        yield item
        for key in ("block", "rescue", "always"):
            yield from tasks(item.get(key))
every = [t for play in yaml.safe_load(open(path)) for t in tasks(play.get("tasks"))]
failed = 0
for name, module in steps:
    found = [t for t in every if t.get("name") == name]
    if not any(module in t for t in found):
        print('FAIL: the play has no task "%s" that runs %s' % (name, module), file=sys.stderr)
        failed += 1
# msiexec keeps a log on the host for each install and removal.
for task in every:
    if "ansible.windows.win_package" in task and "log_path" not in task["ansible.windows.win_package"]:
        print('FAIL: the task "%s" runs msiexec without a log' % task.get("name"), file=sys.stderr)
        failed += 1
sys.exit(1 if failed else 0)
PY
echo "syntax check passed"
