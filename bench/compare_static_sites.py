#!/usr/bin/env python3
"""Byte comparison of the static sites' and the room upgrade's answers of two
server binaries.

    bench/compare_static_sites.py OLD_BINARY NEW_BINARY

Starts both binaries side by side on fresh SQLite databases, both serving
the same scratch landing site (SITE_DIR) and game client (WEB_DIR), and
sends both the same requests: pages, files, client routes, missing files,
directories, conditional and range requests, path tricks, and the room
upgrade's refusals (plain GET, bad tickets and tokens). Status, head fields
and body must be the same byte for byte (x-request-id and Date left out).
Hidden files (a name that begins with a dot) are then asked for: the new
binary must answer each as it answers a missing file of the same site; the
old one's answers are printed beside it. Exits non-zero on a difference.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_answers import Comparison, Server  # noqa: E402

SAME = [
    "/", "/index.html", "/impressum", "/impressum.html", "/presse", "/style.css", "/verwaltung", "/verwaltung/",
    "/verwaltung/app.js", "/verwaltung/missing", "/nothing-here", "/sub", "/sub/", "/sub/page.html", "/a.b/c.txt",
    "/app", "/app/", "/app/index.html", "/app/game.wasm", "/app/levels/3", "/app/missing.wasm", "/app/assets/",
    "/app/assets/readme.txt", "/app/../index.html", "/%2e%2e/x", "/app/%2e%2e/x", "/app/..%2fx", "//x",
    "/ws/room/hub", "/ws/room/hub?ticket=jt_nope", "/ws/room/hub?ticket=a&ticket=b",
]
UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
UPGRADES = [
    ("/ws/room/hub", {}),
    ("/ws/room/hub?ticket=jt_nope", {}),
    ("/ws/room/hub", {"Authorization": "Bearer vm_unknown"}),
    ("/ws/room/hub", {"Authorization": "Basic abc"}),
    ("/ws/room/hub", {"Origin": "https://evil.example"}),
]
# Each hidden file, and a missing file of the same site.
HIDDEN = [
    ("/.env", "/nothing-here"), ("/.git/config", "/nothing-here"), ("/.git", "/nothing-here"),
    ("/%2eenv", "/nothing-here"), ("/verwaltung/.htpasswd", "/verwaltung/missing"),
    ("/app/.env", "/app/missing.wasm"), ("/app/.hidden/x", "/app/missing.wasm"),
]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    old_binary, new_binary = (os.path.abspath(b) for b in sys.argv[1:])
    content = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")
    work = tempfile.mkdtemp(prefix="velmora-compare-static-")
    try:
        site, web = os.path.join(work, "site"), os.path.join(work, "web")
        for path, text in [(site + "/index.html", "<title>Velmora</title>"), (site + "/impressum.html", "impressum"),
                           (site + "/presse.html", "presse"), (site + "/style.css", "body{}"),
                           (site + "/verwaltung/index.html", "staff"), (site + "/verwaltung/app.js", "js"),
                           (site + "/sub/page.html", "page"), (site + "/a.b/c.txt", "c"),
                           (web + "/index.html", "client"), (web + "/game.wasm", "wasm"),
                           (web + "/assets/readme.txt", "assets"), (site + "/.env", "SECRET"),
                           (site + "/.git/config", "SECRET"), (site + "/verwaltung/.htpasswd", "SECRET"),
                           (web + "/.env", "SECRET"), (web + "/.hidden/x", "SECRET")]:
            write(path, text)
        os.environ.update({"SITE_DIR": site, "WEB_DIR": web})
        old = Server(old_binary, work, "old", "sqlite:" + os.path.join(work, "old", "velmora.db"), content)
        new = Server(new_binary, work, "new", "sqlite:" + os.path.join(work, "new", "velmora.db"), content)
        try:
            c = Comparison("sqlite", old, new)
            for target in SAME:
                c.same("GET", target)
                c.same("HEAD", target)
            c.same("GET", "/style.css", headers={"Range": "bytes=0-2"})
            for target, headers in UPGRADES:
                c.same("GET", target, headers=dict(UPGRADE, **headers))
            hidden_wrong = []
            for hidden, missing in HIDDEN:
                for method in ("GET", "HEAD"):
                    got, twin = new.request(method, hidden), new.request(method, missing)
                    was = old.request(method, hidden)
                    ok = got == twin and got[0] == 404
                    print("  hidden   %-4s %-40s old %s  new %s%s" % (method, hidden, was[0], got[0],
                                                                   "" if ok else "   NOT AS MISSING"))
                    if not ok:
                        hidden_wrong.append(hidden)
        finally:
            old.stop()
            new.stop()
        print("sqlite: %d requests, %d different; %d hidden answered otherwise than missing" %
              (c.count, len(c.differences), len(hidden_wrong)))
        for method, target, answers in c.differences:
            print("DIFFERENT %s %s\n  old %r\n  new %r" % (method, target, answers[0], answers[1]))
        if c.differences or hidden_wrong:
            sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
