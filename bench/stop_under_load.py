#!/usr/bin/env python3
"""What a stop (SIGTERM) does to the work under way, for two server binaries.

    bench/stop_under_load.py OLD_BINARY NEW_BINARY [batches|slow|silent|rowlock|clients|steady|ai|dns|all] [runs=3] [latency_ms=5]

batches: on a fresh database each (SQLite, PostgreSQL when
TEST_DATABASE_URL is set, and PostgreSQL again through a relay that holds
every packet latency_ms, and through one that holds it 80 ms, as networks
to a hosted database do), 40 classes and 40 seat batches of 60 codes at
once (POST /api/groups/{id}/invite-codes/batch, each on a connection of its
own), SIGTERM 0.3 s after they were sent. Per run and binary: how many
batches were answered 200 with 60 codes, how many otherwise (by status),
the stray codes (stored for a batch whose answer did not list them), the
half-stored batches among those, and the time from SIGTERM to the end of
the process.

slow: the same with 10 batches on a SQLite whose every sync takes 20 ms
more (a library preloaded into the server that delays fsync and
fdatasync, as a busy or slow disk does): each stored code costs the write
lock about 20 ms, and the batches queue on it for seconds.

silent: PostgreSQL (TEST_DATABASE_URL) through a relay of the script's own,
which it then freezes: it forwards nothing and accepts nothing, while the
system still takes connections, as with a server whose processes are
stopped by SIGSTOP. With 0, 50 and 600 requests waiting (half the catalogue,
half a staff route), SIGTERM; per run and binary the time to the end of the
process, its exit status and how the waiting requests were answered.

rowlock: PostgreSQL (TEST_DATABASE_URL) direct and 80 ms away each way,
one seat code whose row another session holds (SELECT ... FOR UPDATE in a
transaction it leaves open), a PATCH of its label waiting for that lock,
SIGTERM; the lock is let go once the server has ended. Per run and binary:
what the PATCH got and when (from SIGTERM), the time to the end of the
process, and whether the label was changed after all. Then, direct, as
many such PATCHes as the pool has connections (10), each behind a lock of
its own that is let go 5 s into the stop, and nine whose locks are let go
10 to 300 ms after the budget's end (20 s): their answers, and how many
were answered 500 and made, or 200 and not made.

clients: on SQLite, one client whose request is unfinished (a JSON body of
which 10 of 1,000 bytes came, on POST /api/auth/login; a body trickled a
byte every 2 s; a scene upload trickled 1 KiB every 2 s; a 40 MiB scene
package never read; half a request head), or one that reads a 40 MiB scene
package steadily at 16, 32, 64 or 256 KiB/s, 512 KiB/s or 1 MiB/s, SIGTERM; per kind, run
and binary the time to the end of the process (a server still running after
90 s is killed) and what the client got (a steady reader: for how long
after SIGTERM it was served and how much it took in that time). steady:
the steady readers only.

ai: on SQLite, AI advice on, with a provider of the script's own on
loopback that reads every request and never answers; 4 advice requests
(POST /api/ai/advise, each on a connection of its own) wait for it, and
SIGTERM comes once it has them all. Per run and binary: the time to the
end of the process, its exit status, and what the advice clients got (by
status; "server error" when the body is the server's fixed error text).

dns: the same with one advice request to a provider named by a host name
whose name servers all stay silent, SIGTERM a second after it: the call
waits for the name look-up, which the system's resolver gives up only
after its own time-outs. Needs root: the script runs this part in a mount
namespace of its own whose resolv.conf names three servers on loopback
that it makes itself, and it refuses to look up anything when that file
names any other.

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
SLOW_BATCHES, SLOW_SYNC_MS = 10, 20
KILL_AFTER = 90

# Preloaded into the server for the slow SQLite: every fsync and fdatasync
# waits SLOW_SYNC_MS first.
SLOW_SYNC_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
static void pause_first(void) {
    const char* e = getenv("SLOW_SYNC_MS");
    long ms = e ? atol(e) : 20;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, 0);
}
int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    pause_first();
    return real(fd);
}
int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    pause_first();
    return real(fd);
}
"""


def slow_sync_library(work):
    source = os.path.join(work, "slow_sync.c")
    library = os.path.join(work, "slow_sync.so")
    with open(source, "w") as f:
        f.write(SLOW_SYNC_C)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True)
    return library


class ServerEnv:
    """Variables for the servers started inside the block (ca.Server takes
    the script's environment)."""

    def __init__(self, **extra):
        self.extra = extra

    def __enter__(self):
        self.saved = {k: os.environ.get(k) for k in self.extra}
        os.environ.update(self.extra)

    def __exit__(self, *_):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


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


def stop_and_time(server, kill_after=120):
    """Exit status and seconds from SIGTERM to the end; a server still
    running after kill_after is killed (status None)."""
    start = time.monotonic()
    server.proc.terminate()
    try:
        status = server.proc.wait(timeout=kill_after)
    except subprocess.TimeoutExpired:
        server.proc.kill()
        server.proc.wait()
        status = None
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


def batches_run(binary, work, name, url, latency, batches=BATCHES, preload=None):
    relay = relay_to(url) if latency else None
    extra = {"LD_PRELOAD": preload, "SLOW_SYNC_MS": str(SLOW_SYNC_MS)} if preload else {}
    with ServerEnv(**extra):
        server = ca.Server(binary, work, name, through(url, relay) if relay else url, CONTENT)
    try:
        return batches_on(server, url, relay, latency, batches)
    finally:
        end(server)
        if relay:
            relay.close()


def batches_on(server, url, relay, latency, batches):
    head = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}
    groups = []
    for i in range(batches):
        status, _, body = server.request("POST", "/api/groups", json.dumps({"name": "Klasse %d" % i}).encode(), head)
        if status != 200:
            raise SystemExit("class: %s" % body)
        groups.append(json.loads(body)["id"])
    if relay:
        relay.latency = latency  # the classes are made; the batches go over the slow network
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
    whole, failed, stray, half = 0, {}, 0, 0
    for group in groups:
        code, answer = answers[group]
        listed = len(json.loads(answer)) if code == 200 else 0
        if code == 200 and listed == CODES:
            whole += 1
        else:
            failed[code] = failed.get(code, 0) + 1
        stray += counts[group] - listed
        if counts[group] - listed > 0:
            half += 1
    return whole, failed, stray, half, status, took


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
        end(server)
        relay.close()


def rowlock_run(binary, work, name, url, latency, codes=1, release_at=None):
    """PATCHes of `codes` labels, each waiting for a row lock of its own,
    SIGTERM; each lock let go release_at[i] seconds after SIGTERM (None:
    once the server has ended). Exit status, seconds to the end, and per
    PATCH its status, seconds from SIGTERM to its answer and whether its
    label was changed once every lock had gone."""
    relay = relay_to(url) if latency else None
    server = ca.Server(binary, work, name, through(url, relay) if relay else url, CONTENT)
    holders = []
    try:
        head = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}
        status, _, body = server.request("POST", "/api/groups", json.dumps({"name": "Klasse"}).encode(), head)
        if status != 200:
            raise SystemExit("class: %s" % body)
        group = json.loads(body)["id"]
        status, _, body = server.request("POST", "/api/groups/%s/invite-codes/batch" % group,
                                         json.dumps({"count": codes}).encode(), head)
        if status != 200:
            raise SystemExit("seat code: %s" % body)
        made = [c["code"] for c in json.loads(body)]

        def labels():
            out = subprocess.run(["psql", url, "-qAt", "-c", "SELECT code || '=' || COALESCE(label, '') FROM "
                                  "invite_codes WHERE code IN (%s)" % ",".join("'%s'" % c for c in made)],
                                 check=True, capture_output=True, text=True).stdout
            return dict(line.split("=", 1) for line in out.splitlines())

        before = labels()
        # The other sessions: each holds its row until told to commit.
        for code in made:
            holder = subprocess.Popen(["psql", url, "-qAt"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      text=True)
            holder.stdin.write("BEGIN;\nSELECT 1 FROM invite_codes WHERE code = '%s' FOR UPDATE;\n" % code)
            holder.stdin.flush()
            holders.append(holder)
        time.sleep(1)
        if relay:
            relay.latency = latency
        socks = []
        for code in made:
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(raw("PATCH", "/api/invite-codes/%s" % code, server.token,
                             json.dumps({"label": "Fensterplatz"}).encode()))
            socks.append(sock)
        time.sleep(1)

        def let_go(i):
            holders[i].stdin.write("COMMIT;\n")
            holders[i].stdin.close()
            holders[i].wait(timeout=30)

        answers = [None] * len(socks)
        sent = time.monotonic()

        def read(i):
            answers[i] = (read_answer(socks[i], 120), time.monotonic())

        readers = [threading.Thread(target=read, args=(i,)) for i in range(len(socks))]
        for r in readers:
            r.start()
        timed = sorted((at, i) for i, at in enumerate(release_at or []) if at is not None)

        def release():
            for at, i in timed:
                time.sleep(max(0.0, sent + at - time.monotonic()))
                let_go(i)

        releaser = threading.Thread(target=release)
        releaser.start()
        status, took = stop_and_time(server)
        releaser.join()
        for r in readers:
            r.join()
        for sock in socks:
            sock.close()
        for i, holder in enumerate(holders):
            if holder.returncode is None and not holder.stdin.closed:
                let_go(i)
        holders = []
        after = labels()
        return status, took, [(ans[0][0], ans[1] - sent, after[code] != before[code])
                              for code, ans in zip(made, answers)]
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()
        end(server)
        if relay:
            relay.close()


SCENE_BYTES = 40 << 20


def trickle(sock, piece, every, stop):
    while not stop.wait(every):
        try:
            sock.sendall(piece)
        except OSError:
            return


def what_came(sock):
    """The status of the answer the client got, or how its connection ended."""
    sock.settimeout(3)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            if len(data) > 1 << 16:
                break
    except ConnectionResetError:
        return "reset" if not data else "%s, then reset" % first_status(data)
    except OSError:
        return "open" if not data else "%s, still open" % first_status(data)
    return "closed" if not data else "%s, then closed" % first_status(data)


def first_status(data):
    line = data.split(b"\r\n", 1)[0].decode(errors="replace")
    parts = line.split()
    return parts[1] if len(parts) > 1 and line.startswith("HTTP/") else "bytes"


STEADY_RATES = {"download at 16 KiB/s": 16 << 10, "download at 32 KiB/s": 32 << 10,
                "download at 64 KiB/s": 64 << 10, "download at 256 KiB/s": 256 << 10,
                "download at 512 KiB/s": 512 << 10, "download at 1 MiB/s": 1 << 20}
CLIENT_KINDS = ("json 10 of 1000", "a byte every 2 s", "upload 1 KiB every 2 s", "download never read",
                "half a head") + tuple(STEADY_RATES)


class SteadyReader:
    """Reads what the server sends at a steady rate, as a client on a slow
    line does, and notes when the server ended the connection."""

    def __init__(self, sock, rate):
        self.sock, self.rate = sock, rate
        self.taken, self.ended, self.stopped_at, self.taken_at_stop = 0, None, None, 0
        self.server_ended = None
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        start = time.monotonic()
        self.sock.settimeout(0.05)
        while time.monotonic() - start < KILL_AFTER:
            # A slow reader sees the end only once it has read what its
            # system still holds: a second after the server ended, that is
            # left unread.
            if self.server_ended is not None and time.monotonic() > self.server_ended + 1:
                return
            owed = int((time.monotonic() - start) * self.rate) - self.taken
            if owed <= 0:
                time.sleep(0.01)
                continue
            try:
                chunk = self.sock.recv(min(owed, 65536))
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = time.monotonic()
                return
            self.taken += len(chunk)

    def stop_began(self):
        self.stopped_at, self.taken_at_stop = time.monotonic(), self.taken

    def server_gone(self):
        self.server_ended = time.monotonic()

    def result(self):
        self.thread.join()
        if self.ended is None and self.server_ended is not None:
            return "the server ended %.1f s into the stop, %.1f MiB taken in it, the rest still unread" % (
                self.server_ended - self.stopped_at, (self.taken - self.taken_at_stop) / (1 << 20))
        if self.ended is None:
            return "still served after %d s" % KILL_AFTER
        whole = " (all of it)" if self.taken >= SCENE_BYTES else ""
        return "served %.1f s into the stop, %.1f MiB taken in it%s" % (
            self.ended - self.stopped_at, (self.taken - self.taken_at_stop) / (1 << 20), whole)


def clients_run(binary, work, name, url, kind):
    server = ca.Server(binary, work, name, url, CONTENT)
    stop = threading.Event()
    threads = []
    try:
        auth = {"Authorization": "Bearer " + server.token}
        steady = STEADY_RATES.get(kind)
        if kind == "download never read" or steady:
            body = ca.form([("metadata", json.dumps({"slug": "bench-welt", "version": "1"}).encode(),
                             "application/json"),
                            ("scene", b"s" * SCENE_BYTES, "application/octet-stream")])
            status, _, answer = server.request("POST", "/api/admin/career-worlds", body, dict(
                auth, **{"Content-Type": "multipart/form-data; boundary=" + ca.BOUNDARY}))
            if status != 200:
                raise SystemExit("upload: %s" % answer)
        sock = socket.socket()
        if not steady:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        reader = None
        if kind == "json 10 of 1000":
            sock.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{\"username")
        elif kind == "a byte every 2 s":
            sock.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{")
            threads.append(threading.Thread(target=trickle, args=(sock, b" ", 2, stop)))
        elif kind == "upload 1 KiB every 2 s":
            start = ("--%s\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
                     "Content-Type: application/json\r\n\r\n{\"slug\":\"bench-trickle\",\"version\":\"1\"}\r\n"
                     "--%s\r\nContent-Disposition: form-data; name=\"scene\"; filename=\"x.pck\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" % (ca.BOUNDARY, ca.BOUNDARY)).encode()
            sock.sendall(("POST /api/admin/career-worlds HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                          "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n" %
                          (server.token, ca.BOUNDARY, len(start) + (64 << 20))).encode() + start)
            threads.append(threading.Thread(target=trickle, args=(sock, b"u" * 1024, 2, stop)))
        elif kind == "download never read" or steady:
            sock.sendall(("GET /api/career-worlds/bench-welt/download HTTP/1.1\r\nHost: x\r\n"
                          "Authorization: Bearer %s\r\n\r\n" % server.token).encode())
            if steady:
                reader = SteadyReader(sock, steady)
        else:
            sock.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\n")
        for t in threads:
            t.start()
        # Taken in order: once this is answered, the server has the request.
        server.request("GET", "/api/health")
        time.sleep(0.5)
        if reader:
            reader.stop_began()
        status, took = stop_and_time(server, KILL_AFTER)
        stop.set()
        if reader:
            reader.server_gone()
        for t in threads:
            t.join()
        got = reader.result() if reader else what_came(sock)
        sock.close()
        return status, took, got
    finally:
        stop.set()
        end(server)


ADVICE_CALLS = 4
ADVICE = json.dumps({"messages": [{"role": "user", "content": "Was passt zu mir?"}]}).encode()
SERVER_ERROR = json.dumps({"error": "Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen."},
                          ensure_ascii=False, separators=(",", ":")).encode()


class SilentProvider:
    """A chat-completions service on loopback that takes every request whole
    and never answers, until closed."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.arrived = threading.Condition()
        self.socks = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.socks.append(sock)
            threading.Thread(target=self.take, args=(sock,), daemon=True).start()

    def take(self, sock):
        data = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
                head, sep, body = data.partition(b"\r\n\r\n")
                if not sep:
                    continue
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(body) >= length:
                    data = body[length:]
                    with self.arrived:
                        self.requests += 1
                        self.arrived.notify_all()
        except OSError:
            return

    def wait_requests(self, n, timeout=30):
        with self.arrived:
            return self.arrived.wait_for(lambda: self.requests >= n, timeout)

    def close(self):
        self.listener.close()
        for s in self.socks:
            s.close()


def advice_on(server, base_url):
    head = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}
    settings = json.dumps({"enabled": True, "provider": "openai", "base_url": base_url, "model": "m",
                           "api_key": "sk-bench"}).encode()
    status, _, body = server.request("PUT", "/api/admin/ai/settings", settings, head)
    if status != 200:
        raise SystemExit("AI settings: %s" % body)


def advice_answer(code, body):
    """What an advice client got: its status, "server error" with the fixed text."""
    return "none" if code is None else "%d%s" % (code, " server error" if body == SERVER_ERROR else "")


def end(server):
    """Kills a server still running."""
    if server.proc.poll() is None:
        server.proc.kill()
        server.proc.wait()


def ai_run(binary, work, name, url):
    provider = SilentProvider()
    server = ca.Server(binary, work, name, url, CONTENT)
    try:
        advice_on(server, "http://127.0.0.1:%d/v1" % provider.port)
        socks = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(ADVICE_CALLS)]
        for sock in socks:
            sock.sendall(raw("POST", "/api/ai/advise", server.token, ADVICE))
        if not provider.wait_requests(ADVICE_CALLS):
            raise SystemExit("the advice calls did not reach the provider")
        answers = [None] * len(socks)
        threads = []
        for i, sock in enumerate(socks):
            def read(i=i, sock=sock):
                answers[i] = read_answer(sock, KILL_AFTER)
            threads.append(threading.Thread(target=read))
            threads[-1].start()
        status, took = stop_and_time(server, KILL_AFTER)
        for t in threads:
            t.join()
        for sock in socks:
            sock.close()
        got = {}
        for code, answer in answers:
            what = advice_answer(code, answer)
            got[what] = got.get(what, 0) + 1
        return status, took, got
    finally:
        end(server)
        provider.close()


DNS_SERVERS = ("127.0.0.77", "127.0.0.78", "127.0.0.79")


def dns_run(binary, work, name, url):
    """Inside the namespace: SIGTERM a second after an advice request whose
    provider's name does not resolve."""
    server = ca.Server(binary, work, name, url, CONTENT)
    try:
        advice_on(server, "http://ai-provider.bench:8080/v1")
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.sendall(raw("POST", "/api/ai/advise", server.token, ADVICE))
        time.sleep(1)
        answer = []
        reader = threading.Thread(target=lambda: answer.append(read_answer(sock, KILL_AFTER)))
        reader.start()
        status, took = stop_and_time(server, KILL_AFTER)
        reader.join()
        sock.close()
        return status, took, advice_answer(*answer[0])
    finally:
        end(server)


def dns_inside(binaries, runs, work):
    names = [line.split()[1] for line in open("/etc/resolv.conf") if line.split()[:1] == ["nameserver"]]
    if sorted(names) != sorted(DNS_SERVERS):
        raise SystemExit("dns: resolv.conf names %s, not the script's own servers: nothing looked up" % names)
    silent = []
    for address in DNS_SERVERS:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 53))
        silent.append(s)  # takes the queries and never answers
    for run in range(runs):
        for side, binary in binaries:
            tag = "dns-%s-%d" % (side, run)
            status, took, got = dns_run(binary, work, tag, "sqlite:" + os.path.join(work, tag, "velmora.db"))
            print("dns      1 advice call, name servers silent %-3s run %d: exit %s after %.2f s%s, the client got %s"
                  % (side, run, status, took, " (killed)" if status is None else "", got))
            sys.stdout.flush()


def dns_case(binaries, runs, work):
    if os.geteuid() != 0:
        print("dns: needs root (a mount namespace of its own)")
        return
    conf = os.path.join(work, "resolv.conf")
    with open(conf, "w") as f:
        f.write("".join("nameserver %s\n" % a for a in DNS_SERVERS))
    subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"', "sh", conf,
                    sys.executable, os.path.abspath(__file__), binaries[0][1], binaries[1][1], "dns-inside",
                    str(runs), work], check=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binaries = (("old", os.path.abspath(sys.argv[1])), ("new", os.path.abspath(sys.argv[2])))
    what = sys.argv[3] if len(sys.argv) > 3 else "all"
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    if what == "dns-inside":
        dns_inside(binaries, runs, sys.argv[5])
        return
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
        kinds = []
        if what in ("batches", "all"):
            kinds.append(("sqlite", "sqlite", 0.0, BATCHES, None))
            if pg_base:
                kinds += [("postgres", "postgres", 0.0, BATCHES, None),
                          ("pg+%gms" % (latency * 1000), "postgres", latency, BATCHES, None),
                          ("pg+80ms", "postgres", 0.080, BATCHES, None)]
        if what in ("slow", "all"):
            kinds.append(("slow-sq", "sqlite", 0.0, SLOW_BATCHES, slow_sync_library(work)))
        for label, backend, delay, batches, preload in kinds:
            for run in range(runs):
                for side, binary in binaries:
                    tag = "%s-%s-%d" % (label, side, run)
                    whole, failed, stray, half, status, took = batches_run(
                        binary, work, tag, database(backend, tag), delay, batches, preload)
                    print("batches  %-8s %-3s run %d: %2d of %d answered 200 with %d codes, failed %s, "
                          "%4d stray codes in %2d batches; exit %s after %.2f s" %
                          (label, side, run, whole, batches, CODES, failed or "none", stray, half, status, took))
                    sys.stdout.flush()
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
        if what in ("rowlock", "all"):
            if not pg_base:
                print("rowlock: needs TEST_DATABASE_URL")
            else:
                for label, delay in (("pg", 0.0), ("pg+80ms", 0.080)):
                    for run in range(runs):
                        for side, binary in binaries:
                            tag = "rowlock-%s-%s-%d" % (label, side, run)
                            status, took, got = rowlock_run(binary, work, tag, database("postgres", tag), delay)
                            code, at, changed = got[0]
                            print("rowlock  %-8s %-3s run %d: PATCH answered %s after %.2f s, exit %s after %.2f s; "
                                  "label %s once the lock went" %
                                  (label, side, run, code, at, status, took, "CHANGED" if changed else "unchanged"))
                            sys.stdout.flush()
                # As many as the pool has connections, each lock let go 5 s
                # into the stop; and nine let go 10-300 ms after the budget's
                # end (20 s).
                for label, codes, release_at in (
                        ("10 go at 5 s", 10, [5.0] * 10),
                        ("9 go at 20.01-20.3 s", 9, [20.01 + i * 0.29 / 8 for i in range(9)])):
                    for run in range(runs):
                        for side, binary in binaries:
                            tag = "rowlocks-%d-%s-%d" % (codes, side, run)
                            status, took, got = rowlock_run(binary, work, tag, database("postgres", tag), 0.0,
                                                            codes, release_at)
                            by_status = {}
                            for code, _, _ in got:
                                by_status[code] = by_status.get(code, 0) + 1
                            made_500 = sum(1 for code, _, changed in got if code != 200 and changed)
                            unmade_200 = sum(1 for code, _, changed in got if code == 200 and not changed)
                            print("rowlocks %-20s %-3s run %d: answered %s at %.2f-%.2f s, %d answered 500 and "
                                  "made, %d answered 200 and not made; exit %s after %.2f s" %
                                  (label, side, run, by_status, min(at for _, at, _ in got),
                                   max(at for _, at, _ in got), made_500, unmade_200, status, took))
                            sys.stdout.flush()
        if what in ("clients", "steady", "all"):
            for kind in CLIENT_KINDS if what != "steady" else STEADY_RATES:
                for run in range(runs):
                    for side, binary in binaries:
                        tag = "clients-%s-%s-%d" % (kind.replace(" ", "_"), side, run)
                        status, took, got = clients_run(binary, work, tag, database("sqlite", tag), kind)
                        print("clients  %-22s %-3s run %d: exit %s after %.2f s%s, the client got %s" %
                              (kind, side, run, status, took, " (killed)" if status is None else "", got))
                        sys.stdout.flush()
        if what in ("ai", "all"):
            for run in range(runs):
                for side, binary in binaries:
                    tag = "ai-%s-%d" % (side, run)
                    status, took, got = ai_run(binary, work, tag, database("sqlite", tag))
                    print("ai       %d advice calls %-3s run %d: exit %s after %.2f s%s, the clients got %s" %
                          (ADVICE_CALLS, side, run, status, took, " (killed)" if status is None else "",
                           ", ".join("%d× %s" % (n, k) for k, n in sorted(got.items()))))
                    sys.stdout.flush()
        if what in ("dns", "all"):
            dns_case(binaries, runs, work)
        print("load average after: %s" % open("/proc/loadavg").read().strip())
    finally:
        for name in pg_dbs:
            ca.psql(pg_base, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
