#!/usr/bin/env python3
"""Byte comparison of the catalogue answers of two server binaries.

    bench/compare_answers.py OLD_BINARY NEW_BINARY

Starts both binaries side by side on fresh databases (SQLite, and a fresh
PostgreSQL database each when TEST_DATABASE_URL is set), each with its own
copy of content/, and sends both the same requests: halls, the profession
list, every profession's detail, unknown and malformed slugs, booth pictures,
career worlds, the questionnaire (pupil-free staff session), HEAD requests and
the answers without a session; then the same admin writes to both (a
profession put, its picture, a scene package, a deletion) and the reads
again; then a booth file removed and the whole content directory replaced by
a copy without it, and the reads again. Status, head fields and body must be
the same byte for byte; only x-request-id, Date and upload times, which
differ between any two runs, are left out. Prints one line per request and
exits non-zero on the first difference it reports at the end.
"""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ADMIN_USER = "vergleich"
ADMIN_PASSWORD = "Vergleich-Passwort-1"
BOUNDARY = "vergleichsgrenze"
PNG = b"\x89PNG\r\n\x1a\n" + b"compare picture bytes"
IGNORED_HEADERS = {"x-request-id", "date"}
UPLOAD_TIME = re.compile(rb'"uploaded_at":"[^"]*"')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, work, name, url, source_content):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.content = os.path.join(self.dir, "content")
        shutil.copytree(source_content, self.content, symlinks=True)
        self.port = free_port()
        env = dict(os.environ)
        env.update({
            "BIND_ADDR": "127.0.0.1:%d" % self.port,
            "DATABASE_URL": url,
            "SCENES_DIR": os.path.join(self.dir, "scenes"),
            "CONTENT_DIR": self.content,
            "RUN_SEED": "1",
            "NO_COLOR": "1",
            "VELMORA_LOG": "warn",
            "PROGRESS_HMAC_SECRET": "compare-secret",
            "BOOTSTRAP_ADMIN_USERNAME": ADMIN_USER,
            "BOOTSTRAP_ADMIN_PASSWORD": ADMIN_PASSWORD,
        })
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                self.request("GET", "/api/health")
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise SystemExit("%s ended at start; see %s/log" % (binary, self.dir))
                time.sleep(0.1)
        else:
            raise SystemExit("%s does not answer" % binary)
        status, _, body = self.request("POST", "/api/auth/login", json.dumps(
            {"username": ADMIN_USER, "password": ADMIN_PASSWORD}).encode(), {"Content-Type": "application/json"})
        if status != 200:
            raise SystemExit("login failed on %s: %s" % (binary, body))
        self.token = json.loads(body)["token"]

    def request(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            head = [(k.lower(), v) for k, v in res.getheaders() if k.lower() not in IGNORED_HEADERS]
            return res.status, head, data
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def form(parts):
    out = b""
    for name, body, content_type in parts:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"x.bin\"\r\n" % (BOUNDARY, name)).encode()
        if content_type:
            out += ("Content-Type: %s\r\n" % content_type).encode()
        out += b"\r\n" + body + b"\r\n"
    return out + ("--%s--\r\n" % BOUNDARY).encode()


class Comparison:
    def __init__(self, label, old, new):
        self.label, self.old, self.new = label, old, new
        self.differences = []
        self.count = 0

    def same(self, method, target, body=None, headers=None, auth=False, mask_times=False):
        answers = []
        for server in (self.old, self.new):
            h = dict(headers or {})
            if auth:
                h["Authorization"] = "Bearer " + server.token
            status, head, data = server.request(method, target, body, h)
            if mask_times:
                data = UPLOAD_TIME.sub(b'"uploaded_at":"-"', data)
                head = [(k, v) for k, v in head if k != "content-length"]
            answers.append((status, head, data))
        self.count += 1
        ok = answers[0] == answers[1]
        print("  %-8s %-4s %-3s %-62s %s bytes%s" % (self.label, method, answers[1][0], target[:62], len(answers[1][2]),
                                                    "" if ok else "   DIFFERENT"))
        if not ok:
            self.differences.append((method, target, answers))
        return answers[1]

    def reads(self, slugs):
        same = self.same
        same("GET", "/api/halls")
        same("HEAD", "/api/halls")
        same("GET", "/api/professions")
        same("HEAD", "/api/professions")
        for slug in slugs:
            same("GET", "/api/professions/" + urllib.parse.quote(slug))
        for target in ("/api/professions/gibt-es-nicht", "/api/professions/%ff", "/api/professions/Gro%C3%9F",
                       "/api/professions/koch/media/logo", "/api/professions/koch/media/plakat"):
            same("GET", target)
        same("GET", "/api/career-worlds", auth=True, mask_times=True)
        same("GET", "/api/career-worlds")
        same("GET", "/api/assessment/questionnaire", auth=True)
        same("GET", "/api/assessment/questionnaire")
        same("GET", "/api/admin/assessment/questionnaire", auth=True)

    def writes(self):
        json_head = {"Content-Type": "application/json"}
        profession = json.dumps({
            "slug": "vergleich-beruf", "title": "Vergleich \u201eBeruf\u201c", "description": "Zeile\nzwei \\ \"drei\"",
            "stats": {"interest": ["technik", "sozial"], "difficulty": 3}, "reward": {"xp": 10, "badge": [1, 2.5]},
            "riasec": {"code": "RIA"},
            "booth": {"x": 1.25, "y": 0, "z": -3.5, "rot_y": 90, "avatar_id": " C "}, "hall": "technik-und-digitales",
        }).encode()
        self.same("PUT", "/api/admin/professions/vergleich-beruf", profession, json_head, auth=True)
        self.same("PUT", "/api/admin/professions/koch/media/logo", form([("file", PNG, "image/png")]),
                  {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}, auth=True)
        self.same("GET", "/api/professions/koch/media/logo")
        scene = bytes(range(256)) * 512
        self.same("POST", "/api/admin/career-worlds",
                  form([("metadata", b'{"slug":"vergleich-welt","version":"2"}', "application/json"),
                        ("scene", scene, "application/octet-stream")]),
                  {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}, auth=True, mask_times=True)
        self.same("DELETE", "/api/admin/professions/architekt", auth=True)


def replace_content(server, removed_booth):
    """Removes one booth file, then swaps in a copy of the whole directory."""
    os.remove(os.path.join(server.content, "booths", removed_booth, "profession.yaml"))
    copy = server.content + ".neu"
    shutil.copytree(server.content, copy, symlinks=True)
    os.rename(server.content, server.content + ".alt")
    os.rename(copy, server.content)


def postgres_url(base, name):
    u = urllib.parse.urlsplit(base)
    return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + name, u.query, u.fragment))


def psql(base, statement):
    subprocess.run(["psql", base, "-qc", statement], check=True, stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    old_bin, new_bin = (os.path.abspath(p) for p in sys.argv[1:])
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")
    work = tempfile.mkdtemp(prefix="velmora-compare.")
    pg_base = os.environ.get("TEST_DATABASE_URL", "")
    pg_dbs = []
    failures = []
    try:
        backends = [("sqlite", lambda side: "sqlite:" + os.path.join(work, "sqlite-" + side, "velmora.db"))]
        if pg_base:
            def pg(side):
                name = "velmora_compare_%d_%s" % (os.getpid(), side)
                psql(pg_base, "CREATE DATABASE " + name)
                pg_dbs.append(name)
                return postgres_url(pg_base, name)
            backends.append(("postgres", pg))
        else:
            print("TEST_DATABASE_URL not set: SQLite only")
        for label, url in backends:
            old = Server(old_bin, work, label + "-old", url("old"), source)
            new = Server(new_bin, work, label + "-new", url("new"), source)
            try:
                c = Comparison(label, old, new)
                status, _, body = new.request("GET", "/api/professions")
                slugs = [p["slug"] for p in json.loads(body)]
                print("%s: %d professions" % (label, len(slugs)))
                c.reads(slugs)
                c.writes()
                c.reads(slugs + ["vergleich-beruf"])
                for server in (old, new):
                    replace_content(server, "koch")
                c.reads(["koch", "gaertner"])
                print("%s: %d requests, %d different" % (label, c.count, len(c.differences)))
                failures += [(label,) + d for d in c.differences]
            finally:
                old.stop()
                new.stop()
    finally:
        for name in pg_dbs:
            psql(pg_base, "DROP DATABASE IF EXISTS " + name)
        shutil.rmtree(work, ignore_errors=True)
    for label, method, target, (a, b) in failures:
        print("\n%s %s %s:\n  old: %r\n  new: %r" % (label, method, target, a, b))
    if failures:
        sys.exit(1)
    print("all answers the same")


if __name__ == "__main__":
    main()
