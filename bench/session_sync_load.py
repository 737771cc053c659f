#!/usr/bin/env python3
"""What comparing the live sessions with the rows costs a busy server.

    bench/session_sync_load.py OLD_BINARY NEW_BINARY [seat_sessions=3000] [seconds=10]

Starts both binaries side by side as bench/compare_answers.py does (SQLite,
and PostgreSQL when TEST_DATABASE_URL is set), signs that many pupils in on
seat codes of one class (each from a forwarded address of its own), and
keeps a writer relabelling a seat code five times a second, so that the
data version changes all the time and the new binary compares its sessions
with the rows about once a second. Then, for each binary:
  - the server's CPU use over the given seconds with only the writer
    running (what the comparison costs on its own), and
  - wrk on GET /api/auth/me of one pupil at 16, 64 and 256 connections for
    the given seconds each, with the writer still running: requests per
    second and p99 latency.
Old and new are measured in the same run, one after the other; other work
on the machine moves the absolute figures. Needs wrk.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_answers as ca  # noqa: E402

CONTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")
CONNECTIONS = (16, 64, 256)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def prepare(server, seats):
    json_head = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}
    status, _, body = server.request("POST", "/api/groups", json.dumps({"name": "Bench"}).encode(), json_head)
    if status != 200:
        raise SystemExit("class: %s" % body)
    group = json.loads(body)["id"]
    codes = []
    while len(codes) < seats:
        n = min(60, seats - len(codes))
        status, _, body = server.request("POST", "/api/groups/%s/invite-codes/batch" % group,
                                         json.dumps({"count": n}).encode(), json_head)
        if status != 200:
            raise SystemExit("seats: %s" % body)
        codes += [c["code"] for c in json.loads(body)]

    def redeem(i):
        status, _, body = server.request(
            "POST", "/api/auth/redeem", json.dumps({"code": codes[i], "nickname": "P%d" % i}).encode(),
            {"Content-Type": "application/json", "X-Forwarded-For": "10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255)})
        if status != 200:
            raise SystemExit("redeem: %s" % body)
        return json.loads(body)["token"]

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        tokens = list(pool.map(redeem, range(seats)))
    return codes, tokens


class Writer:
    """Relabels one seat code five times a second until stopped."""

    def __init__(self, server, code):
        self.stopped = threading.Event()
        self.count = 0
        head = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}

        def run():
            while not self.stopped.wait(0.2):
                server.request("PATCH", "/api/invite-codes/" + code,
                               json.dumps({"label": "L%d" % self.count}).encode(), head)
                self.count += 1

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.thread.join()


def wrk(server, token, connections, seconds):
    out = subprocess.run(["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "--latency",
                          "-H", "Authorization: Bearer " + token,
                          "http://127.0.0.1:%d/api/auth/me" % server.port],
                         check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    return rps, p99


def measure(label, side, server, seats, seconds):
    codes, tokens = prepare(server, seats)
    writer = Writer(server, codes[0])
    try:
        time.sleep(2)  # the first comparisons after the sign-ins
        before = cpu_seconds(server.proc.pid)
        time.sleep(seconds)
        idle = (cpu_seconds(server.proc.pid) - before) / seconds * 100
        print("%-8s %-3s %d seat sessions, writes only: server CPU %.1f %%" % (label, side, seats, idle))
        for c in CONNECTIONS:
            rps, p99 = wrk(server, tokens[-1], c, seconds)
            print("%-8s %-3s /api/auth/me c=%-3d %9.0f req/s  p99 %s" % (label, side, c, rps, p99))
    finally:
        writer.stop()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    old_bin, new_bin = (os.path.abspath(p) for p in sys.argv[1:3])
    seats = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    if not shutil.which("wrk"):
        raise SystemExit("needs wrk: apt-get install -y wrk")
    os.environ["TRUST_PROXY_HEADERS"] = "1"
    work = tempfile.mkdtemp(prefix="velmora-sync-bench.")
    pg_base = os.environ.get("TEST_DATABASE_URL", "")
    pg_dbs = []
    try:
        backends = [("sqlite", lambda side: "sqlite:" + os.path.join(work, "sqlite-" + side, "velmora.db"))]
        if pg_base:
            def pg(side):
                name = "velmora_sync_bench_%d_%s" % (os.getpid(), side)
                ca.psql(pg_base, "CREATE DATABASE " + name)
                pg_dbs.append(name)
                return ca.postgres_url(pg_base, name)
            backends.append(("postgres", pg))
        print("load average before: %s" % open("/proc/loadavg").read().strip())
        for label, url in backends:
            for side, binary in (("old", old_bin), ("new", new_bin)):
                server = ca.Server(binary, work, label + "-" + side, url(side), CONTENT)
                try:
                    measure(label, side, server, seats, seconds)
                finally:
                    server.stop()
        print("load average after: %s" % open("/proc/loadavg").read().strip())
    finally:
        for name in pg_dbs:
            ca.psql(pg_base, "DROP DATABASE IF EXISTS " + name)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
