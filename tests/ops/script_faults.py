"""The operating scripts on a bad day, for the README check (readme_commands.py).

The scripts run as the README's install put them (cmake --install into the
check's folder for the machine's root), with a folder of the check's first
on their PATH: a program there for each program the scripts run, which
counts and logs the call and runs the real one, but at one chosen call
(by its number, or the first call that matches a pattern) fails it, slows
it, or sends the script's whole process group a signal (KILL for a reboot
or the OOM killer; HUP for a lost ssh session; INT for Ctrl-C; TERM):
before the real one runs, or once it has done its work and before it
returns. A dry run's log tells how many calls a run makes and which is the
stop, so that a fault is tried at each of them.

The backup: killed at each call (each run getting past what the one killed
a call earlier left), must leave only whole copies (every copy with a
MANIFEST is as it records), and a run after every fifth kill and the last
must make a whole one; the restore then takes the newest. Two at once must both end well, or the
one that fails must say so and leave the other's copy whole. A copy of an
empty content folder, and settings the scripts refuse, must change nothing.
A backup while a writer holds the SQLite file waits for it.
Pruning keeps the newest whole copies of the kind made, and every copy of
the other kind, and the last release's day folders that hold only what a
killed run left. The restore: failed or signalled at each call from the
stop to the start, the servers must run again on the data that was there,
nothing left beside it; signalled once the start has taken effect, the
restore must stand, with the servers on what the settings name; a
restore of the wrong copy, then --back in the same second, must end with
the data as before; a copy named by its path is exactly that folder, one
named through a link the folder the link leads to, with the store beside
that; a restore behind the lock says that it waits. No run puts a secret
of the settings into a program's arguments (the log of each call).
"""

import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

# What the scripts run that is not a shell builtin (the two that find the
# library, dirname and readlink, run before there is anything to break).
PROGRAMS = ("sqlite3", "pg_dump", "pg_restore", "psql", "createdb", "dropdb", "rsync", "cp", "mv", "rm", "mkdir",
            "find", "sort", "sha256sum", "sync", "chown", "chmod", "cmp", "diff", "grep", "awk", "stat", "date",
            "mktemp", "flock", "systemctl", "curl", "python3")

SHIM = r'''#!/bin/bash
# A program of the fault harness: counts and logs the call; at call
# FAULT_AT it fails, or signals the script's process group: before the real
# one runs, or (FAULT_WHEN=after) once the real one has done its work, and
# then it returns a second late, as a systemctl start does that waits for a
# server that seeds. Calls of the programs of FAULT_SLOW wait
# FAULT_SLOW_SECONDS first; with FAULT_NOW, date tells that time. Then the
# real one.
name=${0##*/}
real=$(PATH=$FAULT_REAL_PATH command -v -- "$name") || { echo "$name: not found" >&2; exit 127; }
n=$(( $(< "$FAULT_COUNTER") + 1 ))
echo "$n" > "$FAULT_COUNTER"
printf '%s %s\n' "$n" "$name $*" >> "$FAULT_LOG"
if [[ " ${FAULT_SLOW:-} " == *" $name "* ]]; then sleep "$FAULT_SLOW_SECONDS"; fi
if [[ $name == date && -n ${FAULT_NOW:-} && " $* " != *" -d "* ]]; then set -- -d "@$FAULT_NOW" "$@"; fi
# With FAULT_MATCH (a pattern of the call, its name and arguments), the
# fault comes at the FAULT_AT-th call that matches it, not at call FAULT_AT.
hit=
if [[ -n ${FAULT_MATCH:-} ]]; then
    # shellcheck disable=SC2053 # a pattern
    if [[ "$name $*" == $FAULT_MATCH ]]; then
        m=$(( $(< "$FAULT_COUNTER.match") + 1 ))
        echo "$m" > "$FAULT_COUNTER.match"
        [[ $m != "${FAULT_AT:-0}" ]] || hit=1
    fi
elif [[ $n == "${FAULT_AT:-0}" ]]; then
    hit=1
fi
if [[ -n $hit ]]; then
    if [[ ${FAULT_WHEN:-before} == after ]]; then
        status=0
        "$real" "$@" || status=$?
        case $FAULT_KIND in
        fail) echo "$name: failed by the fault harness once it had done its work" >&2; exit 1 ;;
        *) kill -s "$FAULT_KIND" -- "-$FAULT_PGID"; sleep 1; exit "$status" ;;
        esac
    fi
    case $FAULT_KIND in
    fail) echo "$name: failed by the fault harness" >&2; exit 1 ;;
    *) kill -s "$FAULT_KIND" -- "-$FAULT_PGID"; sleep 1; exit 1 ;;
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

    def start(self, args, at=0, kind="fail", when="before", match="", slow=(), slow_seconds=0, env=None):
        self.runs += 1
        counter, log = self.p.work / f"fault-{self.runs}.count", self.p.work / f"fault-{self.runs}.log"
        counter.write_text("0")
        Path(f"{counter}.match").write_text("0")
        log.write_text("")
        run_env = {**self.p.script_env, **(env or {}), "FAULT_REAL_PATH": self.p.script_env["PATH"],
                   "FAULT_COUNTER": str(counter), "FAULT_LOG": str(log), "FAULT_AT": str(at), "FAULT_KIND": kind,
                   "FAULT_WHEN": when, "FAULT_MATCH": match,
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
        logged = log.read_text()
        # The log holds every program's arguments, as ps shows them to
        # every user: no secret of the settings (PGPASSWORD among them).
        for kind, value in self.p.secrets():
            if value in logged:
                raise self.failed(f"{args[0]} {' '.join(map(str, args[1:]))}: {kind} is an argument of a program "
                                  "it ran, which every user of the machine can read")
        calls = [line.split(" ", 1)[1] for line in logged.splitlines()]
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
        # the last release's runs that were killed: day folders with nothing
        # but what they had not finished, one old enough to go, one not
        unfinished = []
        for days in (45, 2):
            folder = self.p.backup / time.strftime("%Y-%m-%d", time.localtime(time.time() - days * 86400))
            (folder / "content.partial").mkdir(parents=True)
            (folder / f"{self.p.copy_name()}.partial").write_bytes(b"cut off")
            unfinished.append(folder)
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
        if unfinished[0] in left or unfinished[1] not in left:
            raise self.failed(f"pruning should remove the unfinished day folder {unfinished[0].name} of the last "
                              f"release, 45 days old, and keep {unfinished[1].name}, 2 days old; it left "
                              f"{sorted(d.name for d in left)}")
        self.drop_copies(before)

    # ---- the restore

    def restore_after_stop(self, live_state, agree):
        """A restore failed, or signalled, at each call from its stop to its
        start: before the call, and once the call has done its work (the
        signal, held off, must still find that work in the journal). At the
        start, once the servers run on the copy: a signal undoes nothing,
        and a start that fails is put back only once the servers are
        stopped again. `agree(what)` fails unless the servers run on what
        the settings name (a write then survives a restart)."""
        restore = self.script("velmora-restore")
        status, printed, calls = self.run([restore])
        if status != 0:
            raise self.failed(f"a restore under the fault harness failed ({status}): {printed}")
        self.run([restore, "--drop-old"])
        # From the stop to the start that ends the restore: what comes after
        # is the removal of its own scratch folder.
        stop = next(i for i, c in enumerate(calls) if c.startswith("systemctl stop"))
        start = max(i for i, c in enumerate(calls) if c.startswith("systemctl start"))
        last_move = max(i for i, c in enumerate(calls) if c.startswith("mv "))
        # What it puts in place is on the disk before the stop, and so are its
        # renames before the start (a power cut then leaves no short file).
        if not any(c.startswith("sync -f ") for c in calls[:stop]) or \
                not any(c.startswith("sync ") for c in calls[last_move:start]):
            raise self.failed(f"a restore should write its copies to the disk before the stop and its renames "
                              f"before the start; its calls:\n" + "\n".join(calls))
        tried = 0
        # Each call by its name and arguments (the time of the run in the
        # names left open): a run may make a rename fewer or more than the
        # one above (a -wal that is there or not), which would move a fault
        # given by the call's number. Those of a -wal, -shm or -journal are
        # left out: they may not come at all.
        for at in range(stop + 1, start + 2):
            call = calls[at - 1]
            if re.match(r"mv .*-(wal|shm|journal)$", call):
                continue
            pattern = re.sub(r"replaced-\d{4}-\d\d-\d\d_\d{6}(?:_\d+)?", "replaced-*",
                             re.sub(r"([*?\[\]\\])", r"\\\1", call))
            faults = [("before", kind) for kind in ("fail", *SIGNALS)]
            if at == start + 1:
                faults += [("after", kind) for kind in ("fail", *SIGNALS)]
            else:
                # a rename never fails once made; a signal after it is taken
                # in turn, one kind at each call
                faults += [("after", SIGNALS[at % len(SIGNALS)])] + ([("after", "fail")] if call[:3] != "mv " else [])
            for when, kind in faults:
                what = f"a restore {'failed' if kind == 'fail' else 'given SIG' + kind} " \
                       f"{'once it made' if when == 'after' else 'at'} call {at} ({call[:70]})"
                before = live_state()
                status, printed, _ = self.run([restore], at=1, match=pattern, kind=kind, when=when)
                lines = printed.strip().splitlines()
                if when == "after" and at == start + 1 and kind != "fail":
                    self.signal_at_start(what, kind, status, lines, before, live_state())
                else:
                    if status == 0 or len(lines) != 1 or not lines[0].startswith("velmora-restore: ") or \
                            "put back what was there and started the servers again" not in lines[0]:
                        raise self.failed(f"{what}: it should say in one line that it put back what was there and "
                                          f"started the servers; it printed (exit status {status}):\n{printed}")
                    after = live_state()
                    for part in before:
                        if before[part] != after[part]:
                            raise self.failed(f"{what} changed the {part}: {before[part]} became {after[part]}")
                if when == "after" and at == start + 1:
                    agree(what)
                tried += 1
        return tried

    def signal_at_start(self, what, kind, status, lines, before, after):
        """A signal once the servers run on the copy: the restore stands."""
        signum = getattr(signal, f"SIG{kind}")
        if status != 128 + signum or len(lines) != 3 or not lines[0].startswith("restored ") or \
                not lines[1].startswith("kept what it replaced") or \
                not re.fullmatch(rf"velmora-restore: stopped by SIG{kind} as it started the servers on what it put "
                                 r"in place, which stays: nothing undone \(velmora-restore --back \S+ puts back what "
                                 r"it replaced\)", lines[2]):
            raise self.failed(f"{what}: the restore should stand and say so, exit status {128 + signum}; it printed "
                              f"(exit status {status}):\n" + "\n".join(lines))
        if after["servers"] != before["servers"]:
            raise self.failed(f"{what}: the servers {before['servers']} became {after['servers']}")
        if after["data"] == before["data"] and after["settings"] == before["settings"]:
            raise self.failed(f"{what}: the data and the settings are as before, not the copy's")
        left = [p.name for folder in (self.p.data, self.p.config) for p in folder.iterdir()
                if p.name.endswith(".partial")]
        if left:
            raise self.failed(f"{what} left {left}")

    def wrong_copy_and_back(self, accounts, add_account, agree):
        """A restore of an older copy, then --back in the same second (as a
        fast machine may run them), given Ctrl-C once its start has brought
        the servers up: the accounts and the content folder as before the
        restore, the servers on them; and the lines of the settings that
        changed after the restore as they were then, but DATABASE_URL."""
        restore = self.script("velmora-restore")
        copies = [d for d in self.copies() if (d / "MANIFEST").exists() and self.p.copy_kind(d) == self.p.backend]
        add_account("nach-der-sicherung")
        before = accounts()
        content_before = self.p.tree_digest(self.p.content_dir())
        url_before = self.p.settings_lines()["DATABASE_URL"]
        now = {"FAULT_NOW": str(int(time.time()))}
        status, printed, _ = self.run([restore, copies[0]], env=now)
        found = re.search(r"\(velmora-restore --back (\S+) puts it back\)", printed)
        if status != 0 or not found:
            raise self.failed(f"a restore of {copies[0].name} failed ({status}): {printed}")
        if "nach-der-sicherung" in accounts():
            raise self.failed("the restore of an older copy kept an account made after it")
        # settings changed after the restore: a value, and a line added
        env_text = self.p.env_file.read_text(encoding="utf-8")
        self.p.env_file.write_text(env_text.replace("VELMORA_CHECK_SPACES=Mein Passwort 2024",
                                                    "VELMORA_CHECK_SPACES=Ein neues Passwort")
                                   + "VELMORA_CHECK_LATER='after the restore'\n", encoding="utf-8")
        later = self.p.settings_lines()
        status, printed2, _ = self.run([restore, "--back", found.group(1)], env=now, at=1,
                                       match="systemctl start velmora", kind="INT", when="after")
        if status != 128 + signal.SIGINT or \
                not printed2.startswith(f"put back what the restore of {found.group(1)} replaced\n") or \
                not re.search(r"\nvelmora-restore: stopped by SIGINT as it started the servers on what it put in "
                              r"place, which stays: nothing undone \(velmora-restore --back \S+_2 puts back", printed2):
            raise self.failed(f"--back {found.group(1)} in the second of its restore, given Ctrl-C once its start "
                              f"took effect, should stand and say so (exit status 130); it printed (exit status "
                              f"{status}):\n{printed2}")
        if accounts() != before:
            raise self.failed(f"after the restore and --back the accounts are {accounts()}, not {before}")
        agree("--back given Ctrl-C once its start took effect")
        if self.p.tree_digest(self.p.content_dir()) != content_before:
            raise self.failed("after the restore and --back the content folder is not as before")
        now_lines = self.p.settings_lines()
        if now_lines["DATABASE_URL"] != url_before or {**now_lines, "DATABASE_URL": ""} != {**later,
                                                                                                 "DATABASE_URL": ""}:
            raise self.failed(f"--back should change the DATABASE_URL line alone, back to {url_before!r}; the "
                              f"lines were {later}, and are {now_lines}")
        self.p.env_file.write_text(self.p.env_file.read_text(encoding="utf-8").replace(
            "VELMORA_CHECK_SPACES=Ein neues Passwort", "VELMORA_CHECK_SPACES=Mein Passwort 2024"), encoding="utf-8")
        # a database named twice in old-databases is dropped once
        old_list = self.p.config / "old-databases"
        if old_list.exists():
            old_list.write_text(old_list.read_text() * 2)
        status, printed3, _ = self.run([restore, "--drop-old"])
        dropped = re.findall(r"^dropped (\S+)$", printed3, re.M)
        if status != 0 or not re.search(r"^removed ", printed3, re.M) or len(dropped) != len(set(dropped)):
            raise self.failed(f"--drop-old after a restore and --back failed ({status}) or dropped a database "
                              f"twice: {printed3}")
        leftovers = [p.name for folder in (self.p.data, self.p.config) for p in folder.iterdir()
                     if ".replaced-" in p.name or p.name.endswith(".partial")]
        if leftovers:
            raise self.failed(f"--drop-old left {leftovers}")

    def named_copies(self, refused, live_state, scenes):
        """A copy named by its path is exactly that folder: the last
        release's day folder beside a newer copy of that day (the day alone
        names the newer); a copy outside the backup folder brings the
        content store's files of the scenes folder beside it, and without
        one is refused."""
        restore = self.script("velmora-restore")
        whole = [d for d in self.copies() if (d / "MANIFEST").exists() and self.p.copy_kind(d) == self.p.backend]
        newest = whole[-1]
        legacy = self.p.backup / newest.name[:10]
        copy = self.p.copy_name()
        shutil.copytree(newest / "content", legacy / "content")
        shutil.copy2(newest / copy, legacy / copy)
        elsewhere = self.p.work / "elsewhere"
        shutil.copytree(newest, elsewhere / "copy")
        shutil.copytree(self.p.backup / "scenes", elsewhere / "scenes")
        extra = b"a scene package that only the copy's own store holds"
        extra_name = hashlib.sha256(extra).hexdigest() + ".pck"
        (elsewhere / "scenes" / extra_name).write_bytes(extra)
        lonely = self.p.work / "lonely"
        shutil.copytree(newest, lonely / "copy")
        try:
            for arg, restored in ((legacy, legacy), (legacy.name, newest), (elsewhere / "copy", elsewhere / "copy")):
                status, printed, _ = self.run([restore, arg])
                if status != 0 or not re.match(rf"restored {re.escape(str(restored))}( into the database \S+)?\n",
                                               printed):
                    raise self.failed(f"velmora-restore {arg} should restore {restored}; it printed (exit status "
                                      f"{status}):\n{printed}")
            if not (scenes() / extra_name).exists():
                raise self.failed(f"a restore of {elsewhere / 'copy'} did not bring {extra_name} of "
                                  f"{elsewhere / 'scenes'}")
            before = live_state()
            status, printed, calls = self.p.run_script([restore, lonely / "copy"])
            refused("a restore of a copy without a content store beside it", "velmora-restore", status, printed)
            if calls or live_state() != before:
                raise self.failed(f"a restore of a copy without a content store beside it called {calls} or changed "
                                  "the service")
        finally:
            shutil.rmtree(legacy)
            shutil.rmtree(elsewhere)
            shutil.rmtree(lonely)
        status, printed, _ = self.run([restore, "--drop-old"])
        if status != 0:
            raise self.failed(f"--drop-old after the named copies failed ({status}): {printed}")

    def linked_copies(self, refused, live_state, scenes, agree, with_lines):
        """A copy named through a link is the folder the link leads to: a link
        in the backup folder to a copy kept elsewhere brings the content
        store's files of the scenes beside that copy (the backup folder's
        own scenes lack one of them); a link outside the backup folder to a
        copy without a store is refused, naming the folder the store should
        be in. The restore runs with CONTENT_DIR ending in a slash and a
        relative SCENES_DIR with "./" and a slash, which the server takes
        as the folders without them."""
        restore = self.script("velmora-restore")
        whole = [d for d in self.copies() if (d / "MANIFEST").exists() and self.p.copy_kind(d) == self.p.backend]
        kept = self.p.work / "kept"
        shutil.copytree(whole[-1], kept / "copy")
        shutil.copytree(self.p.backup / "scenes", kept / "scenes")
        extra = b"a scene package that only the store beside the linked copy holds"
        extra_name = hashlib.sha256(extra).hexdigest() + ".pck"
        (kept / "scenes" / extra_name).write_bytes(extra)
        linked = self.p.backup / "linked-copy"
        linked.symlink_to(kept / "copy")
        lonely = self.p.work / "lonely-kept"
        shutil.copytree(whole[-1], lonely / "copy")
        outside = self.p.work / "links"
        outside.mkdir()
        (outside / "copy").symlink_to(lonely / "copy")
        content = self.p.content_dir()
        relative_scenes = "./" + str(scenes().relative_to(self.p.data)) + "/"
        try:
            status, printed, _ = with_lines({"CONTENT_DIR": f"{content}/", "SCENES_DIR": relative_scenes},
                                            lambda: self.run([restore, linked]))
            if status != 0 or not printed.startswith(f"restored {linked}"):
                raise self.failed(f"velmora-restore {linked} (a link to {kept / 'copy'}) with CONTENT_DIR={content}/ "
                                  f"and SCENES_DIR={relative_scenes} should restore; it printed (exit status "
                                  f"{status}):\n{printed}")
            if not (scenes() / extra_name).exists():
                raise self.failed(f"a restore of {linked} did not bring {extra_name} of {kept / 'scenes'}, beside "
                                  "the copy the link leads to")
            agree(f"a restore of {linked}, CONTENT_DIR ending in a slash")
            before = live_state()
            status, printed, calls = self.p.run_script([restore, outside / "copy"])
            line = refused(f"a restore of {outside / 'copy'}, a link to a copy without a store beside it",
                           "velmora-restore", status, printed)
            store = Path(os.path.realpath(lonely)) / "scenes"
            if f"{store} is not there" not in line or calls or live_state() != before:
                raise self.failed(f"a restore of {outside / 'copy'} should be refused naming {store}, before any "
                                  f"systemctl; it said {line!r} and called {calls}")
        finally:
            linked.unlink()
            for folder in (kept, lonely, outside):
                shutil.rmtree(folder)
        status, printed, _ = self.run([restore, "--drop-old"])
        if status != 0:
            raise self.failed(f"--drop-old after the linked copies failed ({status}): {printed}")

    def restore_waits(self):
        """A restore behind a backup (here a run that holds the lock) says
        that it waits, then runs once the lock is free."""
        restore = self.script("velmora-restore")
        with open(self.p.backup / ".lock", "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            proc, _ = self.start([restore, "--drop-old"])
            ready, _, _ = select.select([proc.stdout], [], [], 60)
            said = proc.stdout.readline().decode(errors="replace") if ready else ""
            fcntl.flock(held, fcntl.LOCK_UN)
        out, _ = proc.communicate(timeout=300)
        if not said.startswith("velmora-restore: waiting for a backup or another restore to end") or \
                proc.returncode != 0:
            raise self.failed(f"a restore behind a held lock should say that it waits, then run; it said {said!r}, "
                              f"then (exit status {proc.returncode}) {out.decode(errors='replace')!r}")


def sqlite_accounts(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return sorted(r[0] for r in db.execute("SELECT username FROM users"))

