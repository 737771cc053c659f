#!/usr/bin/env python3
"""Clients that shut their sending side after the request, against binaries.

    bench/half_close.py BINARY [BINARY ...]

Starts each binary on a fresh SQLite database (as bench/compare_answers.py
starts its servers) and sends, per route, ROUNDS requests with "Connection:
close", each followed by shutdown(SHUT_WR) as `nc -N` or socat do, then
reads until the server closes. The routes are one
of each kind the server has: answered on the I/O thread (health without a
token), on the database's threads (halls, the profession list), on the
blocking pool (POST /api/groups, which makes a class) and on the password
threads (a wrong login). Prints per binary and route how many were answered
and how many closed without an answer, and how many of the classes asked
for were made.
"""

import json
import os
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_answers as ca  # noqa: E402

CONTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")
ROUNDS = 5
CLASS_NAME = "Halb offen"


def half_closed(port, raw):
    """The status line of the answer, or None when closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return data.split(b"\r\n", 1)[0].decode()


def raw_request(method, target, headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, target)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def routes(token):
    json_type = ("Content-Type", "application/json")
    return [
        ("GET /api/health (I/O thread)", raw_request("GET", "/api/health")),
        ("GET /api/halls (database threads)", raw_request("GET", "/api/halls")),
        ("GET /api/professions (database threads)", raw_request("GET", "/api/professions")),
        ("POST /api/groups (blocking pool)",
         raw_request("POST", "/api/groups", [json_type, ("Authorization", "Bearer " + token)],
                     json.dumps({"name": CLASS_NAME}).encode())),
        ("POST /api/auth/login (password threads)",
         raw_request("POST", "/api/auth/login", [json_type],
                     json.dumps({"username": ca.ADMIN_USER, "password": "falsch"}).encode())),
    ]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    work = tempfile.mkdtemp(prefix="velmora-half-close-")
    try:
        for n, binary in enumerate(sys.argv[1:]):
            name = "server%d" % n
            server = ca.Server(os.path.abspath(binary), work, name,
                               "sqlite:" + os.path.join(work, name, "velmora.db"), CONTENT)
            try:
                print(binary)
                answered_total = 0
                for name, raw in routes(server.token):
                    statuses = [half_closed(server.port, raw) for _ in range(ROUNDS)]
                    answered = [s for s in statuses if s]
                    answered_total += len(answered)
                    print("  %-42s answered %d, closed without an answer %d%s" % (
                        name, len(answered), ROUNDS - len(answered),
                        "  (%s)" % ", ".join(sorted(set(answered))) if answered else ""))
                _, _, body = server.request("GET", "/api/groups", headers={"Authorization": "Bearer " + server.token})
                made = sum(1 for g in json.loads(body) if g.get("name") == CLASS_NAME)
                print("  answered %d of %d; classes made %d of %d" % (
                    answered_total, ROUNDS * len(routes("")), made, ROUNDS))
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
