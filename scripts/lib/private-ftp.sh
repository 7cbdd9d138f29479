# Helpers for the scripts that start a private vsftpd on loopback; sourced, not run.
# The script keeps its files in $work and the server's process id in $server_pid; the
# server runs in a process group of its own (setsid), with its session processes.

# Stops the server, if one runs, and its session processes.
stop_server() {
    [ -n "${server_pid:-}" ] || return 0
    kill -TERM -- "-$server_pid" 2>/dev/null || true
    for _ in $(seq 1 30); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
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

# Whether something on 127.0.0.1:$1 sends an FTP greeting (220) within a second.
greets() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        line=
        read -r -t 1 line <&3 || true
        [[ $line == 220* ]]
    )
}

# start_private_vsftpd ROOT [CONF_LINE...]: starts an anonymous, read-only vsftpd serving
# ROOT on 127.0.0.1, a free port and ten free passive ports, its files in $work
# (vsftpd.conf, vsftpd.log, vsftpd.out); CONF_LINEs are added to its configuration. Sets
# $server_pid and $port; fails when it did not greet after three tries.
start_private_vsftpd() {
    local root=$1 ftp_user=nobody pasv attempt
    shift
    getent passwd ftp >/dev/null 2>&1 && ftp_user=ftp
    mkdir -p "$work/empty"
    chmod 755 "$work/empty"
    for attempt in 1 2 3; do
        if ! port=$(free_ports 1) || ! pasv=$(free_ports 10); then
            continue
        fi
        {
            cat <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
anon_root=$root
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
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
vsftpd_log_file=$work/vsftpd.log
syslog_enable=NO
dirmessage_enable=NO
run_as_launching_user=$([ "$(id -u)" -eq 0 ] && echo NO || echo YES)
CONF
            printf '%s\n' "$@"
        } >"$work/vsftpd.conf"
        setsid /usr/sbin/vsftpd "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 </dev/null &
        server_pid=$!
        for _ in $(seq 1 50); do
            kill -0 "$server_pid" 2>/dev/null || break
            greets "$port" 2>/dev/null && return 0
            sleep 0.1
        done
        echo "vsftpd did not greet on 127.0.0.1:$port (attempt $attempt): $(cat "$work/vsftpd.out")" >&2
        stop_server
    done
    return 1
}
