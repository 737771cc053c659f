#!/usr/bin/env python3
"""Memory of the server under clients that ask for a large file and never
read it, run by hand against a running server:

    bench/slow_readers.py PID PORT PATH [CLIENTS]

PID is the server process, PORT its loopback port, PATH a large static file
or download it serves (say a 20 MB file of SITE_DIR). Opens CLIENTS
connections (default 2000) with a small receive window, asks each for PATH
and reads nothing. Prints the server's resident memory and open descriptors
before, while they hang (after a settling pause), and after they have gone.
"""

import os
import socket
import sys
import time


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1.0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def report(label, pid):
    print(f"{label:<28} RSS {rss_mib(pid):8.1f} MiB   descriptors {descriptors(pid):6d}", flush=True)


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    pid, port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    report("before", pid)
    socks = []
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    for _ in range(clients):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        socks.append(s)
    time.sleep(5)
    report(f"{clients} clients not reading", pid)
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    time.sleep(5)
    report("after they left", pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
