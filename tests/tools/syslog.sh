#!/usr/bin/env bash
# payroll-update --syslog: every line of the run reaches syslog(3) under the identifier
# payroll-update with its process id and its priority (facility daemon: the steps info, the
# failure err). The run is in a mount namespace of its own whose /dev holds a /dev/log that
# this test reads, so the machine's syslog is left alone. Skipped (77) without root or unshare.
#   tests/tools/syslog.sh PAYROLL_UPDATE_BINARY
set -euo pipefail
binary=$1
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "syslog: skipped: needs root and unshare for a mount namespace"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/syslog-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/drive"
unshare -m python3 - "$binary" "$work" <<'PY'
import os, re, socket, subprocess, sys
binary, work = sys.argv[1], sys.argv[2]

def sh(*args):
    subprocess.run(args, check=True)

# A /dev of this namespace alone, with the devices a run needs and our /dev/log.
sh("mount", "--make-rprivate", "/")
sh("mount", "-t", "tmpfs", "-o", "mode=0755", "test-dev", "/dev")
for name, minor in (("null", 3), ("zero", 5), ("urandom", 9), ("random", 8)):
    os.mknod("/dev/" + name, 0o20666, os.makedev(1, minor))
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
env = dict(os.environ, PAYROLL_UPDATE_STATE=work + "/state", PAYROLL_UPDATE_LOCK=work + "/lock")
env.pop("PAYROLL_UPDATE_HOST", None)
env.pop("JOURNAL_STREAM", None)
run = subprocess.run([binary, "--syslog", "--host", "127.0.0.1:1", "--retry-for", "0",
                      "--drive", work + "/drive"],
                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
log.settimeout(1)
messages = []
try:
    while True:
        messages.append(log.recv(65536).decode("utf-8", "replace"))
except socket.timeout:
    pass
failed = []
if run.returncode != 1:
    failed.append(f"exit status {run.returncode}, not 1")
# <PRI>TIMESTAMP payroll-update[PID]: TEXT, as glibc's syslog(3) sends it.
pattern = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d payroll-update\[(\d+)\]: (.*)$")
seen = []
for message in messages:
    match = pattern.match(message)
    if not match:
        failed.append(f"not a syslog line: {message!r}")
        continue
    seen.append((int(match.group(1)), match.group(3)))
daemon = 3 << 3
expected = [
    (daemon | 6, "Update server 127.0.0.1:1 (from --host)"),
    (daemon | 6, "Connecting to 127.0.0.1"),
    (daemon | 3, "Nothing changed: Download failed: 127.0.0.1 refused the connection on port 1"),
]
for priority, text in expected:
    if (priority, text) not in seen:
        failed.append(f"missing <{priority}>{text}")
# The same lines as the log on stdout, none of the FTP dialogue.
stdout_lines = run.stdout.decode().splitlines()
if [text for _, text in seen] != stdout_lines:
    failed.append(f"syslog {[t for _, t in seen]} is not stdout {stdout_lines}")
if failed:
    print("syslog: FAILED:", *failed, sep="\n  ", file=sys.stderr)
    print("messages:", *messages, sep="\n  ", file=sys.stderr)
    sys.exit(1)
print(f"syslog: {len(seen)} lines with their priorities")
PY
