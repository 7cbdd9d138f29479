# Helpers for the scripts that start a private vsftpd on loopback; sourced, not run.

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
