#!/usr/bin/env python3
"""What a stop (SIGTERM) does to the work under way, for two server binaries.

    bench/stop_under_load.py OLD_BINARY NEW_BINARY [batches|silent|all] [runs=3] [latency_ms=5]

batches: on a fresh database each (SQLite, PostgreSQL when
TEST_DATABASE_URL is set, and PostgreSQL again through a relay that holds
every packet latency_ms, as a network to a hosted database does), 40
classes and 40 seat batches of 60 codes at once (POST
/api/groups/{id}/invite-codes/batch, each on a connection of its own),
SIGTERM 0.3 s after they were sent. Per run and binary: how many batches
were answered 200 with 60 codes, how many otherwise (by status), the stray
codes (stored for a batch whose answer did not list them), and the time
from SIGTERM to the end of the process.

silent: PostgreSQL (TEST_DATABASE_URL) through a relay of the script's own,
which it then freezes: it forwards nothing and accepts nothing, while the
system still takes connections, as with a server whose processes are
stopped by SIGSTOP. With 0, 50 and 600 requests waiting (half the catalogue,
half a staff route), SIGTERM; per run and binary the time to the end of the
process, its exit status and how the waiting requests were answered.

Old and new run one after the other in the same run; other work on the
machine moves the figures.
"""

import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_answers as ca  # noqa: E402

CONTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")
BATCHES, CODES = 40, 60


def raw(method, target, token, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n" % (method, target, token)
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def read_answer(sock, timeout):
    """Status and body of one answer, or (None, b"") when none comes."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(lines[0].split()[1]), body
    except OSError:
        return None, b""


def stop_and_time(server):
    start = time.monotonic()
    server.proc.terminate()
    status = server.proc.wait(timeout=120)
    took = time.monotonic() - start
    server.log.close()
    return status, took


def count_codes(url, groups):
    """Seat codes stored per class."""
    counts = dict.fromkeys(groups, 0)
    query = "SELECT group_id, COUNT(*) FROM invite_codes WHERE kind = 'individual' GROUP BY group_id"
    if url.startswith("sqlite:"):
        with sqlite3.connect(url[len("sqlite:"):]) as db:
            rows = db.execute(query).fetchall()
    else:
        out = subprocess.run(["psql", url, "-qAtF", " ", "-c", query], check=True, capture_output=True,
                             text=True).stdout
        rows = [line.split() for line in out.splitlines() if line]
    for group, n in rows:
        if group in counts:
            counts[group] = int(n)
    return counts


def batches_run(binary, work, name, url, latency):
    relay = relay_to(url, latency) if latency else None
    server = ca.Server(binary, work, name, through(url, relay) if relay else url, CONTENT)
    try:
        return batches_on(server, url)
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        if relay:
            relay.close()


def batches_on(server, url):
    head = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}
    groups = []
    for i in range(BATCHES):
        status, _, body = server.request("POST", "/api/groups", json.dumps({"name": "Klasse %d" % i}).encode(), head)
        if status != 200:
            raise SystemExit("class: %s" % body)
        groups.append(json.loads(body)["id"])
    body = json.dumps({"count": CODES}).encode()
    socks = [socket.create_connection(("127.0.0.1", server.port)) for _ in groups]
    for sock, group in zip(socks, groups):
        sock.sendall(raw("POST", "/api/groups/%s/invite-codes/batch" % group, server.token, body))
    time.sleep(0.3)
    answers = {}
    threads = []
    for sock, group in zip(socks, groups):
        def read(sock=sock, group=group):
            answers[group] = read_answer(sock, 120)
        threads.append(threading.Thread(target=read))
        threads[-1].start()
    status, took = stop_and_time(server)
    for t in threads:
        t.join()
    for sock in socks:
        sock.close()
    counts = count_codes(url, groups)
    whole, failed, stray = 0, {}, 0
    for group in groups:
        code, answer = answers[group]
        listed = len(json.loads(answer)) if code == 200 else 0
        if code == 200 and listed == CODES:
            whole += 1
        else:
            failed[code] = failed.get(code, 0) + 1
        stray += counts[group] - listed
    return whole, failed, stray, status, took


class FreezableRelay:
    """Forwards loopback connections to PostgreSQL, each packet `latency`
    seconds late, until frozen."""

    def __init__(self, host, port, latency=0.0):
        self.target = (host, port)
        self.latency = latency
        self.thawed = threading.Event()
        self.thawed.set()
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.listener.getsockname()[1]
        self.socks = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            self.thawed.wait()
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            self.socks += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    def pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if self.latency:
                    time.sleep(self.latency)
                self.thawed.wait()
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
        except OSError:
            return

    def freeze(self):
        self.thawed.clear()

    def close(self):
        self.listener.close()
        for s in self.socks:
            s.close()
        self.thawed.set()


def through(url, relay):
    """The URL with the relay's address in place of the server's."""
    parts = urllib.parse.urlsplit(url)
    netloc = parts.netloc.rsplit("@", 1)
    netloc = (netloc[0] + "@" if len(netloc) == 2 else "") + "127.0.0.1:%d" % relay.port
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def relay_to(url, latency=0.0):
    parts = urllib.parse.urlsplit(url)
    return FreezableRelay(parts.hostname, parts.port or 5432, latency)


def silent_run(binary, work, name, url, waiting):
    relay = relay_to(url)
    server = ca.Server(binary, work, name, through(url, relay), CONTENT)
    try:
        for target in ("/api/professions", "/api/groups"):
            if server.request("GET", target, None, {"Authorization": "Bearer " + server.token})[0] != 200:
                raise SystemExit("%s does not answer %s" % (binary, target))
        relay.freeze()
        socks = []
        for i in range(waiting):
            socks.append(socket.create_connection(("127.0.0.1", server.port)))
            socks[-1].sendall(raw("GET", "/api/professions" if i % 2 else "/api/groups", server.token))
        # Taken in order: once this is answered, the server has read them all.
        server.request("GET", "/api/health")
        status, took = stop_and_time(server)
        answered = {}
        for sock in socks:
            code, _ = read_answer(sock, 2)
            answered[code] = answered.get(code, 0) + 1
            sock.close()
        return status, took, answered
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        relay.close()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binaries = (("old", os.path.abspath(sys.argv[1])), ("new", os.path.abspath(sys.argv[2])))
    what = sys.argv[3] if len(sys.argv) > 3 else "all"
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    latency = (float(sys.argv[5]) if len(sys.argv) > 5 else 5.0) / 1000
    work = tempfile.mkdtemp(prefix="velmora-stop-bench.")
    pg_base = os.environ.get("TEST_DATABASE_URL", "")
    pg_dbs = []

    def database(label, tag):
        if label == "sqlite":
            return "sqlite:" + os.path.join(work, tag, "velmora.db")
        name = "velmora_stop_bench_%d_%d" % (os.getpid(), len(pg_dbs))
        ca.psql(pg_base, "CREATE DATABASE " + name)
        pg_dbs.append(name)
        return ca.postgres_url(pg_base, name)

    try:
        print("load average before: %s" % open("/proc/loadavg").read().strip())
        if what in ("batches", "all"):
            kinds = [("sqlite", "sqlite", 0.0)]
            if pg_base:
                kinds += [("postgres", "postgres", 0.0), ("pg+%gms" % (latency * 1000), "postgres", latency)]
            for label, backend, delay in kinds:
                for run in range(runs):
                    for side, binary in binaries:
                        tag = "%s-%s-%d" % (label, side, run)
                        whole, failed, stray, status, took = batches_run(binary, work, tag,
                                                                         database(backend, tag), delay)
                        print("batches  %-8s %-3s run %d: %2d of %d answered 200 with %d codes, failed %s, "
                              "%4d stray codes; exit %d after %.2f s" %
                              (label, side, run, whole, BATCHES, CODES, failed or "none", stray, status, took))
        if what in ("silent", "all"):
            if not pg_base:
                print("silent: needs TEST_DATABASE_URL")
            else:
                for waiting in (0, 50, 600):
                    for run in range(runs):
                        for side, binary in binaries:
                            tag = "silent-%d-%s-%d" % (waiting, side, run)
                            status, took, answered = silent_run(binary, work, tag, database("postgres", tag),
                                                                waiting)
                            print("silent   %3d waiting %-3s run %d: exit %d after %.2f s, answered %s" %
                                  (waiting, side, run, status, took,
                                   {("none" if k is None else k): v for k, v in sorted(
                                       answered.items(), key=lambda kv: -1 if kv[0] is None else kv[0])} or "-"))
        print("load average after: %s" % open("/proc/loadavg").read().strip())
    finally:
        for name in pg_dbs:
            ca.psql(pg_base, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
