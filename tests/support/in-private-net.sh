#!/bin/sh
# Runs a test program in a network namespace and a mount namespace of its own, so that it
# may fence its servers off with nftables and log in to its proxies as a user of its own
# without touching the machine:
# - the network: loopback only, up; the program's nftables rules are its own;
# - the password database: private copies of /etc/passwd, /etc/group and /etc/shadow that
#   also hold the user PAYROLL_TEST_PROXY_USER with the random PAYROLL_TEST_PROXY_PASSWORD
#   (a proxy that checks system users, like danted's "username" method, takes it).
# PAYROLL_TEST_PRIVATE_NET=1 tells the program where it runs. Without the rights to make
# namespaces the program runs as it is, without that variable.
#   in-private-net.sh PROGRAM [ARGUMENTS...]
set -eu

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
        exec unshare --net --mount --propagation private -- "$0" --inside "$@"
    fi
    exec "$@"
fi
shift

ip link set lo up
dir=$(mktemp -d /tmp/payroll-private-net.XXXXXX)
trap 'rm -rf "$dir"' EXIT
user=payrollproxy
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
hash=$(openssl passwd -6 "$password")
cp /etc/passwd /etc/group "$dir/"
cp /etc/shadow "$dir/shadow" 2>/dev/null || : >"$dir/shadow"
chmod 0640 "$dir/shadow"
if ! grep -q "^$user:" "$dir/passwd"; then
    echo "$user:x:64990:64990:payroll proxy test:/nonexistent:/usr/sbin/nologin" >>"$dir/passwd"
    echo "$user:x:64990:" >>"$dir/group"
fi
grep -v "^$user:" "$dir/shadow" >"$dir/shadow.new" || true
echo "$user:$hash:19000:0:99999:7:::" >>"$dir/shadow.new"
cat "$dir/shadow.new" >"$dir/shadow"
for f in passwd group shadow; do
    mount --bind "$dir/$f" "/etc/$f"
done

export PAYROLL_TEST_PRIVATE_NET=1 PAYROLL_TEST_PROXY_USER="$user"
export PAYROLL_TEST_PROXY_PASSWORD="$password"
"$@"
