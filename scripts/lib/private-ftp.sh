# Helpers for the scripts that start a private vsftpd on loopback; sourced, not run.
# The script keeps its files in $work and the server's process id in $server_pid (or, with
# start_test_vsftpd, the ids of several in $server_pids); each server runs in a process
# group of its own (setsid), with its session processes.

# Stops the process group of the server $1 and waits for it.
_stop_group() {
    kill -TERM -- "-$1" 2>/dev/null || true
    for _ in $(seq 1 30); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Stops the servers that run, and their session processes.
stop_server() {
    local pid
    for pid in ${server_pid:-} ${server_pids[@]+"${server_pids[@]}"}; do
        _stop_group "$pid"
    done
    server_pid=
    server_pids=()
}

# Starts a vsftpd for tests: anonymous and read-only, serving ROOT, on 127.0.0.1 and free
# high ports (ten passive ones), with DIR/vsftpd.conf (the lines below, then those of the
# file EXTRA when given), DIR/vsftpd.log, DIR/xferlog and DIR/vsftpd.pid (its process id).
# Three attempts: another process may take a port first. Adds its process id to
# $server_pids and sets $vsftpd_port; false when it does not greet.
#   start_test_vsftpd DIR ROOT [EXTRA]
start_test_vsftpd() {
    local dir=$1 root=$2 extra=${3:-} port pasv attempt
    for attempt in 1 2 3; do
        if ! port=$(free_ports 1) || ! pasv=$(free_ports 10); then
            continue
        fi
        _start_vsftpd "$dir" "$root" "$extra" 127.0.0.1 "$port" "$pasv" && return 0
        echo "vsftpd did not greet on 127.0.0.1:$port (attempt $attempt): $(cat "$dir/vsftpd.out")" >&2
    done
    return 1
}

# The same server at a given place: listening on ADDRESS:PORT with the passive ports PASV to
# PASV + 9, the server and the check of its greeting run under PREFIX (e.g. ip netns exec
# NAME, for a server in another network namespace). One attempt; the same files and
# variables as start_test_vsftpd.
#   start_vsftpd_at DIR ROOT EXTRA ADDRESS PORT PASV [PREFIX...]
start_vsftpd_at() {
    local dir=$1 address=$4 port=$5
    _start_vsftpd "$@" && return 0
    echo "vsftpd did not greet on $address:$port: $(cat "$dir/vsftpd.out")" >&2
    return 1
}

# _start_vsftpd DIR ROOT EXTRA ADDRESS PORT PASV [PREFIX...]: one start; on failure the
# server is stopped again.
_start_vsftpd() {
    local dir=$1 root=$2 extra=$3 address=$4 port=$5 pasv=$6 ftp_user=nobody pid
    shift 6
    getent passwd ftp >/dev/null 2>&1 && ftp_user=ftp
    mkdir -p "$dir" "$work/empty"
    chmod 755 "$work/empty"
    cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=$port
background=NO
anonymous_enable=YES
anon_root=$root
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_min_port=$pasv
pasv_max_port=$((pasv + 9))
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$work/empty
nopriv_user=$ftp_user
ftp_username=$ftp_user
vsftpd_log_file=$dir/vsftpd.log
xferlog_enable=YES
xferlog_file=$dir/xferlog
dual_log_enable=YES
log_ftp_protocol=YES
syslog_enable=NO
dirmessage_enable=NO
run_as_launching_user=$([ "$(id -u)" -eq 0 ] && echo NO || echo YES)
CONF
    [ -z "$extra" ] || cat "$extra" >>"$dir/vsftpd.conf"
    setsid "$@" /usr/sbin/vsftpd "$dir/vsftpd.conf" >"$dir/vsftpd.out" 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        if greets "$port" "$address" "$@" 2>/dev/null; then
            server_pids+=("$pid")
            echo "$pid" >"$dir/vsftpd.pid"
            vsftpd_port=$port
            return 0
        fi
        sleep 0.1
    done
    _stop_group "$pid"
    return 1
}

# At the script's end, also by INT, TERM or HUP: stops the server and removes $work,
# keeping the exit status.
clean_up_at_exit() {
    trap _clean_up EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}
_clean_up() {
    local status=$?
    trap - EXIT INT TERM HUP
    stop_server
    rm -rf "$work"
    exit "$status"
}

# Prints the first of COUNT consecutive ports that are free on 127.0.0.1.
free_ports() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, sys
count = int(sys.argv[1])
for _ in range(50):
    held = []
    try:
        first = socket.socket()
        first.bind(("127.0.0.1", 0))
        held.append(first)
        base = first.getsockname()[1]
        if base + count > 65536:
            continue
        for port in range(base + 1, base + count):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", port))
        print(base)
        sys.exit(0)
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
sys.exit(1)
PY
}

# Whether something on ADDRESS (127.0.0.1):PORT sends an FTP greeting (220) within a
# second; with PREFIX, the check runs under that command (e.g. ip netns exec NAME).
#   greets PORT [ADDRESS [PREFIX...]]
greets() {
    local port=$1 address=${2:-127.0.0.1}
    shift
    [ $# -eq 0 ] || shift
    # shellcheck disable=SC2016
    "$@" bash -c '
        exec 3<>"/dev/tcp/$1/$2" || exit 1
        line=
        read -r -t 1 line <&3 || true
        [[ $line == 220* ]]' greets "$address" "$port"
}

# start_private_vsftpd ROOT [CONF_LINE...]: start_test_vsftpd with its files in $work itself
# and the CONF_LINEs added to its configuration; sets $port too.
start_private_vsftpd() {
    local root=$1
    shift
    mkdir -p "$work"
    printf '%s\n' "$@" >"$work/vsftpd-extra.conf"
    start_test_vsftpd "$work" "$root" "$work/vsftpd-extra.conf" || return 1
    port=$vsftpd_port
}
