#!/usr/bin/python3
# pyftpdlib_tls_server.py CERT KEY ROOT: pyftpdlib's FTP server with explicit TLS, demanded for
# the login and the data, anonymous and read-only in ROOT, on 127.0.0.1 and a port of the
# system's choice, which it prints as its first line. It connects an active-mode data
# connection as soon as PORT is answered and starts its side of that connection's TLS only
# with the transfer command. Ends when its input ends.
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    cert, key, root = sys.argv[1:4]
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    handler = TLS_FTPHandler
    handler.certfile = cert
    handler.keyfile = key
    handler.authorizer = authorizer
    handler.tls_control_required = True
    handler.tls_data_required = True
    handler.permit_privileged_ports = False
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)

    def wait_for_end():
        sys.stdin.read()
        server.close_all()

    threading.Thread(target=wait_for_end, daemon=True).start()
    try:
        server.serve_forever(timeout=0.2, blocking=True)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    main()
