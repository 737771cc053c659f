#!/usr/bin/env python3
"""Runs the administrator's shell blocks of README.md as they are written.

The ```sh blocks of the sections named in CHECKED run, in README order, in
one bash (the administrator's terminal: variables and functions carry over
from block to block) with `set -euo pipefail`, against a server of the built
binary on a free loopback port in a temporary folder. Any command that fails
fails the check, and so does an answer that is not what the README says it
shows: a comment line

    # → {"user_id":"…","username":"frau.weber",…}

after a command says what the commands since the previous such line (or the
block's start) print; "…" stands for any text, and several such lines in a
row are lines of the output. Blocks under a heading "SQLite" run in the SQLite
pass only, under "PostgreSQL" in the PostgreSQL pass only (on a fresh
database in TEST_DATABASE_URL's server; the pass is skipped when it is unset).

What the check maps, and nothing else:
  - a line `[NAME=value ...] ./scripts/run.sh` starts the built binary with
    those variables instead (a server already running is stopped first, as
    with Ctrl-C); `systemctl start|stop|restart velmora` starts or stops it.
    The server runs in the folder standing for /var/lib/velmora, with the
    variables of the check's environment file (standing for
    /etc/velmora/velmora.env: the database URL and PROGRESS_HMAC_SECRET),
    read at every start as systemd reads it;
  - the lines that set the variables of SUBSTITUTED (`api=...`, `data=...`)
    get the check's values; the README must set each to the value given there;
  - blocks opening the room WebSocket (`python3 -m websockets`) are
    interactive and skipped.
Nothing of a block may name /var/lib/velmora, /var/backups or /etc/velmora
once substituted, so that a change to the README cannot make the check
touch the machine's own folders.
"""

import argparse
import concurrent.futures
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHECKED = [
    "First steps",
    "Monitoring and logs",
    "Backups",
    "Restoring a backup",
    "Rotating the AI provider key",
    "A lost admin password",
]
# Variable, the value the README gives it, what the check sets instead.
SUBSTITUTED = {
    "api": "http://localhost:8080",
    "data": "/var/lib/velmora",
    "backup": "/var/backups/velmora",
    "env_file": "/etc/velmora/velmora.env",
    "new_db": "velmora_restored",
}
FORBIDDEN_PATHS = ("/var/lib/velmora", "/var/backups", "/etc/velmora")
INTERACTIVE = "python3 -m websockets"
EXPECT = re.compile(r"^\s*# → ?(.*)$")
RUN_SH = re.compile(r"^((?:[A-Za-z_][A-Za-z0-9_]*=\S+\s+)*)\./scripts/run\.sh\s*$")
SYSTEMCTL = re.compile(r"^\s*systemctl\s+(start|stop|restart)\s+velmora\s*$")
ASSIGNMENT = re.compile(r"^([a-z_]+)=(\S*)(\s+#.*)?$")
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
    def __init__(self, line, headings, text):
        self.line = line  # README line of the opening fence
        self.headings = headings
        self.text = text

    def where(self):
        return f"README.md:{self.line} ({' / '.join(self.headings)})"


def read_blocks(readme):
    """The ```sh blocks of README.md with the headings above each."""
    blocks, headings, current, start = [], [], None, 0
    for number, line in enumerate(readme.read_text(encoding="utf-8").splitlines(), 1):
        if current is not None:
            if line.strip() == "```":
                blocks.append(Block(start, [h for _, h in headings], "\n".join(current)))
                current = None
            else:
                current.append(line)
            continue
        heading = re.match(r"^(#{1,6})\s+(.*?)\s*$", line)
        if heading:
            level = len(heading.group(1))
            headings = [(lv, h) for lv, h in headings if lv < level] + [(level, heading.group(2))]
        elif line.strip() == "```sh":
            current, start = [], number
    if current is not None:
        raise CheckFailed(f"README.md:{start}: a ```sh block is never closed")
    return blocks


def selected(blocks, backend):
    out = []
    for b in blocks:
        if not any(h in CHECKED for h in b.headings):
            continue
        if "SQLite" in b.headings and backend != "sqlite":
            continue
        if "PostgreSQL" in b.headings and backend != "postgres":
            continue
        out.append(b)
    missing = [s for s in CHECKED if not any(s in b.headings for b in blocks)]
    if missing:
        raise CheckFailed("README.md has no ```sh block under " + ", ".join(repr(s) for s in missing))
    return out


def read_env_file(path):
    """NAME=value lines as systemd's EnvironmentFile= reads them."""
    env = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[name.strip()] = value
    return env


class Server:
    """The built binary, run as the service would run it."""

    def __init__(self, binary, data, env_file, log_dir):
        self.binary, self.data, self.env_file, self.log_dir = binary, data, env_file, log_dir
        self.proc, self.port, self.starts = None, None, 0

    def start(self, assignments=None):
        if self.proc:
            self.stop()
        env = {k: v for k, v in os.environ.items() if k not in OWNED}
        env.update({"NO_COLOR": "1", "VELMORA_LOG": "info"})
        env.update(read_env_file(self.env_file))
        env.update(assignments or {})
        env["BIND_ADDR"] = "127.0.0.1:0"
        self.starts += 1
        self.log = self.log_dir / f"server-{self.starts}.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen([str(self.binary)], cwd=self.data, env=env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = re.search(r" listening addr=127\.0\.0\.1:(\d+)\n", self.log.read_text(errors="replace"))
            if found:
                self.port = int(found.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        text = self.log.read_text(errors="replace")
        self.stop()
        raise CheckFailed("the server did not start:\n" + text)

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


def substitute(block, values):
    lines = []
    for line in block.text.splitlines():
        m = ASSIGNMENT.match(line)
        if m and m.group(1) in SUBSTITUTED:
            if m.group(2) != SUBSTITUTED[m.group(1)]:
                raise CheckFailed(f"{block.where()}: {m.group(1)}= is {m.group(2)!r}, the check expects "
                                  f"{SUBSTITUTED[m.group(1)]!r} (change both together)")
            line = f"{m.group(1)}={shlex.quote(values[m.group(1)]())}"
        for path in FORBIDDEN_PATHS:
            if path in line:
                raise CheckFailed(f"{block.where()}: {line.strip()!r} names {path}; set a variable of "
                                  "SUBSTITUTED instead")
        lines.append(line)
    return lines


def run_pass(backend, source, binary, database_url):
    work = Path(tempfile.mkdtemp(prefix=f"velmora-readme-{backend}-"))
    data, backup, terminal = work / "data", work / "backup", work / "terminal"
    for d in (data, terminal):
        d.mkdir()
    env_file = work / "velmora.env"
    settings = {"PROGRESS_HMAC_SECRET": secrets.token_hex(32)}
    if backend == "postgres":
        settings.update({"DATABASE_URL": database_url, "RUN_SEED": "1"})
    else:
        settings["DATABASE_URL"] = f"sqlite:{data}/velmora.db"
    env_file.write_text("".join(f"{k}={v}\n" for k, v in settings.items()))
    server = Server(binary, data, env_file, work)
    shell_env = {k: v for k, v in os.environ.items() if k not in OWNED}
    shell = Shell(terminal, shell_env)
    values = {
        "api": lambda: f"http://127.0.0.1:{server.port}",
        "data": lambda: str(data),
        "backup": lambda: str(backup),
        "env_file": lambda: str(env_file),
        "new_db": lambda: (database_url.rsplit("/", 1)[1] + "_restored") if database_url else "unused",
    }
    api_set, ran, skipped, expectations = False, 0, 0, 0
    try:
        for block in selected(read_blocks(source / "README.md"), backend):
            if block.text.lstrip().startswith(INTERACTIVE):
                skipped += 1
                continue
            ran += 1
            lines = substitute(block, values)
            segment, expected = [], []

            def flush():
                nonlocal expectations
                script = "\n".join(segment)
                try:
                    out = shell.run(script)
                except CheckFailed as e:
                    raise CheckFailed(f"{block.where()}:\n{script}\n-- {e}\n-- server log:\n"
                                      f"{server.log.read_text(errors='replace')[-3000:] if server.starts else ''}")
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
                    if run_sh:
                        assignments = dict(w.split("=", 1) for w in shlex.split(run_sh.group(1)))
                        server.start(assignments)
                    elif systemctl.group(1) == "stop":
                        server.stop()
                    else:
                        server.start()
                    if server.proc and api_set:
                        shell.run(f"api={shlex.quote(values['api']())}")
                else:
                    if ASSIGNMENT.match(line) and ASSIGNMENT.match(line).group(1) == "api":
                        api_set = True
                    segment.append(line)
            flush()
    finally:
        shell.close()
        server.stop()
    shutil.rmtree(work, ignore_errors=True)
    return ran, skipped, expectations


def psql(url, statement):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", statement], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "PGOPTIONS": "-c client_min_messages=warning"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path, help="the repository (README.md)")
    parser.add_argument("--binary", required=True, type=Path, help="the built server")
    args = parser.parse_args()

    passes = [("sqlite", None)]
    base = os.environ.get("TEST_DATABASE_URL", "")
    name = "velmora_readme_" + secrets.token_hex(6)
    if base:
        psql(base, f"CREATE DATABASE {name}")
        passes.append(("postgres", base.rsplit("/", 1)[0] + "/" + name))
    def one_pass(backend, url):
        try:
            ran, skipped, expectations = run_pass(backend, args.source, args.binary.resolve(), url)
            return True, (f"ok   {backend}: {ran} blocks run, {expectations} answers as shown, "
                          f"{skipped} interactive skipped")
        except CheckFailed as e:
            return False, f"FAIL {backend}: {e}"

    failed = 0
    try:
        # The passes share nothing but the binary: they run side by side.
        with concurrent.futures.ThreadPoolExecutor(len(passes)) as pool:
            for ok, report in pool.map(lambda p: one_pass(*p), passes):
                failed += not ok
                print(report)
        if not base:
            print("skip postgres: TEST_DATABASE_URL is unset")
    finally:
        if base:
            for db in (name, name + "_restored"):
                psql(base, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
    print(f"{len(passes) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
