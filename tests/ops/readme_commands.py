#!/usr/bin/env python3
"""Runs the administrator's shell blocks of README.md as they are written.

The ```sh blocks of the sections named in CHECKED run, in README order, in
one bash (the administrator's terminal: variables and functions carry over
from block to block) with `set -euo pipefail`, against servers of the built
binary on loopback ports in a temporary folder; right after those of First
steps, the ```sh blocks of docs/api.md's sections in API_CHECKED, which
continue First steps (the upload examples among them). Any command that
fails fails the check, and so does an answer that is not what the README
says it shows: a comment line

    # → {"user_id":"…","username":"frau.weber",…}

after a command says what the commands since the previous such line (or the
block's start) print; "…" stands for any text, and several such lines in a
row are lines of the output. Blocks under a heading "SQLite" (or one ending
in "(SQLite)") run in the SQLite pass only, under "PostgreSQL" (or "...
(PostgreSQL)") in the PostgreSQL pass only (on a fresh database in
TEST_DATABASE_URL's server; the pass is skipped when it is unset). The
blocks of the sections in REPEATED run twice in a row, as an administrator
repeats a restore.

The ```env blocks of README.md (lines for velmora.env or .env) and
deploy/velmora.env are read as systemd's EnvironmentFile= reads them and as
the server's .env reader does (--dotenv-reader): the check fails when the
two differ, when a name is set twice, or when a line is neither NAME=value
nor a comment of its own; so do the check's environment files once the
README's steps have changed or made them.

What the check maps, and nothing else:
  - a line `[NAME=value ...] ./scripts/run.sh` starts the built binary as
    the clone's server of First steps: in the folder standing for the
    clone, with those variables (as the shell expands them) and none of the
    service's, on its own velmora.db there (a server already on its port is
    stopped first, as with Ctrl-C). `systemctl start|stop|restart velmora`
    starts or stops the service: the binary in the folder standing for
    /var/lib/velmora, with the variables of the environment file that the
    README's install made there from the clone's deploy/velmora.env, read
    at every start as systemd reads it. In the folder standing for the clone
    that file has its paths moved into the check's folder, and on PostgreSQL
    the env blocks of ENV_FOR_POSTGRES laid over it (their DATABASE_URL the
    check's, without a password: one of the check's URL goes on the
    PGPASSWORD line). `systemctl enable --now velmora@N` and `systemctl
    start|stop|restart velmora@N` do the same for an instance of
    deploy/velmora@.service, with the environment files its
    EnvironmentFile= lines name; its PartOf= and WantedBy= of
    velmora.service decide whether stopping, restarting and starting
    velmora act on the enabled instances too, as systemd does. A script
    that the blocks run calls `systemctl` of the check (SystemctlStandIn),
    which does the same for start, stop and restart. A server listens on
    loopback, on the check's port for the port of its BIND_ADDR (PORTS:
    8080 and 8081 as the README has them); wherever a line names one of
    those as `:8080`, it names the check's port instead, and `port=8080`
    sets the check's, so that a script written with `api=...`, or reading
    the port from an environment file, keeps reaching the server and an
    answer naming the port is the one shown; the log of each unit is its
    journal (`journalctl -u velmora -n N` is the last N lines of velmora's);
  - a ```nginx block (an `upstream velmora` block) is run: nginx with that
    block, its servers' ports mapped as above, in front of the servers
    running then and with deploy/velmora-locations.conf; a sign-in through
    it and the requests after it must all reach the server that signed in;
  - the lines that set the variables of SUBSTITUTED (`api=...`, `data=...`)
    get the check's values; the README must set each to the value given there;
  - the paths of MOVED lead into the check's folder (the service's data,
    the monitoring check's token, the backups, the environment files, the
    installed files of /usr/local and /etc/systemd/system, the cron
    lines), so that a step naming them as written acts
    on the check's copies;
  - the lines of STAND_INS do what the check does for them: the clone is
    the one under test (the shell's folder stands for it, with a copy of its
    content/) and its packages are installed; `cmake` is the check's
    (CMAKE): the build is done, and `cmake --install build` installs the
    check's build into the folder standing for the machine's root, where
    the blocks then find the binary, the scripts and the units;
  - blocks opening the room WebSocket (`python3 -m websockets`) are
    interactive and skipped.
The lines of a here-document (a script that a block writes) are text: they
are substituted and moved like any other, but none of them is mapped as a
command or read as an expectation.
Nothing of a block may name /var/lib/velmora, /var/backups, /etc/velmora,
/etc/systemd, /etc/cron.d or /usr/local once substituted and moved, so that a change to
the README cannot make the check touch the machine's own folders.

The bash runs under `strace -f -e trace=execve`: the check fails when a
secret of the guide is an argument of any program it runs, which every user
of the machine could read in /proc (SECRETS: the passwords of its JSON
bodies and its bootstrap lines, the database's PGPASSWORD, the AI key, and
the signing secret of the environment files as the steps leave them), and
so does any session token (`Bearer ...`, the check's own among them). On a
machine where strace cannot trace (a container without ptrace) that search
alone is skipped, with a line that says so, and the check ends as skipped
(exit status 77) when all else passed.

After the blocks of a section of FAULTS, the check runs the scripts that
the README's install put in place (`cmake --install build` into the folder
standing for the machine's root) as they fail, from outside the bash:
  - the check, with a check-login.json that is no sign-in: exit status 2;
  - the backup, once with the copy's writer allowed half the size of the
    day's copy (`ulimit -f`, a disk that fills up part-way), once with
    DATABASE_URL naming a database that does not answer (a port nobody
    listens on; on SQLite a file that is not there), on PostgreSQL one that
    takes the connection and answers nothing (ended by the connect timeout,
    and by DATABASE_TOOL_SECONDS), with an empty DATABASE_URL, URLs holding
    a password as libpq reads them (under the argument trace: the password
    in no program's arguments) and an empty content folder: each must fail
    with one line "velmora-backup: ..." and leave the backups as they were
    but for what it began, and the README's journal grep must find the line
    as the journal shows what its cron line hands to `logger`; then killed
    at each step, two at once, and the pruning of old copies
    (tests/ops/script_faults.py);
  - the restore, from a copy that is not there, without its database, with
    an empty one, bytes that are no database, a database cut in half, one
    without staff accounts, without content, with content or settings that
    differ from the copy's MANIFEST, and a copy of the other kind of
    database: each must fail with one line "velmora-restore: ..." before it
    calls systemctl, and leave the settings, the data folder, the servers
    and (PostgreSQL) the databases as they were; without an argument, with
    newer copies that are not whole, it must restore the newest whole one;
    then a failure or a signal at each step from the stop to the start,
    before the call and once it has done its work, must leave the service
    as it was and started; but a signal once the start has brought the
    servers up on the copy must leave the restore in place, and a start
    that fails once they run must be put back, the servers on the data the
    settings name either way (a write then survives a restart); a restore
    of the wrong copy must be undone by `velmora-restore --back` in the
    same second, which on PostgreSQL changes the DATABASE_URL line alone;
    a copy named by its path is that folder (the last release's day folder
    beside a newer copy of the day), one outside the backup folder brings
    its own content store or is refused; a restore behind the lock says
    that it waits; on PostgreSQL, a restore whose database answers nothing
    ends in its connect timeout, and the drop of old databases must refuse
    while the database in use holds no staff account.
Once all blocks have run, every file the steps made in /etc/velmora and
every backup's copy of the settings must be root's alone (0600), and the
signing secret filled in.
"""

import argparse
import concurrent.futures
import contextlib
import copy
import hashlib
import json
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from script_faults import Faults, sqlite_accounts
from service_unit import unit_lines

CHECKED = [
    "First steps",
    "Running as a service",
    "Several servers on one database",
    "Seeding: what every start rewrites",
    "Monitoring and logs",
    "Backups",
    "Restoring a backup",
    "Upgrading",
    "Rotating the AI provider key",
    "A lost admin password",
]
# The sections of docs/api.md whose ```sh blocks run right after First steps,
# whose server and variables they continue.
API_CHECKED = [
    "Before you start",
    "`PUT /api/admin/professions/{slug}`",
    "`PUT /api/admin/professions/{slug}/media/{kind}`",
    "`POST /api/admin/career-worlds`",
]
REPEATED = ["Restoring a backup"]
# The sections after whose last block the scripts they wrote are run as they
# fail (see the docstring).
FAULTS = ["Monitoring and logs", "Backups", "Restoring a backup"]
ENV_FOR_POSTGRES = "Running on PostgreSQL"
# Variable, the value the README gives it, what the check sets instead.
SUBSTITUTED = {
    "port": "8080",
    "api": "http://localhost:$port",
    "api2": "http://localhost:8081",
    "data": "/var/lib/velmora",
    "content": "/var/lib/velmora/content",
    "backup": "/var/backups/velmora",
    "env_file": "/etc/velmora/velmora.env",
}
# Path as the README names it, the check's stand-in (a key of `places`, or a
# folder under the check's own), tried in this order.
MOVED = {
    "/var/lib/velmora-check": "check",
    "/var/lib/velmora": "data",
    "/var/backups/velmora": "backup",
    "/etc/velmora/": "config/",
    "/etc/velmora": "config",
    "/etc/cron.d/": "cron.d/",
    "/etc/systemd/system": "root/etc/systemd/system",
    "/usr/local/": "root/usr/local/",
}
STAND_INS = {
    "git pull": ":",
    "bash scripts/install-deps.sh --server": ":",
    "useradd --system --user-group --home-dir /var/lib/velmora --shell /usr/sbin/nologin velmora": ":",
    # the check's user owns the folder
    "install -d -o velmora -g velmora -m 0750 /var/lib/velmora": "install -d -m 0750 /var/lib/velmora",
}
# The `cmake` of the blocks (the first program on their PATH): the build is
# the check's (--build), its configuring and building are done already, and
# `cmake --install build` installs it into the folder that stands for the
# machine's root, as DESTDIR does.
CMAKE = """#!/bin/sh
case "$*" in
  "--install build") DESTDIR="$VELMORA_CHECK_ROOT" exec "$VELMORA_CHECK_CMAKE" --install "$VELMORA_CHECK_BUILD" ;;
  "--build build" | "-S . -B build "*) exit 0 ;;
  *) exec "$VELMORA_CHECK_CMAKE" "$@" ;;
esac
"""
# The ports of the README's BIND_ADDR values, by the index of the check's
# own port that stands for each.
PORTS = {8080: 0, 8081: 1}
README_PORT = re.compile(r"(?<=:)(" + "|".join(map(str, PORTS)) + r")(?![0-9])")
# What the guide keeps secret, found in README.md and docs/api.md: each kind
# must be there, so that a change of wording cannot take one out of the
# search unnoticed. The signing secret comes from the environment files.
SECRETS = [
    ("a password", re.compile(r'"password":"([^"]{6,})"')),
    ("the first admin's password", re.compile(r"BOOTSTRAP_ADMIN_PASSWORD='([^']{6,})'")),
    ("the database's password", re.compile(r"^PGPASSWORD=(\S{6,})$", re.M)),
    ("the AI key", re.compile(r"^new_key='([^']{6,})'$", re.M)),
]
BEARER = re.compile(r"Bearer\s+[A-Za-z0-9+/=._~-]{16,}")
# The admin that First steps and Running as a service make; the check of a
# ```nginx block signs in with it.
README_ADMIN = {"username": "admin", "password": "erstes-Passwort-1"}
UNIT = r"velmora(?:@[A-Za-z0-9_.-]+)?"
JOURNALCTL = re.compile(rf"^(\s*)journalctl -u ({UNIT}) -n (\d+)\s*$")
FORBIDDEN_PATHS = ("/var/lib/velmora", "/var/backups", "/etc/velmora", "/etc/systemd", "/etc/cron.d", "/usr/local")
INTERACTIVE = re.compile(r"^\s*(/usr/bin/)?python3 -m websockets")
EXPECT = re.compile(r"^\s*# → ?(.*)$")
RUN_SH = re.compile(r"^((?:[A-Za-z_][A-Za-z0-9_]*=\S+\s+)*)\./scripts/run\.sh\s*$")
SYSTEMCTL = re.compile(rf"^\s*systemctl\s+(start|stop|restart|enable --now)\s+({UNIT})\s*$")
# A line that goes on in the next one: a systemctl there is a command of the
# bash (the check's systemctl on its PATH), not a step of the check's own.
CONTINUED = re.compile(r"(&&|\|\||\||\\)\s*$")
HERE_DOC = re.compile(r"<<-?\s*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?")
ASSIGNMENT = re.compile(r"^([a-z_][a-z0-9_]*)=(.*?)(\s+#.*)?$")
# The server's own settings: none leak in from the caller's environment.
OWNED = {
    "BIND_ADDR", "DATABASE_URL", "SCENES_DIR", "CONTENT_DIR", "RUN_SEED", "WEB_DIR", "SITE_DIR", "WEB_ORIGIN",
    "PUBLIC_BASE_URL", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "PROGRESS_HMAC_SECRET",
    "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY", "NO_COLOR", "VELMORA_LOG", "TRUST_PROXY_HEADERS",
}
SEGMENT_SECONDS = 90
# The options strace traces with here, decided once by main(); None when it
# cannot trace on this machine.
STRACE_OPTIONS = None


class CheckFailed(Exception):
    pass


# URLs with a password, as libpq reads them (its user information runs to the
# "@" and holds "?" and "#"; its options run to the end and hold "#").
PASSWORD_URLS = {
    "postgres://velmora:geheim-123@localhost/velmora": "geheim-123",
    "postgres://postgres:hun?ter2@localhost/velmora": "hun?ter2",
    "postgres://postgres:hun#ter2@localhost/velmora": "hun#ter2",
    "postgres://velmora@localhost/velmora?application_name=a#&password=hunter2": "hunter2",
    # libpq looks for the user information only up to the first "/"
    "postgres://velmora:ge/heim-45@localhost/velmora": "ge/heim-45",
    "postgres://velmora:geheim-67": "geheim-67",
    # option names as libpq does not know them, or %-encoded
    "postgres://velmora@localhost/velmora?Password=hunter3": "hunter3",
    "postgres://velmora@localhost/velmora?%50ASSWORD=hunter4": "hunter4",
}


class SilentServer:
    """A listening socket that takes every connection and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for conn in self.held:
            conn.close()


class Block:
    def __init__(self, line, headings, text, lang, document="README.md"):
        self.line = line  # line of the opening fence
        self.headings = headings
        self.text = text
        self.lang = lang
        self.document = document
        self.pause_before = 0

    def where(self):
        return f"{self.document}:{self.line} ({' / '.join(self.headings)})"

    def only_on(self, backend_heading):
        return any(h == backend_heading or h.endswith(f"({backend_heading})") for h in self.headings)


LANGS = ("sh", "env", "nginx")


def read_blocks(path, document="README.md"):
    """The ```sh, ```env and ```nginx blocks of a guide with the headings above each."""
    blocks, headings, current, start, lang = [], [], None, 0, None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if current is not None:
            if line.strip() == "```":
                if lang in LANGS:
                    blocks.append(Block(start, [h for _, h in headings], "\n".join(current), lang, document))
                current = None
            else:
                current.append(line)
            continue
        heading = re.match(r"^(#{1,6})\s+(.*?)\s*$", line)
        if heading:
            level = len(heading.group(1))
            headings = [(lv, h) for lv, h in headings if lv < level] + [(level, heading.group(2))]
        elif line.strip().startswith("```"):
            current, start, lang = [], number, line.strip()[3:]
    if current is not None:
        raise CheckFailed(f"{document}:{start}: a ```{lang} block is never closed")
    return blocks


def selected(blocks, backend, api_blocks):
    out = []
    for b in blocks:
        if b.lang not in ("sh", "nginx") or not any(h in CHECKED for h in b.headings):
            continue
        if b.only_on("SQLite") and backend != "sqlite":
            continue
        if b.only_on("PostgreSQL") and backend != "postgres":
            continue
        out.append(b)
    missing = [s for s in CHECKED if not any(s in b.headings and b.lang == "sh" for b in blocks)]
    if missing:
        raise CheckFailed("README.md has no ```sh block under " + ", ".join(repr(s) for s in missing))
    ours = [b for b in api_blocks if b.lang == "sh" and any(h in API_CHECKED for h in b.headings)]
    missing = [s for s in API_CHECKED if not any(s in b.headings for b in ours)]
    if missing:
        raise CheckFailed("docs/api.md has no ```sh block under " + ", ".join(repr(s) for s in missing))
    first_steps = max(i for i, b in enumerate(out) if "First steps" in b.headings)
    out[first_steps + 1:first_steps + 1] = ours
    # A repeated section's blocks once more, right after its last one; the
    # second round starts a second later, as names made of the time (a
    # restored database's) are to the second.
    for section in REPEATED:
        own = [i for i, b in enumerate(out) if section in b.headings]
        again = [copy.copy(out[i]) for i in own]
        again[0].pause_before = 1.1
        out[own[-1] + 1:own[-1] + 1] = again
    return out


WHITESPACE = " \t\n\r"
NEWLINE = "\n\r"
SHELL_NEED_ESCAPE = "\"\\`$"


class EnvRefused(Exception):
    """A file that systemd refuses as a whole: a name or a value that is not UTF-8."""


def systemd_utf8(data):
    """Whether systemd 252 takes the bytes as UTF-8 (utf8_is_valid of its
    src/basic/utf8.c): strict UTF-8 (no surrogates, nothing overlong or
    above U+10FFFF), and none of U+FDD0..U+FDEF, U+xFFFE and U+xFFFF."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return not any(0xFDD0 <= ord(c) <= 0xFDEF or ord(c) & 0xFFFE == 0xFFFE for c in text)


def env_file_read(text):
    """(the (NAME, value) pairs, in order; whether systemd 254 and later read
    the file otherwise) of a file as systemd 252 (Debian 12) reads it for
    EnvironmentFile=. The two differ only after a comment line that ends in
    a backslash: 252 keeps the character after it in the comment, a line end
    too (so the comment goes on over the next line; with "\\r\\n" it keeps the
    "\\r" and the "\\n" ends it), and 254 ends the comment at a line end. The
    operating scripts refuse a file that the two read otherwise. Bytes that
    are not UTF-8 (text as bytes, or a str holding surrogateescape's
    stand-ins) raise EnvRefused where a name or a value holds them, as
    systemd then refuses the file.

    The state machine of systemd's env-file reader (systemd.exec(5),
    src/basic/env-file.c): a comment is a line that starts with # or ;, an
    unquoted value runs to the end of the line (a # in it is part of the
    value; a carriage return ends a line too), quotes open only at the
    value's first character, a value still open at the end of the file (a
    quote never closed) is taken as it stands, and a name that is not a valid
    variable name ("export NAME", a dot) is dropped when the service starts."""
    entries, carried = env_file_entries(text, since_254=False)
    if not carried:
        return entries, False
    try:
        later = env_file_entries(text, since_254=True)[0]
    except EnvRefused:
        return entries, True
    return entries, dict(later) != dict(entries)


def env_file_entries(text, since_254):
    """(the (NAME, value) pairs, whether a comment's backslash came before a
    line end) as systemd 252 reads the file, or with since_254 as 254 and
    later do (env_file_read)."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    entries, key, value, state = [], "", "", "pre_key"
    value_ws = None  # where trailing white space of an unquoted value begins
    carried = False

    def push():
        nonlocal key, value
        name = key.rstrip(WHITESPACE)
        v = value if value_ws is None or state != "value" else value[:value_ws]
        for part in (name, v):
            if not systemd_utf8(part.encode("utf-8", "surrogateescape")):
                raise EnvRefused(f"{name!r}: not UTF-8")
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            entries.append((name, v))
        key, value = "", ""

    for c in text:
        if state == "pre_key":
            if c in "#;":
                state = "comment"
            elif c not in WHITESPACE:
                state, key = "key", c
        elif state == "key":
            if c in NEWLINE:
                state, key = "pre_key", ""
            elif c == "=":
                state, value_ws = "pre_value", None
            else:
                key += c
        elif state == "pre_value":
            if c in NEWLINE:
                push()
                state = "pre_key"
            elif c == "'":
                state = "single"
            elif c == '"':
                state = "double"
            elif c == "\\":
                state = "value_escape"
            elif c not in WHITESPACE:
                state, value = "value", value + c
        elif state == "value":
            if c in NEWLINE:
                push()
                state = "pre_key"
            elif c == "\\":
                state, value_ws = "value_escape", None
            else:
                if c not in WHITESPACE:
                    value_ws = None
                elif value_ws is None:
                    value_ws = len(value)
                value += c
        elif state == "value_escape":
            state = "value"
            if c not in NEWLINE:
                value += c
        elif state == "single":
            if c == "'":
                state, value_ws = "pre_value", None
            else:
                value += c
        elif state == "double":
            if c == '"':
                state, value_ws = "pre_value", None
            elif c == "\\":
                state = "double_escape"
            else:
                value += c
        elif state == "double_escape":
            state = "double"
            if c in SHELL_NEED_ESCAPE:
                value += c
            elif c != "\n":
                value += "\\" + c
        elif state == "comment":
            if c == "\\":
                state = "comment_escape"
            elif c in NEWLINE:
                state = "pre_key"
        elif state == "comment_escape":
            state = "comment"
            if c in NEWLINE:
                carried = True
                if since_254:
                    state = "pre_key"
    if state in ("pre_value", "value", "value_escape", "single", "double", "double_escape"):
        push()
    return entries, carried


def systemd_env_entries(text):
    """(NAME, value) pairs as systemd's EnvironmentFile= reads them, in order
    (env_file_read)."""
    return env_file_read(text)[0]


def read_env_file(path):
    """The variables a service gets from an EnvironmentFile=: the last line of a name wins."""
    return dict(systemd_env_entries(path.read_text(encoding="utf-8")))


def dotenv_entries(reader, text):
    """(NAME, value) pairs as the server's .env reader takes them, in order."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".env") as f:
        f.write(text)
        f.flush()
        out = subprocess.run([str(reader), f.name], check=True, capture_output=True).stdout.decode()
    fields = out.split("\0")[:-1]
    return list(zip(fields[0::2], fields[1::2]))


# What the operating scripts' reader (settings_load of deploy/velmora-common.sh)
# makes of a file: NAME NUL value NUL, for each variable.
SCRIPTS_READER = r'''
set -euo pipefail
. "$1"
settings_load "$2"
for k in "${!settings[@]}"; do printf '%s\0%s\0' "$k" "${settings[$k]}"; done
'''


def scripts_env_entries(common, text):
    """{NAME: value} as the operating scripts read an environment file."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".env") as f:
        f.write(text)
        f.flush()
        out = subprocess.run(["bash", "-c", SCRIPTS_READER, "reader", str(common), f.name], check=True,
                             capture_output=True).stdout.decode()
    fields = out.split("\0")[:-1]
    return dict(zip(fields[0::2], fields[1::2]))


def check_env_text(reader, common, text, where):
    """Fails unless systemd, the server's .env reader and the operating
    scripts see the same variables, each set once."""
    by_systemd, by_server = systemd_env_entries(text), dotenv_entries(reader, text)
    names = [n for n, _ in by_systemd]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise CheckFailed(f"{where}: {', '.join(twice)} set more than once (systemd takes the last line, "
                          "the server's .env reader the first)")
    readings = {"the server's .env reader": dict(by_server), "the scripts": scripts_env_entries(common, text)}
    for who, got in readings.items():
        if dict(by_systemd) != got:
            diff = [f"  {n}: systemd {dict(by_systemd).get(n)!r}, {who} {got.get(n)!r}"
                    for n in sorted(set(dict(by_systemd)) | set(got)) if dict(by_systemd).get(n) != got.get(n)]
            raise CheckFailed(f"{where}: systemd and {who} read it differently:\n" + "\n".join(diff))


def read_unit(path):
    """A unit file's settings: (section, name) -> list of values, in order."""
    out = {}
    for section, name, value in unit_lines(path):
        out.setdefault((section, name), []).append(value)
    return out


def moved(path, places, work):
    for readme_path, inside in MOVED.items():
        path = path.replace(readme_path, places[inside] if inside in places else f"{work}/{inside}")
    return path


class Server:
    """The built binary, started as one unit (or the clone's server) starts it."""

    def __init__(self, name, binary, cwd, env_files, journal, ports):
        self.name, self.binary, self.cwd, self.env_files = name, binary, cwd, env_files
        self.journal, self.ports = journal, ports
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def port(self, env):
        """The check's port for the port of the README's BIND_ADDR (or the
        check's own, which the lines naming a README port were given)."""
        bind = env.get("BIND_ADDR", "0.0.0.0:8080")
        found = re.fullmatch(r".*:(\d+)", bind)
        port = int(found.group(1)) if found else None
        if port in self.ports:
            return port
        if port not in PORTS:
            raise CheckFailed(f"{self.name}: BIND_ADDR={bind} is none of the README's ports {sorted(PORTS)}")
        return self.ports[PORTS[port]]

    def start(self, assignments=None):
        self.launch(assignments)
        self.ready()

    def launch(self, assignments=None):
        """Starts the binary; ready() waits until it listens."""
        if self.proc:
            self.stop()
        env = {k: v for k, v in os.environ.items() if k not in OWNED}
        env.update({"NO_COLOR": "1", "VELMORA_LOG": "info"})
        for path, optional in self.env_files:
            if not path.exists():
                if optional:
                    continue
                raise CheckFailed(f"{self.name}: its environment file {path} is missing (systemd would not start it)")
            env.update(read_env_file(path))
        env.update(assignments or {})
        port = self.bound_port = self.port(env)
        env["BIND_ADDR"] = f"127.0.0.1:{port}"
        self.offset = self.journal.stat().st_size if self.journal.exists() else 0
        with open(self.journal, "ab") as out:
            self.proc = subprocess.Popen([str(self.binary)], cwd=self.cwd, env=env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def ready(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.journal, "rb") as f:
                f.seek(self.offset)
                if re.search(rb" listening addr=127\.0\.0\.1:\d+\n", f.read()):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        text = self.log_tail()
        self.stop()
        raise CheckFailed(f"{self.name} did not start:\n" + text)

    def interrupt(self):
        """Begins the stop (SIGINT, as systemd's SIGTERM); stop() waits for it."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def stop(self):
        if not self.proc:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log_tail(self):
        return self.journal.read_text(errors="replace")[-3000:] if self.journal.exists() else ""


class Services:
    """The servers of the machine: the clone's of First steps, velmora.service
    and the instances of velmora@.service, started and stopped as systemd
    starts and stops the units."""

    def __init__(self, source, binary, work, terminal, places, ports):
        self.source, self.binary, self.work, self.places, self.ports = source, binary, work, places, ports
        self.clone = Server("the server of First steps", binary, terminal, [], work / "run-sh.log", ports)
        self.servers = {"velmora": Server("velmora", binary, Path(places["data"]),
                                          [(Path(places["env_file"]), False)], self.journal("velmora"), ports)}
        self.enabled = set()
        template = source / "deploy" / "velmora@.service"
        self.template = read_unit(template) if template.exists() else {}

    def journal(self, unit):
        return self.work / ("journal.log" if unit == "velmora" else f"journal-{unit}.log")

    def all(self):
        return [self.clone, *self.servers.values()]

    def unit(self, name):
        if name not in self.servers:
            if not self.template:
                raise CheckFailed(f"{name}: deploy/velmora@.service is missing")
            instance = name.split("@", 1)[1]
            files = []
            for value in self.template.get(("[Service]", "EnvironmentFile"), []):
                optional = value.startswith("-")
                path = moved(value.lstrip("-").replace("%i", instance), self.places, self.work)
                files.append((Path(path), optional))
            workdir = self.template.get(("[Service]", "WorkingDirectory"), ["/"])[0]
            self.servers[name] = Server(name, self.binary, Path(moved(workdir, self.places, self.work)), files,
                                        self.journal(name), self.ports)
        return self.servers[name]

    def instances(self):
        return [s for name, s in self.servers.items() if name != "velmora"]

    def part_of_velmora(self):
        return "velmora.service" in " ".join(self.template.get(("[Unit]", "PartOf"), [])).split()

    def wanted_by_velmora(self):
        return "velmora.service" in " ".join(self.template.get(("[Install]", "WantedBy"), [])).split()

    def start(self, server, assignments=None):
        # The server of First steps holds the service's port until Ctrl-C,
        # which the README asks for before the service starts.
        if server is not self.clone and self.clone.running():
            self.clone.stop()
        server.start(assignments)

    def run_sh(self, assignments):
        for s in self.all():
            if s.running():
                s.stop()
        self.clone.start(assignments)

    def systemctl(self, verb, name, every_instance=False):
        """As `systemctl VERB NAME`; with every_instance, the instances of
        velmora@ that run are named too (`systemctl stop velmora 'velmora@*'`)."""
        if every_instance and verb == "stop":
            for s in self.instances():
                s.interrupt()
            for s in self.instances():
                s.stop()
        if name != "velmora":
            server = self.unit(name)
            if verb == "enable --now":
                self.enabled.add(name)
            if verb in ("stop", "restart"):
                server.stop()
            if verb != "stop" and not server.running():
                self.start(server)
            return
        main = self.servers["velmora"]
        bound = [s for s in self.instances() if s.running()] if self.part_of_velmora() else []
        # The units of one job stop and start side by side, as systemd's do.
        if verb in ("stop", "restart"):
            for s in [main, *bound]:
                s.interrupt()
            for s in [main, *bound]:
                s.stop()
        if verb in ("start", "restart", "enable --now"):
            if self.clone.running():
                self.clone.stop()
            wanted = [self.servers[n] for n in sorted(self.enabled)] if self.wanted_by_velmora() else []
            # a unit that runs already is left as it is, as systemd leaves it
            starting = [s for s in [main, *bound, *(w for w in wanted if w not in bound)] if not s.running()]
            for s in starting:
                s.launch()
            failed = None
            for s in starting:
                try:
                    s.ready()
                except CheckFailed as e:
                    failed = failed or e
            if failed:
                raise failed

    def stop_all(self):
        for s in self.all():
            s.stop()


class Shell:
    """One bash, fed segment by segment; reports each segment's output.
    With `trace`, the bash and everything it runs are traced into that file:
    every execve with its arguments."""

    def __init__(self, cwd, env, trace=None):
        command = ["bash", "--norc", "--noprofile"]
        if trace:
            command = ["strace", "-f", *STRACE_OPTIONS, "-qq", "-e", "trace=execve", "-e", "signal=none", "-s",
                       str(1 << 20), "-o", str(trace)] + command
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.run("set -euo pipefail\ntrap 'echo \"@@failed: $BASH_COMMAND (status $?)\"' ERR")

    def run(self, script):
        """Runs the text; the output, or CheckFailed when bash stops on an error."""
        token = secrets.token_hex(8)
        self.proc.stdin.write((script + f"\nprintf '\\n@@done {token}@@\\n'\n").encode())
        self.proc.stdin.flush()
        out, end = b"", f"@@done {token}@@\n".encode()
        deadline = time.monotonic() + SEGMENT_SECONDS
        fd = self.proc.stdout.fileno()
        while not out.endswith(end):
            left = deadline - time.monotonic()
            if left <= 0:
                self.close()
                raise CheckFailed(f"no end after {SEGMENT_SECONDS} s; output:\n{out.decode(errors='replace')}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise CheckFailed("a command failed; output:\n" + out.decode(errors="replace"))
                out += chunk
        return out[: -len(end)].decode(errors="replace")

    def close(self):
        # The end of its input ends the bash, and strace with it.
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class SystemctlStandIn:
    """The `systemctl` of the scripts that the README writes (a restore stops
    and starts the service): a program on the bash's PATH that hands its
    arguments to this object over a socket, which starts and stops the
    servers as the blocks' own `systemctl` lines do. Every call is kept, so
    that a fault can be checked to have stopped nothing."""

    PROGRAM = """#!/usr/bin/env python3
import os, socket, sys
with socket.socket(socket.AF_UNIX) as s:
    s.connect(os.environ["VELMORA_CHECK_SYSTEMCTL"])
    s.sendall(" ".join(sys.argv[1:]).encode())
    s.shutdown(socket.SHUT_WR)
    reply = b"".join(iter(lambda: s.recv(65536), b"")).decode()
status, _, said = reply.partition("\\n")
sys.stderr.write(said)
sys.exit(int(status))
"""
    REQUEST = re.compile(rf"(start|stop|restart) ({UNIT})(?:\.service)?( velmora@\*)?|daemon-reload")

    def __init__(self, folder, services):
        self.services, self.calls = services, []
        self.socket_path = folder / "systemctl.sock"
        program = folder / "bin" / "systemctl"
        program.parent.mkdir()
        program.write_text(self.PROGRAM, encoding="utf-8")
        program.chmod(0o755)
        self.bin = program.parent
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(str(self.socket_path))
        self.sock.listen()
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(None)
                request = b"".join(iter(lambda: conn.recv(65536), b"")).decode().strip()
                found = self.REQUEST.fullmatch(request)
                if not found:
                    reply = (f"1\nthe check's systemctl does start, stop and restart of velmora units and "
                             f"daemon-reload, not {request!r}\n")
                elif request == "daemon-reload":
                    self.calls.append(request)
                    reply = "0\n"
                else:
                    self.calls.append(request)
                    try:
                        self.services.systemctl(found.group(1), found.group(2), every_instance=bool(found.group(3)))
                        reply = "0\n"
                    except CheckFailed as e:
                        reply = f"1\nsystemctl {request}: {e}\n"
                    except Exception as e:  # reported to the script, which fails the block
                        reply = f"1\nsystemctl {request}: {e!r}\n"
                conn.sendall(reply.encode())

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


def expectation_regex(lines):
    pattern = ".*?".join(re.escape(part) for part in "\n".join(lines).split("…"))
    return re.compile(pattern, re.DOTALL)


def substitute(block, values, places, work, services):
    lines = []
    for line in block.text.splitlines():
        m = ASSIGNMENT.match(line)
        if m and m.group(1) in SUBSTITUTED:
            if m.group(2) != SUBSTITUTED[m.group(1)]:
                raise CheckFailed(f"{block.where()}: {m.group(1)}= is {m.group(2)!r}, the check expects "
                                  f"{SUBSTITUTED[m.group(1)]!r} (change both together)")
            line = f"{m.group(1)}={values[m.group(1)]()}"
        if line.strip() in STAND_INS:
            line = STAND_INS[line.strip()]
        line = README_PORT.sub(lambda m: str(services.ports[PORTS[int(m.group(1))]]), line)
        journalctl = JOURNALCTL.match(line)
        if journalctl:
            journal = services.journal(journalctl.group(2))
            line = f"{journalctl.group(1)}tail -n {journalctl.group(3)} {shlex.quote(str(journal))}"
        line = moved(line, places, work)
        outside = re.sub(re.escape(str(work)) + r"[^\s'\"]*", "", line)
        for path in FORBIDDEN_PATHS:
            if path in outside:
                raise CheckFailed(f"{block.where()}: {line.strip()!r} names {path}; use a path of MOVED or a variable of "
                                  "SUBSTITUTED instead")
        lines.append(line)
    return lines


def lay_over(env_text, block_text, replace):
    """The environment file with a block's lines set: each replaces the line
    of its name (a commented-out `#NAME=` too), or is added at the end."""
    lines = env_text.splitlines()
    for line in block_text.splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)=", line)
        if not m:
            continue
        line = replace.get(m.group(1), line)
        same = [i for i, old in enumerate(lines) if re.match(rf"^#?{m.group(1)}=", old)]
        if same:
            lines[same[0]] = line
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_nginx():
    found = shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)),
                                          None)
    if not found:
        raise CheckFailed("nginx is not installed (scripts/install-deps.sh installs it)")
    return found


def http(method, url, body=None, token=None):
    """(status, decoded JSON answer or None) of one request on a connection of its own."""
    request = urllib.request.Request(url, method=method, data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"} if body is not None else {})
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, None


def check_upstream(block, services, work, source):
    """An `upstream velmora` block of the README run in front of the servers
    running now: a session signed in through nginx must be known to the
    server every later request of that client reaches."""
    def port(m):
        readme_port = int(m.group(1))
        if readme_port not in PORTS:
            raise CheckFailed(f"{block.where()}: 127.0.0.1:{readme_port} is none of the README's ports {sorted(PORTS)}")
        return f"127.0.0.1:{services.ports[PORTS[readme_port]]}"

    if not re.match(r"^\s*upstream velmora \{", block.text):
        raise CheckFailed(f"{block.where()}: an nginx block here must be an `upstream velmora` block")
    upstream = re.sub(r"127\.0\.0\.1:(\d+)", port, block.text)
    folder = work / "nginx"
    folder.mkdir(exist_ok=True)
    listen = free_port()
    temp = "".join(f"    {kind}_temp_path {folder / kind};\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                           "scgi"))
    # As root the workers would switch to nobody, who may not enter the
    # check's folder: they stay root instead.
    conf = (f"daemon off;\nworker_processes 1;\npid {folder / 'nginx.pid'};\n"
            + ("user root;\n" if os.geteuid() == 0 else "")
            + "events { worker_connections 64; }\nhttp {\n    access_log off;\n" + temp + upstream + "\n"
            + f"    server {{\n        listen 127.0.0.1:{listen};\n"
            + f"        include {(source / 'deploy' / 'velmora-locations.conf').resolve()};\n    }}\n}}\n")
    (folder / "nginx.conf").write_text(conf, encoding="utf-8")
    error_log = folder / "error.log"
    with open(folder / "nginx.out", "wb") as out:
        proc = subprocess.Popen([find_nginx(), "-p", f"{folder}/", "-c", str(folder / "nginx.conf"), "-e",
                                 str(error_log)], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", listen), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    said = (folder / "nginx.out").read_text(errors="replace")
                    said += error_log.read_text(errors="replace") if error_log.exists() else ""
                    raise CheckFailed(f"{block.where()}: nginx did not start with the block:\n{said}")
                time.sleep(0.05)
        proxy = f"http://127.0.0.1:{listen}"
        status, answer = http("POST", proxy + "/api/auth/login", README_ADMIN)
        if status != 200:
            raise CheckFailed(f"{block.where()}: a sign-in through nginx answered {status}")
        token = answer["token"]
        for i in range(20):
            status, _ = http("GET", proxy + "/api/auth/me", token=token)
            if status != 200:
                raise CheckFailed(f"{block.where()}: request {i + 1} after a sign-in through nginx answered {status}: "
                                  "it reached a server that does not know the session (no sticky sessions)")
        http("POST", proxy + "/api/auth/logout", token=token)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def without_password(url):
    """(the URL without the password of its user information, that password or None)."""
    found = re.match(r"^(postgres(?:ql)?://)([^:@/]*):([^@/]*)@(.*)$", url or "")
    if not found:
        return url, None
    return f"{found.group(1)}{found.group(2)}@{found.group(4)}", urllib.parse.unquote(found.group(3))


def shipped_env_file(source, data, ports, backend, database_url):
    """deploy/velmora.env as the clone of the check has it: its paths moved
    into the check's folder and its port the check's; on PostgreSQL with the
    README's lines for it laid over, their DATABASE_URL the check's. The
    README's install fills in the secret."""
    text = (source / "deploy" / "velmora.env").read_text(encoding="utf-8").replace("/var/lib/velmora", str(data))
    text = README_PORT.sub(lambda m: str(ports[PORTS[int(m.group(1))]]), text)
    if backend == "postgres":
        blocks = [b for b in read_blocks(source / "README.md") if b.lang == "env" and ENV_FOR_POSTGRES in b.headings]
        if not blocks:
            raise CheckFailed(f"README.md has no ```env block under {ENV_FOR_POSTGRES!r}")
        url, password = without_password(database_url)
        # options that a shell reading the file would cut off at the "&"
        replace = {"DATABASE_URL": f"DATABASE_URL={url}?connect_timeout=10&application_name=velmora"}
        if password is not None:
            replace["PGPASSWORD"] = f"PGPASSWORD='{password}'"
        for b in blocks:
            text = lay_over(text, b.text, replace)
    # Values that a shell would run, split or cut, which the scripts must read
    # as systemd does (the server does not read these names).
    text += ("# values a shell reading the file would run or split\n"
             "VELMORA_CHECK_NOTE='Mein Passwort 2024 & $HOME # \"quoted\" `touch ran-from-a-value`'\n"
             "VELMORA_CHECK_SPACES=Mein Passwort 2024\n")
    return text


def snapshot(root):
    """Every file and folder below root: its kind and, for a file, its bytes' digest and mode."""
    out = {}
    if not root.exists():
        return out
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        if path.is_symlink():
            out[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            out[rel] = ("folder",)
        else:
            out[rel] = ("file", hashlib.sha256(path.read_bytes()).hexdigest(), oct(path.stat().st_mode & 0o777))
    return out


def differences(before, after):
    names = sorted(set(before) | set(after))
    changed = [n for n in names if before.get(n) != after.get(n)]
    return ", ".join(("+" if n not in before else "-" if n not in after else "~") + n for n in changed[:10])


def journal_command(readme):
    """(the syslog identifiers, the pattern) of the README's journal grep."""
    found = re.search(r"journalctl -b ((?:-t \S+ )+)\| grep -E '([^']+)'", readme)
    if not found:
        raise CheckFailed("README.md has no `journalctl -b -t ... | grep -E '...'` line")
    return found.group(1).split()[1::2], found.group(2)


def cron_loggers(readme):
    """{script: (priority, identifier)} of the README's cron lines that hand what a script prints to logger."""
    out = {}
    for line in re.findall(r"echo '([^']*)' > /etc/cron\.d/", readme):
        found = re.search(r"(/\S+/(\S+)) 2>&1 \| logger -p (\S+) -t (\S+)$", line)
        if found:
            out[found.group(2)] = (found.group(3), found.group(4))
    return out


def check_journal(readme, script, printed):
    """What `script` printed, as the journal holds it from its cron line,
    must be found by the README's journal grep at the level of an error."""
    loggers = cron_loggers(readme)
    if script not in loggers:
        raise CheckFailed(f"README.md has no cron line handing what {script} prints to `logger -p ... -t ...`")
    priority, ident = loggers[script]
    if not re.fullmatch(r"[a-z]+\.(err|crit|alert|emerg)", priority):
        raise CheckFailed(f"{script}'s cron line logs at {priority}, below an error")
    idents, pattern = journal_command(readme)
    for line in printed:
        shown = f"Dec 17 02:30:01 hub {ident}[4242]: {line}"
        if ident not in idents or not re.search(pattern, shown):
            raise CheckFailed(f"the README's journal grep (-t {' -t '.join(idents)}, '{pattern}') misses {shown!r}")


def check_links(source):
    """Every link of README.md to a heading of its own names one."""
    text = source.joinpath("README.md").read_text(encoding="utf-8")
    anchors = set()
    fenced = False
    for line in text.splitlines():
        if line.strip().startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*$", line)
        if heading:
            anchors.add(re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-"))
    links = re.findall(r"\]\(#([^)]+)\)", text)
    missing = sorted({a for a in links if a not in anchors})
    if missing:
        raise CheckFailed("README.md links to headings it does not have: " + ", ".join(missing))
    return len(links)


class Pass:
    """One pass of the README on one database: its folders, servers and shell."""

    def __init__(self, backend, source, binary, build, reader, database_url):
        self.backend, self.source, self.reader, self.database_url = backend, source, reader, database_url
        self.work = Path(tempfile.mkdtemp(prefix=f"velmora-readme-{backend}-"))
        self.data, self.terminal = self.work / "data", self.work / "terminal"
        self.config, self.backup = self.work / "config", self.work / "backup"
        # The machine's root for what `cmake --install build` puts there: the
        # scripts run from there, as installed.
        self.root = self.work / "root"
        self.sbin = self.root / "usr/local/sbin"
        self.common = self.root / "usr/local/lib/velmora/velmora-common.sh"
        # The clone: the shell's folder, with the content and the environment
        # file that the install copies from it.
        self.terminal.mkdir()
        shutil.copytree(source / "content", self.terminal / "content")
        (self.work / "cron.d").mkdir()  # a Debian machine has /etc/cron.d
        self.ports = []
        while len(self.ports) < len(PORTS):
            if (port := free_port()) not in self.ports:
                self.ports.append(port)
        (self.terminal / "deploy").mkdir()
        (self.terminal / "deploy" / "velmora.env").write_text(
            shipped_env_file(source, self.data, self.ports, backend, database_url), encoding="utf-8")
        self.env_file = self.config / "velmora.env"
        self.places = {"data": str(self.data), "backup": str(self.backup), "env_file": str(self.env_file)}
        self.services = Services(source, binary, self.work, self.terminal, self.places, self.ports)
        self.systemctl = SystemctlStandIn(self.work, self.services)
        cmake = self.systemctl.bin / "cmake"
        cmake.write_text(CMAKE, encoding="utf-8")
        cmake.chmod(0o755)
        self.script_env = {k: v for k, v in os.environ.items() if k not in OWNED and not k.startswith("PG")}
        self.script_env.update({
            "PATH": f"{self.systemctl.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "VELMORA_CHECK_SYSTEMCTL": str(self.systemctl.socket_path),
            "VELMORA_CHECK_ROOT": str(self.root), "VELMORA_CHECK_CMAKE": shutil.which("cmake") or "cmake",
            "VELMORA_CHECK_BUILD": str(build),
            # the machine's folders, as the scripts take them moved
            "VELMORA_CONFIG_DIR": str(self.config), "VELMORA_DATA_DIR": str(self.data),
            "VELMORA_BACKUP_DIR": str(self.backup), "VELMORA_CHECK_DIR": str(self.work / "check"),
        })
        if backend == "postgres":
            # A database file of the service on SQLite, left from before the
            # move: the backup of a service on PostgreSQL must dump that.
            self.data.mkdir()
            stale = self.data / "velmora.db"
            with contextlib.closing(sqlite3.connect(stale)) as db:
                db.executescript("CREATE TABLE schema_migrations (version INTEGER); INSERT INTO schema_migrations "
                                 "VALUES (1); CREATE TABLE users (username TEXT); INSERT INTO users VALUES ('alt');")
                db.commit()
        # None where strace cannot trace (see main()).
        self.trace = self.work / "execve.trace" if STRACE_OPTIONS is not None else None
        self.traced = 0  # how much of the trace has been searched
        self.shell = Shell(self.terminal, self.script_env, trace=self.trace)
        self.db_name = database_url.rsplit("/", 1)[1] if database_url else "unused"
        self.backup_lines = []  # what the failed backups printed
        self.agreed = 0  # the accounts made to see that servers and settings agree
        self.silent = None  # a server that takes connections and answers nothing (silent_server)

    def close(self):
        self.shell.close()
        self.services.stop_all()
        self.systemctl.close()
        if self.silent:
            self.silent.close()

    def silent_server(self):
        """The port of a server that takes every connection and never
        answers (a frozen database, a network path that drops packets)."""
        if self.silent is None:
            self.silent = SilentServer()
        return self.silent.port

    def logs(self):
        return "\n".join(f"-- log of {s.name}:\n{s.log_tail()}" for s in self.services.all() if s.journal.exists())

    # ---- secrets on command lines

    def secrets(self):
        text = "\n".join(p.read_text(encoding="utf-8") for p in (self.source / "README.md", self.source / "docs" /
                                                                  "api.md"))
        out = []
        for kind, pattern in SECRETS:
            values = set(pattern.findall(text))
            if not values:
                raise CheckFailed(f"found {kind} nowhere in README.md and docs/api.md (/{pattern.pattern}/) to look "
                                  "for on command lines")
            out += [(kind, v) for v in values]
        for path in sorted(self.config.glob("*.env")):
            for name, value in read_env_file(path).items():
                if name in ("PROGRESS_HMAC_SECRET", "PGPASSWORD") and len(value) >= 6:
                    out.append((f"{name} of {path.name}", value))
        if (password := without_password(self.database_url)[1]):
            out.append(("the password of TEST_DATABASE_URL", password))
        # the sessions of the check, which it keeps in files for curl to read
        for path in sorted((self.work / "check").glob("token.*")):
            if (token := path.read_text(encoding="utf-8", errors="replace").rpartition(" ")[2].strip()):
                out.append((f"the session of {path.name}", token))
        return out

    def search_trace(self, where):
        """Fails when an argument of a program run since the last search holds a secret."""
        if self.trace is None:
            return
        with open(self.trace, "rb") as f:
            f.seek(self.traced)
            new = f.read()
        new = new[: new.rfind(b"\n") + 1]
        self.traced += len(new)
        secrets = self.secrets()
        for line in new.decode(errors="replace").splitlines():
            if " execve(" not in line:
                continue
            # any session token, whichever command signed in for it
            if (bearer := BEARER.search(line)):
                raise CheckFailed(f"{where}: a session token ({bearer.group(0)!r}) is an argument of a program, "
                                  f"which every user of the machine can read:\n  {line[:400]}")
            for kind, value in secrets:
                if value in line:
                    shown = line if len(line) <= 400 else line[:400] + " [...]"
                    raise CheckFailed(f"{where}: {kind} ({value!r}) is an argument of a program, which every user "
                                      f"of the machine can read:\n  {shown}")

    # ---- the scripts as they fail

    def run_script(self, args, trace=None):
        """(exit status, what it printed, the systemctl calls it made) of a
        script as installed; with `trace` (a file), under strace, every
        program it runs and its arguments written there."""
        calls = len(self.systemctl.calls)
        command = [str(a) for a in args]
        if trace is not None and STRACE_OPTIONS is not None:
            command = ["strace", "-f", *STRACE_OPTIONS, "-qq", "-e", "trace=execve", "-e", "signal=none", "-s",
                       str(1 << 16), "-o", str(trace)] + command
        proc = subprocess.Popen(command, env=self.script_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            # the script and whatever it waits for (a database tool, say)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise CheckFailed(f"{args[0]} {' '.join(map(str, args[1:]))} did not end within 300 s")
        return proc.returncode, out.decode(errors="replace"), self.systemctl.calls[calls:]

    @staticmethod
    def refused(what, script, status, printed):
        lines = printed.strip().splitlines()
        if status == 0 or len(lines) != 1 or not lines[0].startswith(f"{script}: "):
            raise CheckFailed(f"{what}: {script} should print one line \"{script}: ...\" and fail; it printed "
                              f"(exit status {status}):\n{printed}")
        return lines[0]

    def copy_name(self):
        return "velmora.dump" if self.backend == "postgres" else "velmora.db"

    def copy_kind(self, folder):
        """sqlite or postgres: the kind of database copy a backup folder holds (by its MANIFEST)."""
        manifest = folder / "MANIFEST"
        if manifest.is_file():
            first = manifest.read_text(errors="replace").split("\n", 1)[0]
            return first.removeprefix("velmora-backup ")
        if (folder / "content").is_dir():
            for kind in ("sqlite", "postgres"):
                if (folder / ("velmora.dump" if kind == "postgres" else "velmora.db")).is_file():
                    return kind
        return None

    def whole_copies(self):
        """The backups' folders of this pass's kind with a MANIFEST, oldest first."""
        return sorted(d for d in self.backup.glob("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_*")
                      if (d / "MANIFEST").is_file() and self.copy_kind(d) == self.backend)

    def content_dir(self):
        return Path(read_env_file(self.env_file)["CONTENT_DIR"])

    @staticmethod
    def tree_digest(root):
        """Every entry below root by name, with a file's bytes' digest."""
        return {k: v[:2] for k, v in snapshot(root).items()}

    def with_setting(self, name, value, action):
        """`action()` with the environment file's line NAME=value (added or in
        place of the one there), the file as it was afterwards."""
        before = self.env_file.read_bytes()
        text, count = re.subn(rf"(?m)^{name}=.*$", lambda _: f"{name}={value}", before.decode())
        self.env_file.write_text(text if count else text + f"{name}={value}\n", encoding="utf-8")
        try:
            return action()
        finally:
            self.env_file.write_bytes(before)

    def with_database_url(self, url, action):
        return self.with_setting("DATABASE_URL", url, action)

    def with_lines(self, lines, action):
        """`action()` with the environment file's lines NAME=value of `lines`
        (in place of those there, or added); afterwards those lines as they
        were, and every other line as the action left it (a restore on
        PostgreSQL writes DATABASE_URL anew)."""
        def put(values):
            text = self.env_file.read_text(encoding="utf-8")
            for name, value in values.items():
                if value is None:
                    text = re.sub(rf"(?m)^{name}=.*\n?", "", text)
                elif re.search(rf"(?m)^{name}=", text):
                    text = re.sub(rf"(?m)^{name}=.*$", lambda _: f"{name}={value}", text)
                else:
                    text += f"{name}={value}\n"
            self.env_file.write_text(text, encoding="utf-8")

        text = self.env_file.read_text(encoding="utf-8")
        before = {name: (re.findall(rf"(?m)^{name}=(.*)$", text) or [None])[-1] for name in lines}
        put(lines)
        try:
            return action()
        finally:
            put(before)

    def other_server_file(self):
        """velmora-2.env, the second server's own settings, which the README made."""
        path = self.config / "velmora-2.env"
        if not path.exists():
            raise CheckFailed(f"the README's steps made no {path.name} for a second server")
        return path

    def with_other_server_line(self, line, action):
        """`action(N)` with `line` added to velmora-2.env as its line N; the file as it was afterwards."""
        path = self.other_server_file()
        kept = path.read_bytes()
        text = kept.decode("utf-8")
        path.write_text(text + ("" if text.endswith("\n") or not text else "\n") + line + "\n", encoding="utf-8")
        try:
            return action(path.read_text(encoding="utf-8").count("\n"))
        finally:
            path.write_bytes(kept)

    def backup_faults(self):
        script = self.sbin / "velmora-backup"
        days = self.whole_copies()
        if not days:
            raise CheckFailed("the README's backup left no whole copy to keep")
        newest = days[-1]
        if self.backend == "postgres" and (newest / "velmora.db").exists():
            raise CheckFailed(f"the backup of a service on PostgreSQL copied the SQLite file beside it into {newest}")
        size = (newest / self.copy_name()).stat().st_size
        before = snapshot(self.backup)
        # The copy's writer may write half of it: a disk that fills up part-way.
        limit_kb = max(1, size // 2048)
        status, printed, _ = self.run_script(["bash", "-c", 'ulimit -f "$1"; trap "" XFSZ; exec "$2"', "limit",
                                              limit_kb, script])
        what = f"a backup that may write {limit_kb} kB of its {size}-byte copy"
        self.backup_lines.append(self.refused(what, "velmora-backup", status, printed))
        # What it began goes with the next run; nothing that a restore takes is new.
        self.backups_unchanged(what, before)
        # The database does not answer; settings of an older or broken layout.
        if self.backend == "postgres":
            url = f"{without_password(self.database_url)[0].rsplit(':', 1)[0]}:{free_port()}/velmora"
            silent = "a backup whose database does not answer (nothing listens on its port)"
        else:
            url = f"sqlite:{self.work / 'missing' / 'velmora.db'}"
            silent = "a backup whose database file is not there"
        empty = self.work / "empty-content"
        empty.mkdir(exist_ok=True)
        cases = [
            (silent, lambda: self.with_database_url(url, lambda: self.run_script([script])), True),
            ("a backup whose DATABASE_URL line reads as empty",
             lambda: self.with_database_url("''", lambda: self.run_script([script])), False),
            *[(f"a backup whose DATABASE_URL {url} holds a password",
               lambda url=url: self.with_database_url(url, lambda: self.traced_password(script, url)), False)
              for url in PASSWORD_URLS],
            ("a backup of an empty content folder",
             lambda: self.with_setting("CONTENT_DIR", str(empty), lambda: self.run_script([script])), False),
        ]
        for what, action, logged in cases:
            status, printed, _ = action()
            line = self.refused(what, "velmora-backup", status, printed)
            if logged:
                self.backup_lines.append(line)
            self.backups_unchanged(what, before)
        if self.backend == "postgres":
            self.silent_backups(script, before)
        self.backup_beside_other_server(script)
        readme = (self.source / "README.md").read_text(encoding="utf-8")
        check_journal(readme, "velmora-backup", self.backup_lines)
        # A bad day: killed at each step, two at once, pruning.
        faults = Faults(self, CheckFailed)
        faults.backup_kills()
        faults.two_at_once()
        if self.backend == "sqlite":
            faults.backup_beside_writer(lambda: self.services.systemctl("stop", "velmora"),
                                        lambda: self.services.systemctl("start", "velmora"))
        faults.pruning(self.backend, "sqlite" if self.backend == "postgres" else "postgres")

    def backups_unchanged(self, what, before):
        """Fails unless the backups are as `before` but for what a run began
        (.incoming.*, which the next run removes)."""
        after = snapshot(self.backup)
        if (changed := differences(before, {k: v for k, v in after.items() if not k.startswith(".incoming.")})):
            raise CheckFailed(f"{what} changed the backups: {changed}")

    def backup_beside_other_server(self, script):
        """A second server whose own settings (velmora-2.env) name another
        content store (on PostgreSQL another database): the backup makes
        its whole copy of what velmora.env names all the same, then fails in
        one line that names that file and its line."""
        if self.backend == "postgres":
            line = f"DATABASE_URL={without_password(self.database_url)[0]}_other"
        else:
            line = f"SCENES_DIR={self.work / 'other-scenes'}"
        kept = set(self.whole_copies())
        n, (status, printed, _) = self.with_other_server_line(line, lambda n: (n, self.run_script([script])))
        what = "a backup beside a second server whose settings name other data"
        said = self.refused(what, "velmora-backup", status, printed)
        made = set(self.whole_copies()) - kept
        faults = Faults(self, CheckFailed)
        if not said.startswith(f"velmora-backup: made {self.backup}/") or \
                f"velmora-2.env: line {n} gives velmora@2 another " not in said or len(made) != 1 or \
                not faults.whole(next(iter(made))):
            raise CheckFailed(f"{what} should make one whole copy, then name velmora-2.env's line {n}; it said "
                              f"{said!r} and made {sorted(d.name for d in made)}")
        for folder in made:
            shutil.rmtree(folder)

    def traced_password(self, script, url):
        """The backup with a DATABASE_URL that holds a password: under the
        argument trace, the password must be in no program's arguments."""
        trace = self.work / "password.trace"
        result = self.run_script([script], trace=trace)
        if trace.exists():
            password = PASSWORD_URLS[url]
            for line in trace.read_text(errors="replace").splitlines():
                if password in line and " execve(" in line:
                    raise CheckFailed(f"the password of DATABASE_URL={url} is an argument of a program:\n  {line[:300]}")
            trace.unlink()
        if PASSWORD_URLS[url] in result[1]:
            raise CheckFailed(f"the password of DATABASE_URL={url} is in what the backup printed: {result[1]!r}")
        return result

    def silent_backups(self, script, before):
        """A backup against a database server that takes the connection and
        answers nothing ends on its own, in one line that names the step:
        by the connect timeout of its own (10 s: one of the URL or the
        settings wins), or, when that is long, by DATABASE_TOOL_SECONDS."""
        url = f"postgres://velmora@127.0.0.1:{self.silent_server()}/velmora"
        cases = [
            ("a backup whose database takes the connection and answers nothing", url, None,
             r"velmora-backup: pg_dump failed: .*timeout expired"),
            ("a backup whose database answers nothing, its connect timeout 120 s, DATABASE_TOOL_SECONDS 3",
             url + "?connect_timeout=120", "3", r"velmora-backup: pg_dump did not end within 3 seconds .*"),
        ]
        for what, database_url, seconds, said in cases:
            began = time.monotonic()
            if seconds is None:
                status, printed, _ = self.with_database_url(database_url, lambda: self.run_script([script]))
            else:
                status, printed, _ = self.with_setting("DATABASE_TOOL_SECONDS", seconds, lambda: self.with_database_url(
                    database_url, lambda: self.run_script([script])))
            took = time.monotonic() - began
            line = self.refused(what, "velmora-backup", status, printed)
            if not re.fullmatch(said, line) or took > 120:
                raise CheckFailed(f"{what} should end within 120 s with /{said}/; it said {line!r} after {took:.0f} s")
            self.backup_lines.append(line)
            self.backups_unchanged(what, before)

    def databases(self):
        if self.backend != "postgres":
            return set()
        base = self.database_url.rsplit("/", 1)[0] + "/postgres"
        return set(psql(base, f"SELECT datname FROM pg_database WHERE datname LIKE '{self.db_name}%'",
                        capture=True).split())

    def live_state(self):
        """What a refused restore must leave as it was: the settings, the data
        (the database file and the content folder themselves, not copies of
        them; the -wal and -shm a server makes as it opens the file aside),
        the servers and (PostgreSQL) the databases."""
        names = {p.name: p.stat().st_ino for p in self.data.iterdir()
                 if not p.name.endswith(("-wal", "-shm", "-journal"))}
        return {
            "settings": snapshot(self.config),
            "data": names,
            "servers": sorted(s.name for s in self.services.all() if s.running()),
            "databases": self.databases(),
        }

    def pg_tool(self, *args):
        url, password = without_password(self.database_url)
        env = {**os.environ, "PGOPTIONS": "-c client_min_messages=warning"}
        if password is not None:
            env["PGPASSWORD"] = password
        subprocess.run([a.replace("@URL@", url.rsplit("/", 1)[0]) for a in args], check=True, env=env,
                       stdout=subprocess.DEVNULL)

    def without_staff(self, good, folder):
        """The copy's database with every staff account deleted."""
        out = folder / "staffless"
        if self.backend == "sqlite":
            shutil.copyfile(good, out)
            with contextlib.closing(sqlite3.connect(out)) as db:
                db.execute("DELETE FROM users")
                db.commit()
            return out.read_bytes()
        db = f"{self.db_name}_nostaff"
        self.pg_tool("createdb", "--maintenance-db=@URL@/postgres", db)
        try:
            self.pg_tool("pg_restore", "--no-owner", "--exit-on-error", "-d", f"@URL@/{db}", str(good))
            self.pg_tool("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", f"@URL@/{db}", "-c",
                         "TRUNCATE users CASCADE")
            self.pg_tool("pg_dump", "-Fc", "-d", f"@URL@/{db}", "-f", str(out))
        finally:
            self.pg_tool("dropdb", "--maintenance-db=@URL@/postgres", db)
        return out.read_bytes()

    def accounts(self):
        """The staff accounts of the database the service uses now."""
        if self.backend == "sqlite":
            return sqlite_accounts(self.data / "velmora.db")
        path, _, query = read_env_file(self.env_file)["DATABASE_URL"].partition("?")
        # an option dbname= wins over the path, as libpq reads the URL
        name = dict(urllib.parse.parse_qsl(query)).get("dbname") or urllib.parse.unquote(path.rsplit("/", 1)[1])
        base = without_password(self.database_url)[0].rsplit("/", 1)[0]
        password = without_password(self.database_url)[1]
        env = {**os.environ, **({"PGPASSWORD": password} if password else {})}
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-d", f"{base}/{name}", "-c",
                              "SELECT username FROM users ORDER BY 1"], check=True, capture_output=True, env=env)
        return out.stdout.decode().split()

    def agree(self, what):
        """Fails unless the servers run on the data the settings name: an
        account made now through each of them is in that database, after a
        restart too."""
        names = {}
        if self.backend == "sqlite":
            # what each server has open of the database: the files of that name
            db = str(self.data / "velmora.db")
            for server in self.services.servers.values():
                if server.running():
                    held = set()
                    for fd in Path(f"/proc/{server.proc.pid}/fd").iterdir():
                        with contextlib.suppress(OSError):  # one that closed meanwhile
                            held.add(os.readlink(fd))
                    if (other := sorted(f for f in held if "velmora.db" in f and f not in (db, db + "-wal",
                                                                                             db + "-shm"))):
                        raise CheckFailed(f"after {what}, {server.name} has {', '.join(other)} open, not {db}")
        for server in self.services.servers.values():
            if server.running():
                self.agreed += 1
                names[server.name] = f"nach-dem-fehler-{self.agreed}"
                self.add_account(names[server.name], server.bound_port)
        self.services.systemctl("restart", "velmora")
        missing = [f"{name} (made through {server})" for server, name in names.items() if name not in self.accounts()]
        if missing:
            raise CheckFailed(f"after {what}, a server ran on other data than the settings name: the accounts "
                              f"{', '.join(missing)} are not in it after a restart")

    def scenes_dir(self):
        return Path(read_env_file(self.env_file)["SCENES_DIR"])

    def settings_lines(self):
        """The value of DATABASE_URL in the settings, and their other lines as they stand."""
        return {"DATABASE_URL": read_env_file(self.env_file).get("DATABASE_URL"),
                "lines": [line for line in self.env_file.read_text(encoding="utf-8").splitlines()
                          if not line.startswith("DATABASE_URL=")]}

    def add_account(self, name, port=None):
        """A teacher account made through the API (of velmora, or the server
        on `port`), signed in as the README's admin."""
        port = port or self.ports[PORTS[8080]]
        status, answer = http("POST", f"http://127.0.0.1:{port}/api/auth/login", README_ADMIN)
        if status != 200:
            raise CheckFailed(f"signing in as the README's admin answered {status}")
        status, _ = http("POST", f"http://127.0.0.1:{port}/api/admin/users",
                         {"username": name, "password": "noch-ein-Passwort-1", "role": "teacher"}, answer["token"])
        if status != 200:
            raise CheckFailed(f"making the account {name} answered {status}")

    def restore_faults(self):
        script = self.sbin / "velmora-restore"
        copy = self.copy_name()
        days = self.whole_copies()
        if not days:
            raise CheckFailed("there is no whole copy to restore from")
        good = days[-1] / copy
        faults_dir = self.work / "faults"
        faults_dir.mkdir()

        def day(name, contents, content=True):
            """A copy as an earlier release made it: no MANIFEST."""
            folder = faults_dir / name
            folder.mkdir()
            if content:
                shutil.copytree(days[-1] / "content", folder / "content")
            if contents is not None:
                (folder / copy).write_bytes(contents)
            return folder

        def tampered(name, change):
            """A whole copy, with its MANIFEST, then changed."""
            folder = faults_dir / name
            shutil.copytree(days[-1], folder)
            change(folder)
            return folder

        whole = good.read_bytes()
        other = "sqlite" if self.backend == "postgres" else "postgres"

        def as_other_kind(folder):
            manifest = folder / "MANIFEST"
            manifest.write_text(manifest.read_text().replace(f"velmora-backup {self.backend}",
                                                             f"velmora-backup {other}", 1))

        cases = [
            ("a day that is not there", self.backup / "1999-01-01"),
            ("a copy that is not there", self.backup / "1999-01-01_023001"),
            ("a day without its copy", day("without-copy", None)),
            ("an empty copy", day("empty", b"")),
            ("bytes that are no database", day("noise", secrets.token_bytes(len(whole)))),
            ("a copy cut in half", day("cut", whole[: len(whole) // 2])),
            ("a copy without staff accounts", day("without-staff", self.without_staff(good, faults_dir))),
            ("a copy without its content folder", day("without-content", whole, content=False)),
            ("a copy whose content folder is empty", tampered("empty-content", lambda f: (
                shutil.rmtree(f / "content"), (f / "content").mkdir()))),
            ("a copy cut off after its database", tampered("cut-off", lambda f: (
                (f / copy).write_bytes(whole[: len(whole) // 2])))),
            ("a copy whose content differs from its MANIFEST", tampered("changed", lambda f: (
                (f / "content" / "schema.json").write_text("{}")))),
            ("a copy whose settings differ from its MANIFEST", tampered("changed-settings", lambda f: (
                (f / "velmora.env").write_text("BIND_ADDR=127.0.0.1:1\n")))),
            ("a copy of the other kind of database", tampered("other-kind", as_other_kind)),
        ]
        for what, folder in cases:
            what = f"a restore from {what}"
            before = self.live_state()
            status, printed, calls = self.run_script([script, folder])
            self.refused(what, "velmora-restore", status, printed)
            if calls:
                raise CheckFailed(f"{what} called systemctl {calls} before it refused")
            after = self.live_state()
            for part in before:
                if before[part] != after[part]:
                    shown = differences(before[part], after[part]) if isinstance(before[part], dict) else \
                        f"{sorted(before[part])} became {sorted(after[part])}"
                    raise CheckFailed(f"{what} changed the {part}: {shown}")

        # A second server whose own settings name other data (on PostgreSQL
        # any DATABASE_URL line, which the restore would leave on the old
        # database) is refused before anything stops.
        if self.backend == "postgres":
            line = f"DATABASE_URL={read_env_file(self.env_file)['DATABASE_URL']}"
        else:
            line = f"CONTENT_DIR={self.work / 'other-content'}"
        what = "a restore beside a second server whose settings name other data"

        def beside(n):
            before = self.live_state()
            result = self.run_script([script])
            return n, before == self.live_state(), *result

        n, unchanged, status, printed, calls = self.with_other_server_line(line, beside)
        said = self.refused(what, "velmora-restore", status, printed)
        if f"velmora-2.env: line {n} " not in said or calls or not unchanged:
            raise CheckFailed(f"{what} should be refused before any systemctl, naming velmora-2.env's line {n}, with "
                              f"the service as it was; it said {said!r} and called {calls}")

        if self.backend == "postgres":
            self.signal_alone(script)
            what = "a restore whose database takes the connection and answers nothing"
            url = f"postgres://velmora@127.0.0.1:{self.silent_server()}/velmora"
            before = self.live_state()
            status, printed, calls = self.with_database_url(url, lambda: self.run_script([script]))
            line = self.refused(what, "velmora-restore", status, printed)
            if "timeout expired" not in line or calls or self.live_state() != before:
                raise CheckFailed(f"{what} should end in its connect timeout, before any systemctl, with the service "
                                  f"as it was; it said {line!r} and called {calls}")

        # Newer copies that are not whole are passed over: a folder without
        # a MANIFEST, one whose run was killed (.incoming), and a copy of the
        # other kind. (On PostgreSQL a second later than the refused
        # restores, whose databases were named after their second.)
        if self.backend == "postgres":
            time.sleep(1.1)
        newer = [self.backup / "9999-12-29_000000", self.backup / ".incoming.killed", self.backup / "9999-12-31_000000"]
        shutil.copytree(days[-1] / "content", newer[0] / "content")
        (newer[0] / copy).write_bytes(whole)
        shutil.copytree(days[-1], newer[1])
        shutil.copytree(days[-1], newer[2])
        as_other_kind(newer[2])
        try:
            status, printed, _ = self.run_script([script])
        finally:
            for folder in newer:
                shutil.rmtree(folder)
        if status != 0 or not re.fullmatch(rf"restored {re.escape(str(days[-1]))}( into the database \S+)?\n"
                                           r"kept what it replaced \(velmora-restore --back \S+ puts it back\): .+\n",
                                           printed):
            raise CheckFailed(f"a restore with newer copies that are not whole should restore {days[-1]}; it "
                              f"printed (exit status {status}):\n{printed}\n{self.logs()}")
        self.run_script([script, "--drop-old"])

        # A bad day: a failure or a signal at each step after the stop; the
        # wrong copy, and the way back.
        faults = Faults(self, CheckFailed)
        faults.restore_after_stop(self.live_state, self.agree)
        faults.wrong_copy_and_back(self.accounts, self.add_account, self.agree)
        faults.named_copies(self.refused, self.live_state, self.scenes_dir)
        faults.restore_waits()
        faults.linked_copies(self.refused, self.live_state, self.scenes_dir, self.agree, self.with_lines)
        if self.backend == "postgres":
            self.database_in_option(script)
            self.drop_refused(faults_dir)

    def signal_alone(self, script):
        """SIGTERM to the restore alone (not its process group) while its
        database tool waits for an answer ends the tool and the run at once,
        in one line, before any systemctl: not once the tool's connect
        timeout (here 120 s) is over."""
        port = self.silent_server()
        url = f"postgres://velmora@127.0.0.1:{port}/velmora?connect_timeout=120"
        what = "a restore given SIGTERM alone while its database tool waits for an answer"

        def tools():
            found = []
            for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
                with contextlib.suppress(OSError):
                    if f"127.0.0.1:{port}/".encode() in cmdline.read_bytes():
                        found.append(cmdline.parent.name)
            return found

        def action():
            calls = len(self.systemctl.calls)
            proc = subprocess.Popen([str(script)], env=self.script_env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                deadline = time.monotonic() + 60
                while not tools():
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise CheckFailed(f"{what}: the restore never reached its database tool")
                    time.sleep(0.1)
                os.kill(proc.pid, signal.SIGTERM)
                out, _ = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                raise CheckFailed(f"{what}: it still waited 30 s later")
            finally:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            return proc.returncode, out.decode(errors="replace"), self.systemctl.calls[calls:], tools()

        before = self.live_state()
        status, printed, calls, left = self.with_database_url(url, action)
        lines = printed.strip().splitlines()
        if status != 128 + signal.SIGTERM or len(lines) != 1 or \
                not lines[0].startswith("velmora-restore: stopped by SIGTERM while ") or calls or left or \
                self.live_state() != before:
            raise CheckFailed(f"{what} should end at once in one line, exit status 143, before any systemctl and with "
                              f"no tool left; it ended {status} with {printed!r}, called {calls}, left {left}")

    def database_in_option(self, script):
        """A URL whose option dbname= names the database in use, and whose
        path names another (as libpq reads it, the option wins): the copy
        goes into a new database that the option then names, the servers
        run on it, and --back puts the line back as it was."""
        url = read_env_file(self.env_file)["DATABASE_URL"]
        base, _, query = url.partition("?")
        server, _, name = base.rpartition("/")
        option_url = f"{server}/velmora_alpha?{query}{'&' if query else ''}dbname={name}"
        copy = self.whole_copies()[-1]
        what = f"a restore with DATABASE_URL={option_url}"

        def action():
            status, printed, _ = self.run_script([script, copy])
            made = re.match(rf"restored {re.escape(str(copy))} into the database (\S+)\n.*--back (\S+) puts it back",
                            printed, re.S)
            if status != 0 or not made:
                raise CheckFailed(f"{what} failed (exit status {status}):\n{printed}")
            written = read_env_file(self.env_file)["DATABASE_URL"]
            if written != f"{server}/velmora_alpha?{query}{'&' if query else ''}dbname={made.group(1)}":
                raise CheckFailed(f"{what} wrote DATABASE_URL={written}, not the option dbname={made.group(1)}")
            self.agree(what)
            status, printed, _ = self.run_script([script, "--back", made.group(2)])
            if status != 0 or read_env_file(self.env_file)["DATABASE_URL"] != option_url:
                raise CheckFailed(f"--back after {what} should put back DATABASE_URL={option_url}; it printed (exit "
                                  f"status {status}) {printed!r}, and the line is "
                                  f"{read_env_file(self.env_file)['DATABASE_URL']}")

        self.with_lines({"DATABASE_URL": option_url}, action)
        status, printed, _ = self.run_script([script, "--drop-old"])
        if status != 0:
            raise CheckFailed(f"--drop-old after {what} failed ({status}): {printed}")

    def drop_refused(self, faults):
        """The drop of old databases, while the database in use holds no
        staff account (as after a switch to an empty one): old-databases
        names a database that holds the data, which no server uses."""
        script = self.sbin / "velmora-restore"
        old_list = self.config / "old-databases"
        empty, kept = f"{self.db_name}_empty", f"{self.db_name}_kept"
        listed = old_list.read_bytes() if old_list.exists() else None
        made = []
        try:
            for name, dump in ((empty, faults / "without-staff"), (kept, self.whole_copies()[-1])):
                self.pg_tool("createdb", "--maintenance-db=@URL@/postgres", name)
                made.append(name)
                self.pg_tool("pg_restore", "--no-owner", "--exit-on-error", "-d", f"@URL@/{name}",
                             str(dump / self.copy_name()))
            old_list.write_text(kept + "\n", encoding="utf-8")
            url = without_password(self.database_url)[0].rsplit("/", 1)[0] + "/" + empty
            status, printed, _ = self.with_database_url(url, lambda: self.run_script([script, "--drop-old"]))
            what = "a drop of old databases while the database in use holds no staff account"
            self.refused(what, "velmora-restore", status, printed)
            if kept not in self.databases():
                raise CheckFailed(f"{what} dropped {kept}, which old-databases named")
        finally:
            if listed is None:
                old_list.unlink(missing_ok=True)
            else:
                old_list.write_bytes(listed)
            for name in made:
                if name in self.databases():
                    self.pg_tool("dropdb", "--maintenance-db=@URL@/postgres", name)

    def faults(self, section):
        {"Monitoring and logs": self.check_faults, "Backups": self.backup_faults,
         "Restoring a backup": self.restore_faults}[section]()

    def check_faults(self):
        """velmora-check with a check-login.json that is no sign-in (not
        JSON, or without a password) and no session kept: its sign-in is
        refused, exit status 2, one line for each server."""
        script = self.sbin / "velmora-check"
        login = self.config / "check-login.json"
        kept = {path: path.read_bytes() for path in [login, *(self.work / "check").glob("token.*")]}
        try:
            for text in ('{"username":"monitor","password":', '{"username":"monitor"}'):
                login.write_text(text + "\n", encoding="utf-8")
                for path in (self.work / "check").glob("token.*"):
                    path.unlink()
                status, printed, _ = self.run_script([script])
                lines = printed.strip().splitlines()
                if status != 2 or not lines or not all(re.fullmatch(
                        rf"{UNIT}: sign-in refused: {re.escape(str(login))} is no sign-in the server takes "
                        r"\(answer 4\d\d\): .*", line) for line in lines):
                    raise CheckFailed(f"velmora-check with check-login.json {text!r} should refuse the sign-in, "
                                      f"exit status 2; it printed (exit status {status}):\n{printed}")
        finally:
            for path, data in kept.items():
                path.write_bytes(data)

    # ---- what the steps leave

    def check_left(self):
        # No value of the environment file ran as a command (the backquote of VELMORA_CHECK_NOTE).
        if (ran := [str(p) for p in [*self.work.rglob("ran-from-a-value"), Path.cwd() / "ran-from-a-value"]
                    if p.exists()]):
            raise CheckFailed(f"a value of velmora.env ran as a command: it made {', '.join(ran)}")
        # Still read alike, each name once, after a sed, a line added, a new file.
        for path in sorted(self.config.glob("*.env")):
            check_env_text(self.reader, self.common, path.read_text(encoding="utf-8"),
                           f"{path.name} after the README's steps")
        kept = [p for p in self.config.iterdir() if p.is_file()] + sorted(self.backup.glob("*/velmora.env"))
        loose = [f"{p.relative_to(self.work)} ({oct(p.stat().st_mode & 0o777)})" for p in kept
                 if p.stat().st_mode & 0o077]
        if loose:
            raise CheckFailed("files with the service's settings that others may read: " + ", ".join(loose))
        secret = read_env_file(self.env_file).get("PROGRESS_HMAC_SECRET", "")
        if not re.fullmatch(r"[0-9a-f]{64}", secret):
            raise CheckFailed(f"the install left PROGRESS_HMAC_SECRET={secret!r} in velmora.env")


def run_pass(backend, source, binary, build, reader, database_url):
    p = Pass(backend, source, binary, build, reader, database_url)
    ports, shell, services = p.ports, p.shell, p.services
    values = {
        "port": lambda: str(ports[PORTS[8080]]),
        "api": lambda: shlex.quote(f"http://127.0.0.1:{ports[PORTS[8080]]}"),
        "api2": lambda: shlex.quote(f"http://127.0.0.1:{ports[PORTS[8081]]}"),
        "data": lambda: shlex.quote(str(p.data)),
        "content": lambda: shlex.quote(str(p.data / "content")),
        "backup": lambda: shlex.quote(str(p.backup)),
        "env_file": lambda: shlex.quote(str(p.env_file)),
    }
    ran, skipped, expectations = 0, 0, 0

    try:
        api_blocks = read_blocks(source / "docs" / "api.md", "docs/api.md")
        blocks = selected(read_blocks(source / "README.md"), backend, api_blocks)
        # The block after which each section of FAULTS is run as it fails.
        faults_after = {max(i for i, b in enumerate(blocks) if section in b.headings): section for section in FAULTS}
        for index, block in enumerate(blocks):
            if block.lang == "nginx":
                ran += 1
                check_upstream(block, services, p.work, source)
                continue
            if INTERACTIVE.match(block.text.lstrip()):
                skipped += 1
                continue
            ran += 1
            time.sleep(block.pause_before)
            lines = substitute(block, values, p.places, p.work, services)
            segment, expected = [], []

            def flush():
                nonlocal expectations
                script = "\n".join(segment)
                try:
                    out = shell.run(script)
                except CheckFailed as e:
                    raise CheckFailed(f"{block.where()}:\n{script}\n-- {e}\n{p.logs()}")
                # The output between one expectation and the next.
                parts = out.split("@@mark@@\n")
                for i, lines_expected in enumerate(expected):
                    got = parts[i].strip()
                    expectations += 1
                    if not expectation_regex(lines_expected).fullmatch(got):
                        shown = got if len(got) <= 1000 else got[:1000] + " [...]"
                        raise CheckFailed(f"{block.where()}: expected\n  " + "\n  ".join(lines_expected) +
                                          f"\nbut the commands printed\n  {shown}\nin\n{script}")
                segment.clear()
                expected.clear()

            here_doc = None  # the word that ends the here-document the lines are in
            for line in lines:
                if here_doc is not None:
                    # a script being written: its lines are text, none of them run here
                    segment.append(line)
                    if line == here_doc:
                        here_doc = None
                    continue
                run_sh, systemctl, expect = RUN_SH.match(line), SYSTEMCTL.match(line), EXPECT.match(line)
                if segment and CONTINUED.search(segment[-1]):
                    run_sh = systemctl = None  # a command of the chain the bash runs
                if (opened := HERE_DOC.search(line)):
                    here_doc = opened.group(1)
                if expect:
                    if segment and segment[-1] == "printf '\\n@@mark@@\\n'":
                        expected[-1].append(expect.group(1))
                    else:
                        segment.append("printf '\\n@@mark@@\\n'")
                        expected.append([expect.group(1)])
                elif run_sh or systemctl:
                    flush()
                    try:
                        if run_sh:
                            # the variables as the shell expands them
                            words = shell.run(f"printf '%s\\0' {run_sh.group(1)}").split("\0")[:-1]
                            services.run_sh(dict(w.split("=", 1) for w in words))
                        else:
                            services.systemctl(systemctl.group(1), systemctl.group(2))
                    except CheckFailed as e:
                        raise CheckFailed(f"{block.where()}: {line.strip()}: {e}")
                else:
                    segment.append(line)
            flush()
            p.search_trace(block.where())
            if index in faults_after:
                try:
                    p.faults(faults_after[index])
                except CheckFailed as e:
                    raise CheckFailed(f"{faults_after[index]}, its scripts as they fail: {e}\n{p.logs()}")
        p.search_trace("the README's blocks")
        p.check_left()
    finally:
        p.close()
    shutil.rmtree(p.work, ignore_errors=True)
    return ran, skipped, expectations


def check_env_blocks(source, reader):
    """Every environment-file text the README and deploy/ give: read alike by systemd and the server."""
    texts = [(b.where(), b.text) for b in read_blocks(source / "README.md") if b.lang == "env"]
    if not texts:
        raise CheckFailed("README.md has no ```env block")
    texts.append(("deploy/velmora.env", (source / "deploy" / "velmora.env").read_text(encoding="utf-8")))
    for where, text in texts:
        for line in text.splitlines():
            plain = line.strip()
            if plain and not plain.startswith("#") and not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", line):
                raise CheckFailed(f"{where}: {line!r} is neither NAME=value nor a comment line")
        check_env_text(reader, source / "deploy" / "velmora-common.sh", text, where)
    return len(texts)


def psql(url, statement, capture=False):
    run = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url, "-c", statement], check=True,
                         stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                         env={**os.environ, "PGOPTIONS": "-c client_min_messages=warning"})
    return run.stdout.decode() if capture else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path, help="the repository (README.md)")
    parser.add_argument("--binary", required=True, type=Path, help="the built server")
    parser.add_argument("--build", required=True, type=Path, help="the build folder (for `cmake --install build`)")
    parser.add_argument("--dotenv-reader", required=True, type=Path,
                        help="prints what the server's .env reader takes from a file (tests/ops/dotenv_values.cpp)")
    args = parser.parse_args()

    failed, checks = 0, 0
    try:
        checks += 1
        print(f"ok   env blocks: {check_env_blocks(args.source, args.dotenv_reader.resolve())} read alike "
              "by systemd and the server")
    except CheckFailed as e:
        failed += 1
        print(f"FAIL env blocks: {e}")
    try:
        checks += 1
        print(f"ok   links: {check_links(args.source)} links to the README's own headings name one")
    except CheckFailed as e:
        failed += 1
        print(f"FAIL links: {e}")
    # The passes trace every program their bash runs: with a seccomp filter
    # where the kernel has one (much faster), else with plain ptrace. A
    # machine that allows neither (a container without ptrace) still runs
    # every block; only the search for secrets on command lines is skipped,
    # and says so.
    global STRACE_OPTIONS
    if not shutil.which("strace"):
        print("FAIL strace is not installed (scripts/install-deps.sh installs it)")
        return 1
    refusal = ""
    for options in (["--seccomp-bpf"], []):
        tried = subprocess.run(["strace", "-f", *options, "-qq", "-e", "trace=execve", "-o", os.devnull, "true"],
                               capture_output=True, text=True)
        if tried.returncode == 0:
            STRACE_OPTIONS = options
            break
        refusal = tried.stderr.strip()
    if STRACE_OPTIONS is None:
        print(f"skip secrets on command lines: strace cannot trace here: {refusal}")

    passes = [("sqlite", None)]
    base = os.environ.get("TEST_DATABASE_URL", "")
    name = "velmora_readme_" + secrets.token_hex(6)
    if base:
        psql(base, f"CREATE DATABASE {name}")
        passes.append(("postgres", base.rsplit("/", 1)[0] + "/" + name))

    def one_pass(backend, url):
        try:
            ran, skipped, expectations = run_pass(backend, args.source, args.binary.resolve(), args.build.resolve(),
                                                  args.dotenv_reader.resolve(), url)
            return True, (f"ok   {backend}: {ran} blocks run, {expectations} answers as shown, "
                          f"{skipped} interactive skipped")
        except CheckFailed as e:
            return False, f"FAIL {backend}: {e}"

    try:
        # The passes share nothing but the binary: they run side by side.
        with concurrent.futures.ThreadPoolExecutor(len(passes)) as pool:
            for ok, report in pool.map(lambda p: one_pass(*p), passes):
                checks += 1
                failed += not ok
                print(report)
        if not base:
            print("skip postgres: TEST_DATABASE_URL is unset")
    finally:
        if base:
            # The pass's database and every one its restores made.
            made = psql(base, f"SELECT datname FROM pg_database WHERE datname LIKE '{name}%'", capture=True)
            for db in made.split():
                psql(base, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
    print(f"{checks - failed} passed, {failed} failed")
    if failed:
        return 1
    # Everything else passed, but one of the things the check is for was not
    # looked at: ctest shows the check as skipped rather than passed.
    return 77 if STRACE_OPTIONS is None else 0


if __name__ == "__main__":
    sys.exit(main())
