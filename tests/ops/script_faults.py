"""The operating scripts on a bad day, for the README check (readme_commands.py).

The scripts run as the README's install put them (cmake --install into the
check's folder for the machine's root), with a folder of the check's first
on their PATH: a program there for each program the scripts run, which
counts and logs the call and runs the real one, but at one chosen call
fails it, slows it, or sends the script's whole process group a signal
(KILL for a reboot or the OOM killer; HUP for a lost ssh session; INT for
Ctrl-C; TERM). A dry run's log tells how many calls a run makes and which is
the stop, so that a fault is tried at each of them.

The backup: killed at each call (each run getting past what the one killed
a call earlier left), must leave only whole copies (every copy with a
MANIFEST is as it records), and a run after every fifth kill and the last
must make a whole one; the restore then takes the newest. Two at once must both end well, or the
one that fails must say so and leave the other's copy whole. A copy of an
empty content folder, and settings the scripts refuse, must change nothing.
A backup while a writer holds the SQLite file waits for it.
Pruning keeps the newest whole copies of the kind made, and every copy of
the other kind. The restore: failed or signalled at each call after the
stop, the servers must run again on the data that was there, nothing left
beside it; a restore of the wrong copy, then --back, must end with the
data as before.
"""

import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time

# What the scripts run that is not a shell builtin (the two that find the
# library, dirname and readlink, run before there is anything to break).
PROGRAMS = ("sqlite3", "pg_dump", "pg_restore", "psql", "createdb", "dropdb", "rsync", "cp", "mv", "rm", "mkdir",
            "find", "sort", "sha256sum", "sync", "chown", "chmod", "cmp", "diff", "grep", "awk", "stat", "date",
            "mktemp", "flock", "systemctl", "curl", "python3")

SHIM = r'''#!/bin/bash
# A program of the fault harness: counts and logs the call; at call
# FAULT_AT it fails, or signals the script's process group; calls of the
# programs of FAULT_SLOW wait FAULT_SLOW_SECONDS first. Then the real one.
name=${0##*/}
real=$(PATH=$FAULT_REAL_PATH command -v -- "$name") || { echo "$name: not found" >&2; exit 127; }
n=$(( $(< "$FAULT_COUNTER") + 1 ))
echo "$n" > "$FAULT_COUNTER"
printf '%s %s\n' "$n" "$name $*" >> "$FAULT_LOG"
if [[ " ${FAULT_SLOW:-} " == *" $name "* ]]; then sleep "$FAULT_SLOW_SECONDS"; fi
if [[ $n == "${FAULT_AT:-0}" ]]; then
    case $FAULT_KIND in
    fail) echo "$name: failed by the fault harness" >&2; exit 1 ;;
    *) kill -s "$FAULT_KIND" -- "-$FAULT_PGID"; sleep 10; exit 1 ;;
    esac
fi
exec "$real" "$@"
'''

# What a manifest check runs: the library's own manifest of a copy, compared
# with the MANIFEST it holds.
WHOLE = r'''
set -euo pipefail
. "$1"
line=$(first_line "$2/MANIFEST")
{ echo "$line"; manifest "$2" .; } | cmp -s - "$2/MANIFEST"
'''

SIGNALS = ("HUP", "INT", "TERM")


class Faults:
    def __init__(self, p, failed):
        self.p, self.failed = p, failed
        self.bin = p.work / "fault-bin"
        self.bin.mkdir(exist_ok=True)
        shim = self.bin / "shim"
        shim.write_text(SHIM, encoding="utf-8")
        shim.chmod(0o755)
        for name in PROGRAMS:
            link = self.bin / name
            if not link.exists():
                link.symlink_to("shim")
        self.runs = 0

    # ---- running a script

    def start(self, args, at=0, kind="fail", slow=(), slow_seconds=0, env=None):
        self.runs += 1
        counter, log = self.p.work / f"fault-{self.runs}.count", self.p.work / f"fault-{self.runs}.log"
        counter.write_text("0")
        log.write_text("")
        run_env = {**self.p.script_env, **(env or {}), "FAULT_REAL_PATH": self.p.script_env["PATH"],
                   "FAULT_COUNTER": str(counter), "FAULT_LOG": str(log), "FAULT_AT": str(at), "FAULT_KIND": kind,
                   "FAULT_SLOW": " ".join(slow), "FAULT_SLOW_SECONDS": str(slow_seconds)}
        run_env["PATH"] = f"{self.bin}:{self.p.script_env['PATH']}"
        proc = subprocess.Popen(["bash", "-c", 'export FAULT_PGID=$$; exec "$@"', "fault", *map(str, args)],
                                env=run_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        return proc, log

    def run(self, args, **kw):
        """(exit status, what it printed, the calls it made) of one run."""
        proc, log = self.start(args, **kw)
        try:
            out, _ = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise self.failed(f"{args[0]} did not end within 300 s; its calls:\n{log.read_text()[-3000:]}")
        # What a signal left of the group (a call that slept on) goes too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        calls = [line.split(" ", 1)[1] for line in log.read_text().splitlines()]
        return proc.returncode, out.decode(errors="replace"), calls

    def script(self, name):
        return self.p.sbin / name

    # ---- what the backups hold

    def whole(self, folder):
        """Whether the copy FOLDER is as its MANIFEST records it."""
        return subprocess.run(["bash", "-c", WHOLE, "whole", str(self.p.common), str(folder)],
                              env=self.p.script_env).returncode == 0

    def copies(self):
        return sorted(d for d in self.p.backup.glob("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*") if d.is_dir())

    def check_copies(self, what):
        """Every copy the restore would take is whole."""
        for d in self.copies():
            if (d / "MANIFEST").exists() and not self.whole(d):
                raise self.failed(f"{what} left {d.name}, which is not as its MANIFEST records it")

    def drop_copies(self, keep):
        """Removes the copies that a test made, but those of `keep`."""
        for d in self.copies():
            if d not in keep:
                shutil.rmtree(d)

    # ---- the backup

    def backup_kills(self):
        backup = self.script("velmora-backup")
        kept = set(self.copies())
        status, printed, calls = self.run([backup])
        if status != 0 or printed:
            raise self.failed(f"a backup under the fault harness failed (exit status {status}):\n{printed}")
        # Each killed run is the next run after the one killed a call
        # earlier: it must get past what that one left, to the call at which
        # it is killed itself; every few kills, and after the last, a whole
        # run must make a whole copy.
        for at in range(1, len(calls) + 1):
            what = f"a backup killed at call {at} ({calls[at - 1][:80]})"
            status, printed, _ = self.run([backup], at=at, kind="KILL")
            if status != -signal.SIGKILL:
                raise self.failed(f"the backup after one killed a call earlier never reached call {at}: it "
                                  f"ended {status}:\n{printed}")
            self.check_copies(what)
            if at % 5 and at != len(calls):
                continue
            before = set(self.copies())
            status, printed, _ = self.run([backup])
            if status != 0 or printed:
                raise self.failed(f"the backup after {what} failed (exit status {status}):\n{printed}")
            made = set(self.copies()) - before
            if len(made) != 1 or not self.whole(next(iter(made))):
                raise self.failed(f"the backup after {what} made {sorted(m.name for m in made)}, not one whole copy")
            self.check_copies(f"the backup after {what}")
        newest = self.copies()[-1]
        self.drop_copies(kept | {newest})
        return len(calls), newest

    def two_at_once(self):
        """A slow backup and a second one started while it copies."""
        backup = self.script("velmora-backup")
        slow = ("sqlite3", "pg_dump")
        before = set(self.copies())
        first, first_log = self.start([backup], slow=slow, slow_seconds=2)
        deadline = time.monotonic() + 60
        while not re.search(r"^\d+ (sqlite3|pg_dump) ", first_log.read_text(), re.M):
            if time.monotonic() > deadline or first.poll() is not None:
                raise self.failed("the first of two backups at once never reached its database copy")
            time.sleep(0.05)
        second = self.run([backup])
        out, _ = first.communicate(timeout=300)
        if first.returncode != 0 or out or second[0] != 0 or second[1]:
            raise self.failed(f"two backups at once: the first ended {first.returncode} ({out.decode()!r}), the "
                              f"second {second[0]} ({second[1]!r})")
        made = set(self.copies()) - before
        if len(made) != 2 or not all(self.whole(d) for d in made):
            raise self.failed(f"two backups at once made {sorted(d.name for d in made)}, not two whole copies")
        # The second fails at its database copy while the first copies.
        status, printed, calls = self.run([backup])
        at = next(i + 1 for i, c in enumerate(calls) if c.startswith(("sqlite3 -readonly -batch", "pg_dump")))
        self.drop_copies(before | made)
        first, _ = self.start([backup], slow=slow, slow_seconds=2)
        time.sleep(0.5)
        status, printed, _ = self.run([backup], at=at, kind="fail")
        out, _ = first.communicate(timeout=300)
        lines = printed.strip().splitlines()
        if status == 0 or len(lines) != 1 or "failed by the fault harness" not in lines[0] or first.returncode != 0:
            raise self.failed(f"a backup that fails beside another: it ended {status} with {printed!r}, the other "
                              f"{first.returncode} with {out.decode()!r}")
        self.check_copies("a backup that failed beside another")
        self.drop_copies(before | made)

    def backup_beside_writer(self, stop, start):
        """A backup while a writer holds the SQLite file for a while (as a
        server does at its start, turning a restored copy to WAL): the
        backup waits for it, as the server waits for its own writers."""
        backup = self.script("velmora-backup")
        before = set(self.copies())
        stop()
        try:
            db = sqlite3.connect(self.p.data / "velmora.db", isolation_level=None)
            db.execute("PRAGMA locking_mode=EXCLUSIVE")
            db.execute("BEGIN EXCLUSIVE")
            proc, _ = self.start([backup])
            time.sleep(1.5)
            db.execute("COMMIT")
            db.close()
            out, _ = proc.communicate(timeout=300)
        finally:
            start()
        made = set(self.copies()) - before
        if proc.returncode != 0 or out or len(made) != 1 or not self.whole(next(iter(made))):
            raise self.failed(f"a backup while a writer held the database for 1.5 s ended {proc.returncode} "
                              f"({out.decode()!r}) and made {sorted(d.name for d in made)}, not one whole copy")
        self.drop_copies(before)

    def pruning(self, kind, other):
        """Old copies of both kinds and of an earlier release: the run keeps
        the newest 7 of its kind and every copy of the other kind."""
        backup = self.script("velmora-backup")
        newest = self.copies()[-1]
        before = set(self.copies())

        def dated(days):
            return time.strftime("%Y-%m-%d_023001", time.localtime(time.time() - days * 86400))

        old = []
        for days in range(30, 40):
            name = dated(days)
            shutil.copytree(newest, self.p.backup / name)
            old.append(self.p.backup / name)
        legacy = self.p.backup / time.strftime("%Y-%m-%d", time.localtime(time.time() - 50 * 86400))
        shutil.copytree(newest / "content", legacy / "content")
        shutil.copy2(newest / self.p.copy_name(), legacy / self.p.copy_name())
        others = []
        for days in range(60, 63):
            folder = self.p.backup / dated(days)
            folder.mkdir()
            (folder / "MANIFEST").write_text(f"velmora-backup {other}\n")
            others.append(folder)
        status, printed, _ = self.run([backup])
        if status != 0 or printed:
            raise self.failed(f"a backup with old copies to prune failed ({status}): {printed}")
        left = set(self.copies())
        ours = sorted(d for d in left if self.p.copy_kind(d) == kind)
        if len(ours) < 7:
            raise self.failed(f"pruning left {len(ours)} copies of its kind, not the newest 7 at least")
        too_old = [d for d in old[:] + [legacy] if d in left and d not in ours[-7:]]
        if too_old:
            raise self.failed(f"pruning kept {sorted(d.name for d in too_old)}, older than 14 days and not among "
                              "the newest 7")
        if (gone := [d.name for d in others if d not in left]):
            raise self.failed(f"pruning removed {gone}, copies of the other kind ({other})")
        self.drop_copies(before)

    # ---- the restore

    def restore_after_stop(self, live_state):
        """A restore failed, or signalled, at each call after its stop."""
        restore = self.script("velmora-restore")
        status, printed, calls = self.run([restore])
        if status != 0:
            raise self.failed(f"a restore under the fault harness failed ({status}): {printed}")
        self.run([restore, "--drop-old"])
        # From the stop to the start that ends the restore: what comes after
        # is the removal of its own scratch folder.
        stop = next(i for i, c in enumerate(calls) if c.startswith("systemctl stop"))
        start = max(i for i, c in enumerate(calls) if c.startswith("systemctl start"))
        tried = 0
        for at in range(stop + 1, start + 2):
            for kind in ("fail", *SIGNALS):
                what = f"a restore {'failed' if kind == 'fail' else 'given SIG' + kind} at call {at} " \
                       f"({calls[at - 1][:70]})"
                before = live_state()
                status, printed, _ = self.run([restore], at=at, kind=kind)
                lines = printed.strip().splitlines()
                if status == 0 or len(lines) != 1 or not lines[0].startswith("velmora-restore: ") or \
                        "put back what was there and started the servers again" not in lines[0]:
                    raise self.failed(f"{what}: it should say in one line that it put back what was there and "
                                      f"started the servers; it printed (exit status {status}):\n{printed}")
                after = live_state()
                for part in before:
                    if before[part] != after[part]:
                        raise self.failed(f"{what} changed the {part}: {before[part]} became {after[part]}")
                tried += 1
        return tried

    def wrong_copy_and_back(self, accounts, add_account):
        """A restore of an older copy, then --back: the accounts and the
        content folder as before the restore."""
        restore = self.script("velmora-restore")
        copies = [d for d in self.copies() if (d / "MANIFEST").exists()]
        add_account("nach-der-sicherung")
        before = accounts()
        content_before = self.p.tree_digest(self.p.content_dir())
        status, printed, _ = self.run([restore, copies[0]])
        found = re.search(r"\(velmora-restore --back (\S+) puts it back\)", printed)
        if status != 0 or not found:
            raise self.failed(f"a restore of {copies[0].name} failed ({status}): {printed}")
        if "nach-der-sicherung" in accounts():
            raise self.failed("the restore of an older copy kept an account made after it")
        status, printed2, _ = self.run([restore, "--back", found.group(1)])
        if status != 0 or not printed2.startswith(f"put back what the restore of {found.group(1)} replaced\n"):
            raise self.failed(f"--back {found.group(1)} failed ({status}): {printed2}")
        if accounts() != before:
            raise self.failed(f"after the restore and --back the accounts are {accounts()}, not {before}")
        if self.p.tree_digest(self.p.content_dir()) != content_before:
            raise self.failed("after the restore and --back the content folder is not as before")
        status, printed3, _ = self.run([restore, "--drop-old"])
        if status != 0 or not re.search(r"^removed ", printed3, re.M):
            raise self.failed(f"--drop-old after a restore and --back failed ({status}): {printed3}")
        leftovers = [p.name for folder in (self.p.data, self.p.config) for p in folder.iterdir()
                     if ".replaced-" in p.name or p.name.endswith(".partial")]
        if leftovers:
            raise self.failed(f"--drop-old left {leftovers}")


def sqlite_accounts(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return sorted(r[0] for r in db.execute("SELECT username FROM users"))

