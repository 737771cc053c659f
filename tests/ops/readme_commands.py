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
    clone, with those variables and none of the service's, on its own
    velmora.db there (a server already on its port is stopped first, as
    with Ctrl-C). `systemctl start|stop|restart velmora` starts or stops the
    service: the binary in the folder standing for /var/lib/velmora (the
    sample content copied to its content/ as the install does), with the
    variables of the check's environment file: deploy/velmora.env as the
    install leaves it (the secret filled in, its paths moved into the
    check's folder), on PostgreSQL with the env blocks of ENV_FOR_POSTGRES
    laid over it (their DATABASE_URL the check's), read at every start as
    systemd reads it. `systemctl enable --now velmora@N` and `systemctl
    start|stop|restart velmora@N` do the same for an instance of
    deploy/velmora@.service, with the environment files its
    EnvironmentFile= lines name; its PartOf= and WantedBy= of
    velmora.service decide whether stopping, restarting and starting
    velmora act on the enabled instances too, as systemd does. A server
    listens on loopback, on the check's port for the port of its BIND_ADDR
    (PORTS: 8080 and 8081 as the README has them), so that a script written
    with `api=...` keeps reaching it; the log of each unit is its journal
    (`journalctl -u velmora -n N` is the last N lines of velmora's);
  - a ```nginx block (an `upstream velmora` block) is run: nginx with that
    block, its servers' ports mapped as above, in front of the servers
    running then and with deploy/velmora-locations.conf; a sign-in through
    it and the requests after it must all reach the server that signed in;
  - the lines that set the variables of SUBSTITUTED (`api=...`, `data=...`)
    get the check's values; the README must set each to the value given there;
  - the paths of MOVED lead into the check's folder (the service's data,
    the monitoring check's token, the backups, the environment files, the
    scripts of /usr/local/sbin), so that a step naming them as written acts
    on the check's copies;
  - the lines of STAND_INS do what the check does for them: the clone is
    the one under test (the shell's folder stands for it, with a copy of its
    content/), the binary is built and the units are installed;
  - blocks opening the room WebSocket (`python3 -m websockets`) are
    interactive and skipped.
Nothing of a block may name /var/lib/velmora, /var/backups, /etc/velmora,
/etc/systemd or /usr/local once substituted and moved, so that a change to
the README cannot make the check touch the machine's own folders.
"""

import argparse
import concurrent.futures
import copy
import json
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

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
ENV_FOR_POSTGRES = "Running on PostgreSQL"
# Variable, the value the README gives it, what the check sets instead.
SUBSTITUTED = {
    "api": "http://localhost:8080",
    "api2": "http://localhost:8081",
    "data": "/var/lib/velmora",
    "content": "/var/lib/velmora/content",
    "backup": "/var/backups/velmora",
    "env_file": "/etc/velmora/velmora.env",
    "new_db": "velmora_$(date +%Y%m%d_%H%M%S)",
}
# Path as the README names it, the check's stand-in (a key of `places`, or a
# folder under the check's own), tried in this order.
MOVED = {
    "/var/lib/velmora-check": "check",
    "/var/lib/velmora": "data",
    "/var/backups/velmora": "backup",
    "/etc/velmora/": "config/",
    "/usr/local/sbin/": "sbin/",
}
STAND_INS = {
    "git pull": ":",
    "bash scripts/install-deps.sh --server": ":",
    "cmake --build build": ":",
    "install -m 0755 build/velmora /usr/local/bin/velmora": ":",
    "install -m 0644 deploy/velmora@.service /etc/systemd/system/velmora@.service": ":",
    "systemctl daemon-reload": ":",
}
# The ports of the README's BIND_ADDR values, by the index of the check's
# own port that stands for each.
PORTS = {8080: 0, 8081: 1}
# The admin that First steps and Running as a service make; the check of a
# ```nginx block signs in with it.
README_ADMIN = {"username": "admin", "password": "erstes-Passwort-1"}
UNIT = r"velmora(?:@[A-Za-z0-9_.-]+)?"
JOURNALCTL = re.compile(rf"^(\s*)journalctl -u ({UNIT}) -n (\d+)\s*$")
FORBIDDEN_PATHS = ("/var/lib/velmora", "/var/backups", "/etc/velmora", "/etc/systemd", "/usr/local")
INTERACTIVE = re.compile(r"^\s*(/usr/bin/)?python3 -m websockets")
EXPECT = re.compile(r"^\s*# → ?(.*)$")
RUN_SH = re.compile(r"^((?:[A-Za-z_][A-Za-z0-9_]*=\S+\s+)*)\./scripts/run\.sh\s*$")
SYSTEMCTL = re.compile(rf"^\s*systemctl\s+(start|stop|restart|enable --now)\s+({UNIT})\s*$")
ASSIGNMENT = re.compile(r"^([a-z_][a-z0-9_]*)=(.*?)(\s+#.*)?$")
# The server's own settings: none leak in from the caller's environment.
OWNED = {
    "BIND_ADDR", "DATABASE_URL", "SCENES_DIR", "CONTENT_DIR", "RUN_SEED", "WEB_DIR", "SITE_DIR", "WEB_ORIGIN",
    "PUBLIC_BASE_URL", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "PROGRESS_HMAC_SECRET",
    "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY", "NO_COLOR", "VELMORA_LOG", "TRUST_PROXY_HEADERS",
}
SEGMENT_SECONDS = 90


class CheckFailed(Exception):
    pass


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
SHELL_NEED_ESCAPE = "\"\\`$"


def systemd_env_entries(text):
    """(NAME, value) pairs as systemd's EnvironmentFile= reads them, in order.

    The state machine of systemd's env-file reader (systemd.exec(5)): a
    comment is a line that starts with # or ;, an unquoted value runs to the
    end of the line (a # in it is part of the value), quotes open only at the
    value's first character, and a name that is not a valid variable name
    ("export NAME", a dot) is dropped when the service starts."""
    entries, key, value, state = [], "", "", "pre_key"
    value_ws = None  # where trailing white space of an unquoted value begins

    def push():
        nonlocal key, value
        name = key.rstrip(WHITESPACE)
        v = value if value_ws is None else value[:value_ws]
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            entries.append((name, v))
        key, value = "", ""

    for c in text + "\n":
        if state == "pre_key":
            if c in "#;":
                state = "comment"
            elif c not in WHITESPACE:
                state, key = "key", c
        elif state == "key":
            if c in "\n":
                state, key = "pre_key", ""
            elif c == "=":
                state, value_ws = "pre_value", None
            else:
                key += c
        elif state == "pre_value":
            if c == "\n":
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
            if c == "\n":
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
            if c != "\n":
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
            elif c == "\n":
                state = "pre_key"
        elif state == "comment_escape":
            state = "comment"
    return entries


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


def check_env_text(reader, text, where):
    """Fails unless systemd and the server's .env reader see the same variables, each set once."""
    by_systemd, by_server = systemd_env_entries(text), dotenv_entries(reader, text)
    names = [n for n, _ in by_systemd]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise CheckFailed(f"{where}: {', '.join(twice)} set more than once (systemd takes the last line, "
                          "the server's .env reader the first)")
    if dict(by_systemd) != dict(by_server):
        diff = [f"  {n}: systemd {dict(by_systemd).get(n)!r}, .env reader {dict(by_server).get(n)!r}"
                for n in sorted(set(dict(by_systemd)) | set(dict(by_server)))
                if dict(by_systemd).get(n) != dict(by_server).get(n)]
        raise CheckFailed(f"{where}: systemd and the server's .env reader read it differently:\n" + "\n".join(diff))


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
        """The check's port for the port of the README's BIND_ADDR."""
        bind = env.get("BIND_ADDR", "0.0.0.0:8080")
        found = re.fullmatch(r".*:(\d+)", bind)
        if not found or int(found.group(1)) not in PORTS:
            raise CheckFailed(f"{self.name}: BIND_ADDR={bind} is none of the README's ports {sorted(PORTS)}")
        return self.ports[PORTS[int(found.group(1))]]

    def start(self, assignments=None):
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
        port = self.port(env)
        env["BIND_ADDR"] = f"127.0.0.1:{port}"
        offset = self.journal.stat().st_size if self.journal.exists() else 0
        with open(self.journal, "ab") as out:
            self.proc = subprocess.Popen([str(self.binary)], cwd=self.cwd, env=env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.journal, "rb") as f:
                f.seek(offset)
                if re.search(rb" listening addr=127\.0\.0\.1:\d+\n", f.read()):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        text = self.log_tail()
        self.stop()
        raise CheckFailed(f"{self.name} did not start:\n" + text)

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

    def systemctl(self, verb, name):
        if name != "velmora":
            server = self.unit(name)
            if verb == "enable --now":
                self.enabled.add(name)
            if verb == "stop":
                server.stop()
            else:
                self.start(server)
            return
        main = self.servers["velmora"]
        bound = [s for s in self.instances() if s.running()] if self.part_of_velmora() else []
        if verb in ("stop", "restart"):
            main.stop()
            for s in bound:
                s.stop()
        if verb in ("start", "restart", "enable --now"):
            self.start(main)
            wanted = [self.servers[n] for n in sorted(self.enabled)] if self.wanted_by_velmora() else []
            for s in bound + [w for w in wanted if w not in bound]:
                if not s.running():
                    self.start(s)

    def stop_all(self):
        for s in self.all():
            s.stop()


class Shell:
    """One bash, fed segment by segment; reports each segment's output."""

    def __init__(self, cwd, env):
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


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
        journalctl = JOURNALCTL.match(line)
        if journalctl:
            journal = services.journal(journalctl.group(2))
            line = f"{journalctl.group(1)}tail -n {journalctl.group(3)} {shlex.quote(str(journal))}"
        line = moved(line, places, work)
        for path in FORBIDDEN_PATHS:
            if path in line:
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


def installed_env_file(source, data, backend, database_url):
    """deploy/velmora.env as the install leaves it, its paths moved into the check's folder."""
    text = []
    for line in (source / "deploy" / "velmora.env").read_text(encoding="utf-8").splitlines():
        line = re.sub(r"^PROGRESS_HMAC_SECRET=$", f"PROGRESS_HMAC_SECRET={secrets.token_hex(32)}", line)
        line = line.replace("/var/lib/velmora", str(data))
        text.append(line)
    text = "\n".join(text) + "\n"
    if backend == "postgres":
        blocks = [b for b in read_blocks(source / "README.md") if b.lang == "env" and ENV_FOR_POSTGRES in b.headings]
        if not blocks:
            raise CheckFailed(f"README.md has no ```env block under {ENV_FOR_POSTGRES!r}")
        for b in blocks:
            text = lay_over(text, b.text, {"DATABASE_URL": f"DATABASE_URL={database_url}"})
    return text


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


def run_pass(backend, source, binary, reader, database_url):
    work = Path(tempfile.mkdtemp(prefix=f"velmora-readme-{backend}-"))
    data, backup, terminal = work / "data", work / "backup", work / "terminal"
    for d in (data, terminal, work / "sbin", work / "config"):
        d.mkdir()
    # The install: the sample content copied once into the data folder; the
    # terminal stands in for the clone.
    shutil.copytree(source / "content", data / "content")
    shutil.copytree(source / "content", terminal / "content")
    ports = []
    while len(ports) < len(PORTS):
        if (port := free_port()) not in ports:
            ports.append(port)
    env_file = work / "config" / "velmora.env"
    env_file.write_text(installed_env_file(source, data, backend, database_url), encoding="utf-8")
    places = {"data": str(data), "backup": str(backup), "env_file": str(env_file)}
    services = Services(source, binary, work, terminal, places, ports)
    shell_env = {k: v for k, v in os.environ.items() if k not in OWNED}
    shell = Shell(terminal, shell_env)
    db_name = database_url.rsplit("/", 1)[1] if database_url else "unused"
    values = {
        "api": lambda: shlex.quote(f"http://127.0.0.1:{ports[PORTS[8080]]}"),
        "api2": lambda: shlex.quote(f"http://127.0.0.1:{ports[PORTS[8081]]}"),
        "data": lambda: shlex.quote(str(data)),
        "content": lambda: shlex.quote(str(data / "content")),
        "backup": lambda: shlex.quote(str(backup)),
        "env_file": lambda: shlex.quote(str(env_file)),
        "new_db": lambda: SUBSTITUTED["new_db"].replace("velmora_", db_name + "_", 1),
    }
    ran, skipped, expectations = 0, 0, 0

    def logs():
        return "\n".join(f"-- log of {s.name}:\n{s.log_tail()}" for s in services.all() if s.journal.exists())

    try:
        api_blocks = read_blocks(source / "docs" / "api.md", "docs/api.md")
        for block in selected(read_blocks(source / "README.md"), backend, api_blocks):
            if block.lang == "nginx":
                ran += 1
                check_upstream(block, services, work, source)
                continue
            if INTERACTIVE.match(block.text.lstrip()):
                skipped += 1
                continue
            ran += 1
            time.sleep(block.pause_before)
            lines = substitute(block, values, places, work, services)
            segment, expected = [], []

            def flush():
                nonlocal expectations
                script = "\n".join(segment)
                try:
                    out = shell.run(script)
                except CheckFailed as e:
                    raise CheckFailed(f"{block.where()}:\n{script}\n-- {e}\n{logs()}")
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

            for line in lines:
                run_sh, systemctl, expect = RUN_SH.match(line), SYSTEMCTL.match(line), EXPECT.match(line)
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
                            services.run_sh(dict(w.split("=", 1) for w in shlex.split(run_sh.group(1))))
                        else:
                            services.systemctl(systemctl.group(1), systemctl.group(2))
                    except CheckFailed as e:
                        raise CheckFailed(f"{block.where()}: {line.strip()}: {e}")
                else:
                    segment.append(line)
            flush()
        # What the steps made of the environment files (a sed, a line added,
        # a new file): still read alike, each name once.
        for path in sorted((work / "config").glob("*.env")):
            check_env_text(reader, path.read_text(encoding="utf-8"), f"{path.name} after the README's steps")
    finally:
        shell.close()
        services.stop_all()
    shutil.rmtree(work, ignore_errors=True)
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
        check_env_text(reader, text, where)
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

    passes = [("sqlite", None)]
    base = os.environ.get("TEST_DATABASE_URL", "")
    name = "velmora_readme_" + secrets.token_hex(6)
    if base:
        psql(base, f"CREATE DATABASE {name}")
        passes.append(("postgres", base.rsplit("/", 1)[0] + "/" + name))

    def one_pass(backend, url):
        try:
            ran, skipped, expectations = run_pass(backend, args.source, args.binary.resolve(),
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
