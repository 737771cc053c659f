#!/usr/bin/env python3
"""`cmake --install` over a machine as the last release's README left it.

A folder stands for the machine's root (DESTDIR): what the last release's
README installed and made there, its three scripts and two units
(tests/data/last-release, as that README wrote them) in their places, the
units enabled, the settings of the service and of a second server, the
check's sign-in and its session, the data, the content, a day of backups
and the cron lines. Then `cmake --install BUILD` with DESTDIR, as this
README's Upgrading runs it:

  - every file this release installs is in place as the repository has it:
    the server, velmora-backup, velmora-restore and velmora-check with the
    library they share, the units (their ExecStart naming the installed
    server) where systemd reads them, the example settings; no older copy
    of a script or a unit is left where it would be used, and the units'
    enable links still name them;
  - every other file, folder and link is as it was: bytes, mode, target;
  - a second install changes nothing, not even a file's time;
  - the installed backup runs from its place (its library found beside it)
    on the last release's layout, and leaves the earlier day as it was.
"""

import argparse
import hashlib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCRIPTS = ("velmora-backup", "velmora-restore", "velmora-check")
UNITS = ("velmora.service", "velmora@.service")


class CheckFailed(Exception):
    pass


def write(root, path, data, mode):
    target = root / path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    target.write_bytes(data)
    target.chmod(mode)
    return target


def database(path):
    """A small database of the service: its migrations' table and an account."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as db:
        db.executescript("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY);"
                         "INSERT INTO schema_migrations VALUES (1);"
                         "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT);"
                         "INSERT INTO users VALUES ('u1', 'admin');")
    db.close()


def last_release(root, source):
    """The machine as the last release's README leaves it."""
    fixture = source / "tests" / "data" / "last-release"
    write(root, "/usr/local/bin/velmora", b"the last release's server\n", 0o755)
    for name in SCRIPTS:
        write(root, f"/usr/local/sbin/{name}", (fixture / name).read_bytes(), 0o700)
    for unit in UNITS:
        write(root, f"/etc/systemd/system/{unit}", (fixture / unit).read_bytes(), 0o644)
    for link, target in (("/etc/systemd/system/multi-user.target.wants/velmora.service",
                          "/etc/systemd/system/velmora.service"),
                         ("/etc/systemd/system/velmora.service.wants/velmora@2.service",
                          "/etc/systemd/system/velmora@.service")):
        (root / link.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / link.lstrip("/"))
    env = (source / "deploy" / "velmora.env").read_text(encoding="utf-8")
    env = env.replace("PROGRESS_HMAC_SECRET=\n", "PROGRESS_HMAC_SECRET=" + "ab" * 32 + "\n")
    # its paths into the folder that stands for the root
    env = env.replace("/var/lib/velmora", str(root / "var/lib/velmora"))
    env += "BOOTSTRAP_ADMIN_PASSWORD='Mein Passwort 2024 & $HOME'\n"
    write(root, "/etc/velmora/velmora.env", env, 0o600)
    write(root, "/etc/velmora/velmora-2.env", "BIND_ADDR=127.0.0.1:8081\n", 0o600)
    write(root, "/etc/velmora/check-login.json",
          '{"username":"monitor","password":"Waechter-2024","remember_me":true}\n', 0o600)
    write(root, "/etc/velmora/old-databases", "velmora\n", 0o600)
    write(root, "/etc/cron.d/velmora-check",
          "*/5 * * * * root /usr/local/sbin/velmora-check 2>&1 | logger -p user.err -t velmora-check\n", 0o644)
    write(root, "/etc/cron.d/velmora-backup",
          "30 2 * * * root /usr/local/sbin/velmora-backup 2>&1 | logger -p user.err -t velmora-backup\n", 0o644)
    data = root / "var/lib/velmora"
    database(data / "velmora.db")
    shutil.copytree(source / "content", data / "content")
    write(root, "/var/lib/velmora/data/scenes/" + "0" * 64 + ".pck", b"a scene package", 0o640)
    (data / "data/scenes/media").mkdir()
    write(root, "/var/lib/velmora-check/token.velmora", "Authorization: Bearer 0123456789abcdef\n", 0o600)
    day = root / "var/backups/velmora" / time.strftime("%Y-%m-%d", time.localtime(time.time() - 86400))
    database(day / "velmora.db")
    shutil.copytree(source / "content", day / "content")
    shutil.copy2(root / "etc/velmora/velmora.env", day / "velmora.env")
    write(root, "/var/backups/velmora/scenes/" + "0" * 64 + ".pck", b"a scene package", 0o640)
    return day


def snapshot(root):
    out = {}
    for path in sorted(root.rglob("*")):
        rel = "/" + str(path.relative_to(root))
        st = path.lstat()
        if path.is_symlink():
            out[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            out[rel] = ("folder", oct(st.st_mode & 0o7777))
        else:
            out[rel] = ("file", hashlib.sha256(path.read_bytes()).hexdigest(), oct(st.st_mode & 0o7777),
                        st.st_mtime_ns)
    return out


def changed(before, after, skip=()):
    names = sorted(set(before) | set(after))
    return [("+" if n not in before else "-" if n not in after else "~") + n for n in names
            if n not in skip and before.get(n) != after.get(n)]


def cmake_install(build, root):
    done = subprocess.run(["cmake", "--install", str(build)], env={**os.environ, "DESTDIR": str(root)},
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise CheckFailed(f"cmake --install failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def installed_prefix(build):
    found = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
    return found.group(1) if found else "/usr/local"


def expected_files(source, build, prefix):
    """path on the machine -> (bytes, mode) of what this release installs."""
    out = {f"{prefix}/bin/velmora": ((build / "velmora").read_bytes(), 0o755)}
    for name in SCRIPTS:
        out[f"{prefix}/sbin/{name}"] = ((source / "deploy" / name).read_bytes(), 0o755)
    out[f"{prefix}/lib/velmora/velmora-common.sh"] = ((source / "deploy" / "velmora-common.sh").read_bytes(), 0o644)
    out[f"{prefix}/share/doc/velmora/examples/velmora.env"] = ((source / "deploy" / "velmora.env").read_bytes(),
                                                               0o644)
    for unit in UNITS:
        text = (source / "deploy" / unit).read_text(encoding="utf-8")
        text = text.replace("\nExecStart=/usr/local/bin/velmora\n", f"\nExecStart={prefix}/bin/velmora\n")
        out[f"/etc/systemd/system/{unit}"] = (text.encode(), 0o644)
    return out


def check(source, build):
    prefix = installed_prefix(build)
    with tempfile.TemporaryDirectory(prefix="velmora-upgrade-") as folder:
        root = Path(folder) / "root"
        day = last_release(root, source)
        before = snapshot(root)
        cmake_install(build, root)
        after = snapshot(root)
        want = expected_files(source, build, prefix)
        for path, (data, mode) in want.items():
            placed = root / path.lstrip("/")
            if not placed.is_file() or placed.read_bytes() != data:
                raise CheckFailed(f"{path} is not this release's")
            if placed.stat().st_mode & 0o7777 != mode:
                raise CheckFailed(f"{path} has mode {oct(placed.stat().st_mode & 0o7777)}, not {oct(mode)}")
        # the folders the install may make: those above its files
        parents = {str(a) for p in want for a in Path(p).parents}
        made = {p for p in after if p not in before and p not in parents}
        if (others := sorted(made - set(want))):
            raise CheckFailed(f"the install made more than this release's files: {others}")
        if (lost := changed(before, after, skip=set(want) | (parents - set(before)))):
            raise CheckFailed(f"the install changed what is not its own: {lost}")
        # No older copy where it would be used: the units systemd reads and
        # the scripts of the PATH are this release's, and the enable links
        # still name them.
        for folder_path, prefix_name in (("etc/systemd/system", "velmora"), (f"{prefix.lstrip('/')}/sbin", "velmora")):
            for path in (root / folder_path).glob(prefix_name + "*"):
                if path.is_file() and "/" + str(path.relative_to(root)) not in want:
                    raise CheckFailed(f"/{path.relative_to(root)} is left from an earlier release")
        for link in ("etc/systemd/system/multi-user.target.wants/velmora.service",
                     "etc/systemd/system/velmora.service.wants/velmora@2.service"):
            target = os.readlink(root / link)
            if target not in want:
                raise CheckFailed(f"/{link} names {target}, which this release does not install")
        # Once more: nothing changes, not even a time.
        again = snapshot(root)
        cmake_install(build, root)
        if (moved := changed(again, snapshot(root))):
            raise CheckFailed(f"a second install changed {moved}")
        # The installed backup runs on the last release's layout.
        day_before = snapshot(day)
        run = subprocess.run([str(root / prefix.lstrip("/") / "sbin" / "velmora-backup")], capture_output=True,
                             text=True, env={**os.environ, "VELMORA_CONFIG_DIR": str(root / "etc/velmora"),
                                             "VELMORA_DATA_DIR": str(root / "var/lib/velmora"),
                                             "VELMORA_BACKUP_DIR": str(root / "var/backups/velmora")})
        if run.returncode != 0 or run.stdout or run.stderr:
            raise CheckFailed(f"the installed backup failed on the last release's layout: {run.stderr}{run.stdout}")
        copies = [d for d in day.parent.glob("20*_*") if (d / "MANIFEST").is_file()]
        if len(copies) != 1:
            raise CheckFailed(f"the installed backup made {len(copies)} copies with a MANIFEST, not one")
        if (moved := changed(day_before, snapshot(day))):
            raise CheckFailed(f"the backup changed the last release's copy: {moved}")
        return len(want)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    args = parser.parse_args()
    try:
        count = check(args.source.resolve(), args.build.resolve())
    except CheckFailed as e:
        print(f"FAIL {e}")
        return 1
    print(f"ok   {count} files of this release installed over the last release's; the rest as it was; "
          "a second install changed nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
