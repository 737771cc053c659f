#!/usr/bin/env python3
"""Byte comparison of the account, sign-in and class-code answers of two binaries.

    bench/compare_accounts.py OLD_BINARY NEW_BINARY

Starts both side by side as bench/compare_answers.py does (SQLite, and
PostgreSQL when TEST_DATABASE_URL is set) and sends both the same sequence:
staff accounts made, refused, promoted, demoted, blocked and unblocked, the
self and last-admin refusals, logins, a class, class-code redemptions in
several spellings and their refusals, a ticket, a logout. Then, with
TRUST_PROXY_HEADERS=1 and no zone of the limiter full, the sign-in limits up
to and past each allowance: one name in several spellings from many IPv4
addresses, a blocked account, a blank name, a name with U+0000, many names
from one address; one class code in several spellings from many addresses,
many codes from one address, a seat code. Ids, tokens, codes and times
differ between any two runs and are masked; everything else of status, head
and body must be the same. Exits non-zero on any difference.
"""

import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_answers as ca  # noqa: E402

CONTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "content")

MASKS = [(re.compile(rb'[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'), b'<uuid>'),
         (re.compile(rb'\d{4}-\d\d-\d\dT[0-9:.]+(\+00:00|Z)'), b'<time>'),
         (re.compile(rb'"(code|class_code)":"[A-Z0-9]+"'), b'"\\1":"<code>"')]
def mask(b):
    for r, s in MASKS: b = r.sub(s, b)
    return b

old_bin, new_bin = (os.path.abspath(b) for b in sys.argv[1:3])
url_base = os.environ.get("TEST_DATABASE_URL")
# Forwarded addresses stand for many clients; requests without one count on
# the peer as before.
os.environ["TRUST_PROXY_HEADERS"] = "1"
J = {"Content-Type": "application/json"}
def run(label, urls):
    work = tempfile.mkdtemp()
    srv = [ca.Server(b, work, n, u, CONTENT) for b, n, u in zip((old_bin, new_bin), ("old", "new"), urls)]
    diffs = 0; count = 0
    def both(method, target_of, body_of=None, token_of=None, address=None, quiet=False):
        nonlocal diffs, count
        out = []
        for i, s in enumerate(srv):
            h = dict(J)
            t = token_of(i) if token_of else None
            if t: h["Authorization"] = "Bearer " + t
            if address: h["X-Forwarded-For"] = address
            body = body_of(i) if callable(body_of) else body_of
            st, head, data = s.request(method, target_of(i) if callable(target_of) else target_of,
                                       json.dumps(body).encode() if body is not None else None, h)
            head = [(k, v) for k, v in head if k != "content-length"]
            out.append((st, head, mask(data), data))
        count += 1
        same = out[0][:3] == out[1][:3]
        if not same: diffs += 1
        last_status[0] = out[1][0]
        if not quiet or not same:
            print("  %-8s %-4s %s %-50s %s%s" % (label, method, out[1][0], (target_of(1) if callable(target_of) else target_of)[:50],
                  out[1][2][:90], "" if same else "   DIFFERENT old=%r" % (out[0][:3],)))
        return [json.loads(o[3]) if o[3][:1] in (b"{", b"[") else None for o in out]
    # A series of requests, printed as the new binary's statuses run-length.
    last_status = [0]
    def series(what, requests):
        runs = []
        for _ in requests:
            if runs and runs[-1][0] == last_status[0]: runs[-1][1] += 1
            else: runs.append([last_status[0], 1])
        print("  %-8s %-45s %s" % (label, what, ", ".join("%d x%d" % (st, n) for st, n in runs)))
    adm = lambda i: srv[i].token
    me = both("GET", "/api/auth/me", token_of=adm)
    admin_id = [m["user_id"] for m in me]
    t = both("POST", "/api/admin/users", {"username": "herr.braun", "password": "lehrer-2024", "role": "teacher"}, adm)
    braun = [x["user_id"] for x in t]
    both("POST", "/api/admin/users", {"username": "Herr.Braun", "password": "lehrer-2024", "role": "teacher"}, adm)
    both("POST", "/api/admin/users", {"username": "x", "password": "kurz", "role": "teacher"}, adm)
    both("POST", "/api/admin/users", {"username": "y", "password": "lang-genug", "role": "boss"}, adm)
    both("POST", "/api/admin/users", {"username": "", "password": "lang-genug", "role": "admin"}, adm)
    both("POST", "/api/admin/users", {"username": "z"}, adm)
    both("POST", "/api/admin/users", "kein objekt", adm)
    both("GET", "/api/admin/users", token_of=adm)
    both("PUT", lambda i: "/api/admin/users/%s/blocked" % admin_id[i], {"blocked": True}, adm)
    both("PUT", lambda i: "/api/admin/users/%s/role" % admin_id[i], {"role": "teacher"}, adm)
    both("PUT", lambda i: "/api/admin/users/%s/role" % braun[i], {"role": "chef"}, adm)
    both("PUT", "/api/admin/users/00000000-0000-0000-0000-000000000000/role", {"role": "admin"}, adm)
    both("PUT", "/api/admin/users/00000000-0000-0000-0000-000000000000/blocked", {"blocked": True}, adm)
    both("PUT", lambda i: "/api/admin/users/%s/blocked" % braun[i], {}, adm)
    both("PUT", lambda i: "/api/admin/users/%s/role" % braun[i], {"role": "ADMIN"}, adm)
    b = both("POST", "/api/auth/login", {"username": "herr.braun", "password": "lehrer-2024"})
    btok = [x["token"] for x in b]
    both("PUT", lambda i: "/api/admin/users/%s/role" % admin_id[i], {"role": "teacher"}, lambda i: btok[i])
    both("PUT", lambda i: "/api/admin/users/%s/role" % admin_id[i], {"role": "admin"}, lambda i: btok[i])
    both("PUT", lambda i: "/api/admin/users/%s/blocked" % braun[i], {"blocked": True}, adm)
    both("POST", "/api/auth/login", {"username": "herr.braun", "password": "lehrer-2024"})
    both("GET", "/api/auth/me", token_of=lambda i: btok[i])
    both("PUT", lambda i: "/api/admin/users/%s/blocked" % braun[i], {"blocked": False}, adm)
    both("PUT", lambda i: "/api/admin/users/%s/role" % braun[i], {"role": "teacher"}, adm)
    both("POST", "/api/auth/login", {"username": "herr.braun", "password": "falsch-1234"})
    b = both("POST", "/api/auth/login", {"username": " HERR.BRAUN ", "password": "lehrer-2024", "remember_me": True})
    btok = [x["token"] for x in b]
    g = both("POST", "/api/groups", {"name": "Klasse 9b"}, lambda i: btok[i])
    code = [x["class_code"] for x in g]
    gid = [x["id"] for x in g]
    both("POST", "/api/auth/redeem", lambda i: {"code": code[i].lower()[:3] + "-" + code[i][3:], "nickname": "Mia"})
    p = both("POST", "/api/auth/redeem", lambda i: {"code": code[i], "nickname": " Lea ", "avatar_id": "B"})
    both("POST", "/api/auth/redeem", {"code": "NOPE-NOPE", "nickname": "Mia"})
    both("POST", "/api/auth/redeem", lambda i: {"code": code[i], "nickname": ""})
    both("POST", "/api/auth/redeem", lambda i: {"code": code[i], "nickname": "Ben", "avatar_id": "z"})
    both("POST", "/api/auth/redeem", {"nickname": "Ben"})
    both("GET", "/api/auth/me", token_of=lambda i: p[i]["token"])
    s = both("POST", lambda i: "/api/groups/%s/invite-codes" % gid[i], {"kind": "individual", "label": "Platz 1"}, lambda i: btok[i])
    seat = [x.get("code") if x else None for x in s]
    both("POST", "/api/auth/redeem", lambda i: {"code": seat[i], "nickname": "Tim"})
    both("POST", "/api/auth/redeem", lambda i: {"code": seat[i], "nickname": "Tom", "avatar_id": "c"})
    both("POST", lambda i: "/api/invite-codes/%s/revoke" % seat[i], None, lambda i: btok[i])
    both("POST", "/api/auth/redeem", lambda i: {"code": seat[i], "nickname": "Tim"})
    both("POST", lambda i: "/api/groups/%s/class-code/regenerate" % gid[i], None, lambda i: btok[i])
    both("POST", "/api/auth/redeem", lambda i: {"code": code[i], "nickname": "Mia"})
    both("GET", lambda i: "/api/groups/%s/invite-codes" % gid[i], token_of=lambda i: btok[i])
    both("POST", "/api/ws/ticket", None, lambda i: p[i]["token"])
    both("POST", "/api/auth/logout", None, lambda i: p[i]["token"])
    both("GET", "/api/auth/me", token_of=lambda i: p[i]["token"])
    both("GET", "/api/admin/users", token_of=adm)

    login = lambda name, password, address: both("POST", "/api/auth/login", {"username": name, "password": password},
                                                 address=address, quiet=True)
    redeem = lambda code_of, address, nickname="Mia": both(
        "POST", "/api/auth/redeem", lambda i: {"code": code_of(i), "nickname": nickname}, address=address, quiet=True)
    both("POST", "/api/admin/users", {"username": "frau.weber", "password": "lehrer-2024", "role": "teacher"}, adm)
    blocked = both("POST", "/api/admin/users", {"username": "gesperrt", "password": "lehrer-2024", "role": "teacher"}, adm)
    both("PUT", lambda i: "/api/admin/users/%s/blocked" % blocked[i]["user_id"], {"blocked": True}, adm)
    spellings = ["frau.weber", " FRAU.WEBER", "Frau.Weber ", "frau.WEBER"]
    series("one name, 12 addresses", (login(spellings[n % 4], "lehrer-2024" if n == 10 else "falsch", "10.0.0.%d" % n)
                                      for n in range(12)))
    series("the name from a fresh address", (login("frau.weber", "lehrer-2024", "10.0.5.1") for _ in range(1)))
    series("blocked account", (login("gesperrt", "lehrer-2024", "10.0.1.%d" % n) for n in range(11)))
    series("blank name", (login(" " * (n % 3), "x", "10.0.2.%d" % n) for n in range(11)))
    series("name with U+0000", (login("frau.weber2\u0000", "x", "10.0.3.%d" % n) for n in range(11)))
    series("11 names from one address", (login("name%d" % n, "x", "10.0.4.1") for n in range(11)))
    series("one of them from 9 more addresses", (login("name0", "x", "10.0.4.%d" % n) for n in range(2, 11)))
    g = both("POST", "/api/groups", {"name": "Klasse 9c"}, lambda i: btok[i])
    code = [x["class_code"] for x in g]
    forms = [lambda i: code[i], lambda i: code[i].lower(), lambda i: code[i][:3] + "-" + code[i][3:],
             lambda i: " " + code[i] + " "]
    series("one class code, 92 addresses", (redeem(forms[n % 4], "10.1.%d.%d" % (n // 200, n % 200)) for n in range(92)))
    series("91 unknown codes from one address", (redeem(lambda i, n=n: "NOPE%d" % n, "10.2.0.1") for n in range(91)))
    s = both("POST", lambda i: "/api/groups/%s/invite-codes" % g[i]["id"], {"kind": "individual"}, lambda i: btok[i])
    seat = [x.get("code") if x else None for x in s]
    series("one seat code, 92 addresses", (redeem(lambda i: seat[i], "10.3.%d.%d" % (n // 200, n % 200), "Tim%d" % n)
                                           for n in range(92)))
    for x in srv: x.stop()
    print("%s: %d requests, %d different" % (label, count, diffs))
    return diffs
d = run("sqlite", ["sqlite:" + os.path.join(tempfile.mkdtemp(), n + ".db") for n in ("old", "new")])
if url_base:
    for n in ("cmp_acc_old", "cmp_acc_new"):
        ca.psql(url_base, "DROP DATABASE IF EXISTS %s" % n); ca.psql(url_base, "CREATE DATABASE %s" % n)
    d += run("postgres", [ca.postgres_url(url_base, n) for n in ("cmp_acc_old", "cmp_acc_new")])
sys.exit(1 if d else 0)
