#!/usr/bin/env python3
"""Joins two TCP connections: listens on two free loopback ports, prints them on one line
("PORT_A PORT_B"), accepts one connection on each and copies the bytes both ways until both
sides have closed (or 60 s of silence). Lets a script's HTTP server object serve a connection
that it reached by connecting out (a client's Detach handing the socket to the server)."""
import select
import socket
import sys


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def main():
    a, b = listener(), listener()
    print(a.getsockname()[1], b.getsockname()[1], flush=True)
    sys.stdout.close()
    pending = {a: None, b: None}
    while any(v is None for v in pending.values()):
        ready, _, _ = select.select([s for s, v in pending.items() if v is None], [], [], 60)
        if not ready:
            return 1
        for s in ready:
            pending[s], _ = s.accept()
    ca, cb = pending[a], pending[b]
    peer = {ca: cb, cb: ca}
    open_ = {ca, cb}
    while open_:
        ready, _, _ = select.select(list(open_), [], [], 60)
        if not ready:
            return 1
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                try:
                    peer[s].sendall(data)
                except OSError:
                    pass
            else:
                open_.discard(s)
                try:
                    peer[s].shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
