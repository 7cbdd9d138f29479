#!/usr/bin/env bash
# Checks deploy/payroll-update.yml with ansible-playbook --syntax-check against an
# inventory of a Linux and a Windows host: the play parses and every module it names
# resolves, those of the ansible.windows collection included. No host is contacted: no
# Windows host is at hand here, and the Windows path is checked no further.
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
ansible-playbook --syntax-check -i "$work/inventory.ini" "$playbook"
echo "syntax check passed"
