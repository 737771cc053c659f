#!/usr/bin/env python3
"""Memory of two server binaries under the same steady school mix, side by side.

    bench/soak_mix.py OLD_BINARY NEW_BINARY [--minutes 60] [--speed 1]
                      [--classes 8] [--pupils 25] [--sample 60]

Starts both binaries at once, each on a fresh SQLite database (a fresh
PostgreSQL database each when TEST_DATABASE_URL is set and --postgres is
given) with its own copy of content/, and drives both with the same mix from
a client process of its own:

  * CLASSES classes of PUPILS pupils, each with a room socket that sends a
    position update twice a second and reads whatever the room sends;
  * every pupil, every 60-90 s: the questionnaire, a scoring of random
    answers, recommendations for the result and a progress export;
  * one admin: a profession edited every 2-4 s, a booth picture every 45 s,
    a scene package every 150 s;
  * a probe on /api/health and /api/halls every second.

--speed divides every pause of the HTTP mix (not the room's 2 Hz): a short,
accelerated run shows growth sooner (the session limits then refuse part of
it with 429, which is counted). Every --sample seconds it prints RSS and
anonymous memory (/proc/PID/status) of both servers, and at the end the
figures at 0/20/40/60 minutes and the slope of RSS over the last third of
the run (least squares, MiB per hour). The client side runs at the priority
it is started with (prefix `nice` to lower it); the servers inherit it.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_answers as ca  # noqa: E402

CONTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")
BOUNDARY = "soakgrenze"


def proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "RssAnon", "RssFile", "VmHWM", "Threads"):
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out


# --- a small HTTP/1.1 and WebSocket client on asyncio ------------------------

async def http(port, method, target, body=None, headers=None, source=None):
    """One request on its own connection; (status, body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                   local_addr=(source, 0) if source else None)
    try:
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, target)
        for k, v in (headers or {}).items():
            head += "%s: %s\r\n" % (k, v)
        if body is not None:
            head += "Content-Length: %d\r\n" % len(body)
        writer.write(head.encode() + b"\r\n" + (body or b""))
        data = await reader.read()
        status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
        return status, data[data.find(b"\r\n\r\n") + 4:]
    finally:
        writer.close()


def frame(text):
    """A masked text frame, as a browser sends it."""
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Mix:
    def __init__(self, port, admin_token, args, seed):
        self.port, self.admin, self.args = port, admin_token, args
        self.rnd = random.Random(seed)
        self.counts = {}
        self.received = 0
        self.stop_at = 0.0

    def count(self, what, status):
        key = "%s %s" % (what, status)
        self.counts[key] = self.counts.get(key, 0) + 1

    def auth(self, token, extra=None):
        h = {"Authorization": "Bearer " + token}
        h.update(extra or {})
        return h

    async def call(self, what, method, target, body=None, headers=None, source=None):
        try:
            status, data = await http(self.port, method, target, body, headers, source)
        except OSError:
            status, data = "error", b""
        self.count(what, status)
        return status, data

    async def pause(self, low, high, scaled=True):
        d = self.rnd.uniform(low, high) / (self.args.speed if scaled else 1)
        await asyncio.sleep(min(d, max(0.0, self.stop_at - time.monotonic())))
        return time.monotonic() < self.stop_at

    async def setup(self):
        J = self.auth(self.admin, {"Content-Type": "application/json"})
        self.pupils = []
        for c in range(self.args.classes):
            st, data = await self.call("setup group", "POST", "/api/groups",
                                       json.dumps({"name": "Klasse %d" % (c + 1)}).encode(), J)
            code = json.loads(data)["class_code"]
            # 25 redemptions per address stay below the per-address limit.
            source = "127.0.1.%d" % (c + 1)
            for p in range(self.args.pupils):
                st, data = await self.call("setup redeem", "POST", "/api/auth/redeem", json.dumps(
                    {"code": code, "nickname": "Kind %d-%d" % (c + 1, p + 1)}).encode(),
                    {"Content-Type": "application/json"}, source)
                if st != 200:
                    raise SystemExit("redeem answered %s: %r" % (st, data[:200]))
                self.pupils.append(json.loads(data)["token"])
        st, data = await self.call("setup questionnaire", "GET", "/api/assessment/questionnaire",
                                   None, self.auth(self.pupils[0]))
        self.questionnaire = json.loads(data)

    async def room_socket(self, token, n):
        st, data = await self.call("ticket", "POST", "/api/ws/ticket", None, self.auth(token))
        if st != 200:
            return
        ticket = json.loads(data)["ticket"]
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(("GET /ws/room/hub?ticket=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: c29hay1taXgtY2xpZW50IQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n" % urllib.parse.quote(ticket)).encode())
        head = await reader.readuntil(b"\r\n\r\n")
        self.count("room upgrade", int(head[9:12]))
        if not head.startswith(b"HTTP/1.1 101"):
            writer.close()
            return

        async def drain():
            # The room's frames are only counted: no ping comes from the server.
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                self.received += len(data)

        drainer = asyncio.ensure_future(drain())
        x, z = self.rnd.uniform(-20, 20), self.rnd.uniform(-20, 20)
        await asyncio.sleep(self.rnd.uniform(0, 0.5))
        while time.monotonic() < self.stop_at and not drainer.done():
            x += self.rnd.uniform(-1, 1)
            z += self.rnd.uniform(-1, 1)
            writer.write(frame('{"type":"PositionUpdate","x":%.2f,"y":0,"z":%.2f,"rot_y":%.1f}'
                               % (x, z, self.rnd.uniform(0, 360))))
            await writer.drain()
            await asyncio.sleep(0.5)
        writer.close()
        drainer.cancel()

    def answers(self):
        q = self.questionnaire
        lo, hi = q["scale"]["min"], q["scale"]["max"]
        return {item["id"]: self.rnd.randint(lo, hi) for item in q["items"]}

    async def pupil(self, token, n):
        J = self.auth(token, {"Content-Type": "application/json"})
        # Spread the first round over the first interval.
        await asyncio.sleep(self.rnd.uniform(0, 75 / self.args.speed))
        while time.monotonic() < self.stop_at:
            await self.call("questionnaire", "GET", "/api/assessment/questionnaire", None, self.auth(token))
            st, data = await self.call("score", "POST", "/api/assessment/score",
                                       json.dumps({"answers": self.answers()}).encode(), J)
            profile = {"riasec": json.loads(data)} if st == 200 else {}
            await self.call("recommend", "POST", "/api/matching/recommend",
                            json.dumps({"profile": profile, "limit": 10}).encode(), J)
            visited = self.rnd.sample(["koch", "gaertner", "architekt", "mechatroniker", "pflege"], 2)
            await self.call("progress", "POST", "/api/progress/submit", json.dumps({
                "schema_version": 1, "anonymous_id": "kind-%d" % n, "completed_career_worlds": [],
                "visited_professions": visited, "exported_at": time.strftime("%Y-%m-%dT%H:%M:%SZ")}).encode(), J)
            if not await self.pause(60, 90):
                return

    async def admin_edits(self):
        J = self.auth(self.admin, {"Content-Type": "application/json"})
        n = 0
        while await self.pause(2, 4):
            n += 1
            await self.call("profession put", "PUT", "/api/admin/professions/soak-beruf", json.dumps({
                "slug": "soak-beruf", "title": "Beruf im Dauerlauf", "description": "Fassung %d: %s" % (
                    n, "Text " * self.rnd.randint(10, 400)),
                "stats": {"interest": ["technik", "sozial"], "difficulty": 1 + n % 5}, "riasec": {"code": "RIA"},
                "booth": {"x": n % 17, "y": 0, "z": -3.5, "rot_y": 90, "avatar_id": "C"},
                "hall": "technik-und-digitales"}).encode(), J)

    def form(self, parts):
        out = b""
        for name, body, content_type in parts:
            out += ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="x.bin"\r\n'
                    'Content-Type: %s\r\n\r\n' % (BOUNDARY, name, content_type)).encode() + body + b"\r\n"
        return out + ("--%s--\r\n" % BOUNDARY).encode()

    async def booth_pictures(self):
        H = self.auth(self.admin, {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        while await self.pause(45, 45):
            picture = b"\x89PNG\r\n\x1a\n" + os.urandom(self.rnd.randint(50_000, 400_000))
            await self.call("booth picture", "PUT", "/api/admin/professions/koch/media/logo",
                            self.form([("file", picture, "image/png")]), H)

    async def scene_packages(self):
        H = self.auth(self.admin, {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        n = 0
        while await self.pause(150, 150):
            n += 1
            scene = os.urandom(self.rnd.randint(500_000, 3_000_000))
            await self.call("scene package", "POST", "/api/admin/career-worlds", self.form([
                ("metadata", json.dumps({"slug": "soak-welt", "version": str(n)}).encode(), "application/json"),
                ("scene", scene, "application/octet-stream")]), H)

    async def probe(self):
        while await self.pause(1, 1):
            await self.call("health", "GET", "/api/health")
            await self.call("halls", "GET", "/api/halls")

    async def run(self, seconds, ready, go):
        await self.setup()
        ready.set()
        while not go.is_set():
            await asyncio.sleep(0.05)
        self.stop_at = time.monotonic() + seconds
        tasks = [self.room_socket(t, n) for n, t in enumerate(self.pupils)]
        tasks += [self.pupil(t, n) for n, t in enumerate(self.pupils)]
        tasks += [self.admin_edits(), self.booth_pictures(), self.scene_packages(), self.probe()]
        await asyncio.gather(*tasks, return_exceptions=False)


def client_main(name, port, token, args, seconds, ready, go, report):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    mix = Mix(port, token, args, seed=7)
    asyncio.run(mix.run(seconds, ready, go))
    report.put((name, mix.counts, mix.received))


def slope_mib_per_hour(samples):
    """Least-squares slope of (seconds, KiB) samples in MiB/h."""
    if len(samples) < 2:
        return float("nan")
    n = len(samples)
    mt = sum(t for t, _ in samples) / n
    mv = sum(v for _, v in samples) / n
    var = sum((t - mt) ** 2 for t, _ in samples)
    cov = sum((t - mt) * (v - mv) for t, v in samples)
    return cov / var * 3600 / 1024 if var else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--speed", type=float, default=1)
    p.add_argument("--classes", type=int, default=8)
    p.add_argument("--pupils", type=int, default=25)
    p.add_argument("--sample", type=float, default=60, help="seconds between two samples")
    p.add_argument("--postgres", action="store_true", help="PostgreSQL from TEST_DATABASE_URL instead of SQLite")
    args = p.parse_args()
    binaries = [os.path.abspath(b) for b in (args.old, args.new)]
    work = tempfile.mkdtemp(prefix="velmora-soak.")
    pg_base = os.environ.get("TEST_DATABASE_URL", "") if args.postgres else ""
    pg_dbs = []
    servers = []
    try:
        for side, binary in zip(("old", "new"), binaries):
            if pg_base:
                name = "velmora_soak_%d_%s" % (os.getpid(), side)
                ca.psql(pg_base, "CREATE DATABASE " + name)
                pg_dbs.append(name)
                url = ca.postgres_url(pg_base, name)
            else:
                url = "sqlite:" + os.path.join(work, side + "-db", "velmora.db")
                os.makedirs(os.path.dirname(url[7:]))
            servers.append(ca.Server(binary, work, side, url, CONTENT))
        seconds = args.minutes * 60
        ctx = multiprocessing.get_context("fork")
        go, report = ctx.Event(), ctx.Queue()
        readies = [ctx.Event() for _ in servers]
        clients = [ctx.Process(target=client_main, args=(side, s.port, s.token, args, seconds, r, go, report))
                   for side, s, r in zip(("old", "new"), servers, readies)]
        for c in clients:
            c.start()
        for r in readies:
            while not r.wait(1):
                if any(c.exitcode not in (None, 0) for c in clients):
                    raise SystemExit("a client failed during set-up")
        print("%s: %d classes x %d pupils, %.0f min, speed x%g, %s; load average %s" % (
            time.strftime("%H:%M:%S"), args.classes, args.pupils, args.minutes, args.speed,
            "PostgreSQL" if pg_base else "SQLite", " ".join(open("/proc/loadavg").read().split()[:3])))
        print("%6s  %10s %10s  %10s %10s" % ("min", "old RSS", "old anon", "new RSS", "new anon"))
        start = time.monotonic()
        go.set()
        samples = [[], []]  # (seconds, RSS KiB, anon KiB)
        next_sample = 0.0
        while True:
            t = time.monotonic() - start
            if t >= next_sample - 0.01:
                row = []
                for i, s in enumerate(servers):
                    st = proc_status(s.proc.pid)
                    samples[i].append((t, st.get("VmRSS", 0), st.get("RssAnon", 0)))
                    row += [st.get("VmRSS", 0) / 1024, st.get("RssAnon", 0) / 1024]
                print("%6.1f  %9.1fM %9.1fM  %9.1fM %9.1fM" % ((t / 60,) + tuple(row)), flush=True)
                next_sample += args.sample
            if t >= seconds:
                break
            time.sleep(min(1.0, max(0.0, next_sample - t)))
        results = {}
        for _ in clients:
            name, counts, received = report.get(timeout=120)
            results[name] = (counts, received)
        for c in clients:
            c.join()
        print("\nanswers (old | new):")
        keys = sorted(set(results["old"][0]) | set(results["new"][0]))
        for k in keys:
            print("  %-28s %8d | %8d" % (k, results["old"][0].get(k, 0), results["new"][0].get(k, 0)))
        print("  %-28s %8.1f | %8.1f" % ("room MiB received", results["old"][1] / 2**20, results["new"][1] / 2**20))
        print("\nRSS / anonymous MiB at minute (old | new):")
        marks = [m for m in (0, 20, 40, 60) if m * 60 <= seconds + 1] or [0]
        if args.minutes not in marks:
            marks.append(args.minutes)
        for m in marks:
            cells = []
            for i in range(2):
                t, rss, anon = min(samples[i], key=lambda s: abs(s[0] - m * 60))
                cells.append("%6.1f / %6.1f" % (rss / 1024, anon / 1024))
            print("  %5.1f   %s | %s" % (m, cells[0], cells[1]))
        for i, side in enumerate(("old", "new")):
            last = [s for s in samples[i] if s[0] >= seconds * 2 / 3 - 1]
            print("%s: RSS slope over the last third %+.1f MiB/h, anonymous %+.1f MiB/h (%d samples)" % (
                side, slope_mib_per_hour([(t, r) for t, r, _ in last]),
                slope_mib_per_hour([(t, a) for t, _, a in last]), len(last)))
        print("load average %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    finally:
        for s in servers:
            s.stop()
        for name in pg_dbs:
            ca.psql(pg_base, "DROP DATABASE IF EXISTS " + name)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
