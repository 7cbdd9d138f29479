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
