#!/usr/bin/env python3
"""Checks deploy/velmora.service with deploy/velmora.env as they are shipped.

  verify  systemd-analyze verify on the unit and on an instance of
          deploy/velmora@.service (their ExecStart pointed at the built
          binary, which is not installed here); any warning fails. The
          instance unit must be velmora.service line for line but for what
          makes it one more server beside it: its Description names the
          instance, it is PartOf= and WantedBy= velmora.service, and it reads
          a second environment file of its own after the shared one.
  start   the unit's layout made in a temporary root: the binary at
          ExecStart, the content at CONTENT_DIR, the environment file at
          EnvironmentFile, the working directory; then the binary started as
          the unit starts it (from WorkingDirectory, with Environment= and
          the environment file, every absolute path of the file moved into
          the root), and checked: it listens, answers /api/health, has seeded
          the catalogue from the installed content, wrote its data under
          ReadWritePaths only (ProtectSystem=strict makes the rest read-only)
          and stops cleanly on SIGTERM within TimeoutStopSec. The unit is
          Type=notify: the server gets a NOTIFY_SOCKET of the test's own, and
          its "READY=1" must come from the main process once it listens
          (/api/health answers at once), "STOPPING=1" on SIGTERM.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

# What the server needs the unit to say, beyond what verify checks.
REQUIRED = {
    "Type": "notify",
    "NotifyAccess": "main",
    "Restart": "on-failure",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "PrivateTmp": "yes",
    "ProtectHome": "yes",
}
HIDDEN = ("/home", "/root", "/run/user", "/tmp", "/var/tmp")  # ProtectHome, PrivateTmp


class CheckFailed(Exception):
    pass


def unit_lines(path):
    """(section, name, value) of every setting of a unit file, in order."""
    section, out = None, []
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        name, _, value = line.partition("=")
        out.append((section, name.strip(), value.strip()))
    return out


def read_unit(path):
    """The [Service] settings: name -> list of values, in order."""
    out = {}
    for section, name, value in unit_lines(path):
        if section == "[Service]":
            out.setdefault(name, []).append(value)
    return out


def one(unit, name):
    values = unit.get(name)
    if not values or len(values) != 1:
        raise CheckFailed(f"the unit needs exactly one {name}= (has {values})")
    return values[0]


def read_env_file(path):
    """NAME=value lines as systemd's EnvironmentFile= reads them."""
    env = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, eq, value = line.partition("=")
        if not eq:
            raise CheckFailed(f"the environment file has a line that is no NAME=value: {line!r}")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[name.strip()] = value
    return env


class NotifySocket:
    """The service manager's end of the readiness protocol: a datagram socket
    that learns each sender's process id, as systemd's does for NotifyAccess."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(str(path))
        self.path = path

    def receive(self, timeout, alive=lambda: True):
        """(message, sender pid) of the next datagram, or None after `timeout`
        seconds or once `alive()` is false."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and alive():
            self.sock.settimeout(0.05)
            try:
                data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            pid = None
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("=iII", payload[:12])[0]
            return data.decode(errors="replace"), pid
        return None

    def close(self):
        self.sock.close()


def under(path, roots):
    return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)


def written_paths(env):
    """The database file and the content store, as the environment file sets them."""
    out = []
    url = env.get("DATABASE_URL", "sqlite:velmora.db")
    if url.startswith("sqlite:") and url != "sqlite::memory:":
        out.append(url.removeprefix("sqlite:").removeprefix("//"))
    out.append(env.get("SCENES_DIR", "./data/scenes"))
    return out


def check_instance_unit(source):
    """velmora@.service is velmora.service but for the lines that make it an instance beside it."""
    single = unit_lines(source / "deploy" / "velmora.service")
    instance = unit_lines(source / "deploy" / "velmora@.service")
    shared_env = [v for sec, n, v in single if (sec, n) == ("[Service]", "EnvironmentFile")]
    own_env = [v for sec, n, v in instance if (sec, n) == ("[Service]", "EnvironmentFile")]
    if len(shared_env) != 1 or own_env[:1] != shared_env or len(own_env) != 2 or "%i" not in own_env[1]:
        raise CheckFailed(f"velmora@.service must read {shared_env} and then a file of the instance's own (%i), "
                          f"not {own_env}: an Environment= line would not override the shared file")
    expected = []
    for sec, n, v in single:
        if (sec, n) == ("[Unit]", "Description"):
            expected.append((sec, n, v + " %i"))
        elif (sec, n) == ("[Install]", "WantedBy"):
            expected.append((sec, n, "velmora.service"))
        else:
            expected.append((sec, n, v))
        if (sec, n) == ("[Unit]", "After"):
            expected.append((sec, "PartOf", "velmora.service"))
        if (sec, n) == ("[Service]", "EnvironmentFile"):
            expected.append((sec, n, own_env[1]))
    if instance != expected:
        diff = [f"  {a} | {b}" for a, b in zip(expected + [None] * len(instance), instance + [None] * len(expected))
                if a != b][:5]
        raise CheckFailed("velmora@.service differs from velmora.service beyond the instance's lines "
                          "(expected | found):\n" + "\n".join(diff))


def verify(source, binary):
    check_instance_unit(source)
    with tempfile.TemporaryDirectory(prefix="velmora-unit-") as tmp:
        for name in ("velmora.service", "velmora@.service"):
            unit_file = source / "deploy" / name
            exec_start = one(read_unit(unit_file), "ExecStart")
            text = unit_file.read_text(encoding="utf-8")
            (Path(tmp) / name).write_text(text.replace(f"ExecStart={exec_start}", f"ExecStart={binary}"),
                                          encoding="utf-8")
        # The template is verified as an instance of it, beside the unit it
        # is part of.
        for unit in ("velmora.service", "velmora@2.service"):
            run = subprocess.run(["systemd-analyze", "verify", "--man=no", str(Path(tmp) / unit)],
                                 capture_output=True, text=True)
            said = (run.stdout + run.stderr).strip()
            if run.returncode != 0 or said:
                raise CheckFailed(f"systemd-analyze verify {unit} (status {run.returncode}):\n{said}")


def start(source, binary):
    unit = read_unit(source / "deploy" / "velmora.service")
    for name, value in REQUIRED.items():
        if one(unit, name) != value:
            raise CheckFailed(f"the unit has {name}={one(unit, name)}, the server's set-up needs {value}")
    user = one(unit, "User")
    workdir, env_path, exec_start = one(unit, "WorkingDirectory"), one(unit, "EnvironmentFile"), one(unit, "ExecStart")
    read_write = " ".join(unit.get("ReadWritePaths", [])).split()
    shipped = read_env_file(source / "deploy" / "velmora.env")
    for name in ("DATABASE_URL", "SCENES_DIR", "CONTENT_DIR"):
        if name not in shipped:
            raise CheckFailed(f"deploy/velmora.env sets no {name}: the defaults depend on the working directory "
                              "or on the clone")

    # Every path the server writes must be writable under ProtectSystem=strict,
    # and every path it reads must not be hidden from it.
    for path in written_paths(shipped) + [workdir]:
        if not path.startswith("/"):
            raise CheckFailed(f"{path!r} in deploy/velmora.env depends on the working directory: make it absolute")
        if not under(path, read_write):
            raise CheckFailed(f"the server writes {path}, which is outside ReadWritePaths={' '.join(read_write)}")
    for path in [shipped["CONTENT_DIR"], exec_start, env_path]:
        if not path.startswith("/") or under(path, HIDDEN):
            raise CheckFailed(f"{path!r} must be absolute and outside {', '.join(HIDDEN)} (ProtectHome, PrivateTmp)")
    # The README's steps install the binary and the content where the unit
    # and the environment file expect them: `cmake --install build` puts the
    # server in bin/ of the default prefix (tests/ops/install_upgrade.py
    # checks what it installs).
    if exec_start != "/usr/local/bin/velmora":
        raise CheckFailed(f"the unit starts {exec_start}; cmake --install build puts the server in "
                          "/usr/local/bin/velmora")
    readme = (source / "README.md").read_text(encoding="utf-8")
    for step in ("cmake --install build\n", f"cp -r content {shipped['CONTENT_DIR']}\n",
                 f"deploy/velmora.env {env_path}\n",
                 f"--home-dir {workdir} --shell /usr/sbin/nologin {user}\n",
                 f"install -d -o {user} -g {user} -m 0750 {workdir}\n"):
        if step not in readme:
            raise CheckFailed(f"README.md has no step {step.strip()!r}")

    root = Path(tempfile.mkdtemp(prefix="velmora-service-root-"))
    inside = lambda p: Path(str(root) + p)  # noqa: E731
    try:
        inside(exec_start).parent.mkdir(parents=True)
        shutil.copy2(binary, inside(exec_start))
        shutil.copytree(source / "content", inside(shipped["CONTENT_DIR"]))
        inside(workdir).mkdir(parents=True, exist_ok=True)  # CONTENT_DIR may lie inside it
        # The file as the README installs it: the secret filled in, and here
        # every absolute path moved into the root, the port left to the system.
        env_text = []
        for line in (source / "deploy" / "velmora.env").read_text(encoding="utf-8").splitlines():
            line = re.sub(r"^PROGRESS_HMAC_SECRET=$", f"PROGRESS_HMAC_SECRET={secrets.token_hex(32)}", line)
            line = re.sub(r"^([A-Z_]+=(?:sqlite:)?)(/)", lambda m: m.group(1) + str(root) + "/", line)
            line = re.sub(r"^BIND_ADDR=.*", "BIND_ADDR=127.0.0.1:0", line)
            env_text.append(line)
        inside(env_path).parent.mkdir(parents=True)
        inside(env_path).write_text("\n".join(env_text) + "\n", encoding="utf-8")
        before = {p: p.stat().st_mtime_ns for p in root.rglob("*")}

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for assignment in " ".join(unit.get("Environment", [])).split():
            name, _, value = assignment.partition("=")
            env[name] = value
        env.update(read_env_file(inside(env_path)))
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        log = root / "journal.log"
        notify = NotifySocket(root / "notify")
        env["NOTIFY_SOCKET"] = str(notify.path)
        started = time.monotonic()
        with open(log, "wb") as out:
            proc = subprocess.Popen([str(inside(exec_start))], cwd=inside(workdir), env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            # systemd counts the start as done at READY=1 and runs the next
            # command at once: the server must answer then, without a retry.
            ready = notify.receive(60, alive=lambda: proc.poll() is None)
            ready_secs = time.monotonic() - started
            if ready is None:
                raise CheckFailed("the installed server did not say READY=1:\n" + log.read_text(errors="replace"))
            if ready != ("READY=1", proc.pid):
                raise CheckFailed(f"the first notification was {ready}, not READY=1 from the server (pid {proc.pid})")
            found = re.search(r" listening addr=127\.0\.0\.1:(\d+)\n", log.read_text(errors="replace"))
            if not found:
                raise CheckFailed("READY=1 came before the server logged where it listens:\n" +
                                  log.read_text(errors="replace"))
            api = f"http://127.0.0.1:{found.group(1)}"
            try:
                health = json.load(urllib.request.urlopen(api + "/api/health", timeout=30))
            except OSError as e:
                raise CheckFailed(f"/api/health right after READY=1: {e}")
            if health.get("status") != "ok" or health.get("backend") != "sqlite":
                raise CheckFailed(f"/api/health answered {health}")
            print(f"READY=1 {ready_secs:.3f}s after the start")
            slugs = [p["slug"] for p in json.load(urllib.request.urlopen(api + "/api/professions", timeout=30))]
            if "koch" not in slugs:
                raise CheckFailed(f"the catalogue was not seeded: {slugs}")
            journal = log.read_text(errors="replace")
            seeded_from = f"content_dir={inside(shipped['CONTENT_DIR'])}"
            if seeded_from not in journal:
                raise CheckFailed(f"the log does not say {seeded_from!r}:\n{journal}")
            if "\x1b[" in journal:
                raise CheckFailed("the log has colours; the unit's Environment= should set NO_COLOR=1")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            stop_secs = int(re.sub(r"s$", "", one(unit, "TimeoutStopSec")))
            try:
                status = proc.wait(timeout=stop_secs)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise CheckFailed(f"the server did not stop within TimeoutStopSec={stop_secs}s of SIGTERM")
            finally:
                after = []
                while (said := notify.receive(0.2)) is not None:
                    after.append(said)
                notify.close()
        if status != 0:
            raise CheckFailed(f"the server ended with status {status} on SIGTERM:\n{log.read_text(errors='replace')}")
        if after != [("STOPPING=1", proc.pid)]:
            raise CheckFailed(f"after SIGTERM the server notified {after}, not STOPPING=1 once")
        db = inside(shipped["DATABASE_URL"].removeprefix("sqlite:"))
        if not db.is_file() or not any(inside(shipped["SCENES_DIR"]).rglob("*")):
            raise CheckFailed(f"no database at {db} or nothing in the content store")
        writable = [inside(p) for p in read_write]
        changed = [p for p in root.rglob("*") if p not in (log, notify.path) and before.get(p) != p.stat().st_mtime_ns
                   and not any(p == w or w in p.parents for w in writable)]
        if changed:
            raise CheckFailed("the server wrote outside ReadWritePaths: " + ", ".join(map(str, changed)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["verify", "start"])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--binary", required=True, type=Path)
    args = parser.parse_args()
    try:
        (verify if args.what == "verify" else start)(args.source, args.binary.resolve())
    except CheckFailed as e:
        print(f"FAIL {args.what}: {e}")
        print("0 passed, 1 failed")
        return 1
    print(f"ok   {args.what}")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
