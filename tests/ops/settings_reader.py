#!/usr/bin/env python3
"""The operating scripts' reading of the settings, held to systemd's.

deploy/velmora-common.sh reads /etc/velmora/velmora.env for velmora-check,
velmora-backup and velmora-restore as systemd's EnvironmentFile= does. Here:

  - a table of files and what systemd gives a unit from them
    (systemd.exec(5)), values with spaces, &, $, #, quotes and backquotes
    among them, and nothing of any value run;
  - random files, read by the scripts' reader and by the model of systemd's
    parser of the README check (readme_commands.systemd_env_entries);
  - settings_write, as the restore rewrites DATABASE_URL: the new line reads
    as the value to systemd, the server's .env reader and the scripts, and
    every other line as before;
  - database: where DATABASE_URL puts the database, and the URLs refused (a
    line that reads as empty, a password in the URL or its query, what the
    server does not take).
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readme_commands import dotenv_entries, systemd_env_entries  # noqa: E402

# Runs a function of the library on files; prints NUL-separated fields, one
# record per file, records separated by \x01.
DRIVER = r'''
set -euo pipefail
. "$1"
what=$2
shift 2
case $what in
load)
    for f in "$@"; do
        settings=()
        settings_load "$f"
        for k in "${!settings[@]}"; do printf '%s\0%s\0' "$k" "${settings[$k]}"; done
        printf '\1'
    done ;;
load-all)
    settings_load "$@"
    for k in "${!settings[@]}"; do printf '%s\0%s\0' "$k" "${settings[$k]}"; done ;;
write)
    value=
    IFS= read -r -d '' value <"$3" || true
    settings_write "$1" "$2" "$value" "$4" ;;
database)
    settings_load "$1"
    database
    printf '%s\0%s\0' "$db_kind" "${db_file:-${db_url:-}}" ;;
esac
'''


class CheckFailed(Exception):
    pass


class Library:
    def __init__(self, source, folder):
        self.common = source / "deploy" / "velmora-common.sh"
        self.folder = folder
        self.count = 0
        self.env = {**os.environ, "VELMORA_DATA_DIR": "/srv/data"}

    def file(self, text):
        self.count += 1
        path = self.folder / f"{self.count}.env"
        path.write_text(text, encoding="utf-8")
        path.chmod(0o600)
        return path

    def run(self, *args):
        done = subprocess.run(["bash", "-c", DRIVER, "driver", str(self.common), *map(str, args)],
                              capture_output=True, env=self.env)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def load(self, texts):
        status, out, err = self.run("load", *[self.file(t) for t in texts])
        if status != 0:
            raise CheckFailed(f"the reader failed: {err}")
        records = out.split("\1")[:-1]
        return [dict(zip(r.split("\0")[0:-1:2], r.split("\0")[1::2])) for r in records]


TABLE = [
    ("A=b c\n", {"A": "b c"}),
    ("  A = b  \n", {"A": "b"}),
    ("A='x  y'\n", {"A": "x  y"}),
    ('A="a\\"b\\\\c\\$d\\`e\\f"\n', {"A": 'a"b\\c$d`e\\f'}),
    ("A=x # y\n", {"A": "x # y"}),
    ("# A=1\n; B=2\n", {}),
    ("A=a\\\nb\n", {"A": "ab"}),
    ("A='multi\nline'\nB=2\n", {"A": "multi\nline", "B": "2"}),
    ("export A=1\nA.B=2\n", {}),
    ("A=1\nA=2\n", {"A": "2"}),
    ("A=\n", {"A": ""}),
    ("A=b\r\nC=d\r\n", {"A": "b", "C": "d"}),
    ("A='x'y\n", {"A": "xy"}),
    ("A='open", {"A": "open"}),
    ("DATABASE_URL=postgres://velmora@db.example/velmora?sslmode=require&connect_timeout=5\n",
     {"DATABASE_URL": "postgres://velmora@db.example/velmora?sslmode=require&connect_timeout=5"}),
    ("BOOTSTRAP_ADMIN_PASSWORD=Mein Passwort 2024\n", {"BOOTSTRAP_ADMIN_PASSWORD": "Mein Passwort 2024"}),
    ("P=$(touch MARKER)\nQ=`touch MARKER`\nR='$(touch MARKER)'\nS=\"$(touch MARKER)\"\n",
     {"P": "$(touch MARKER)", "Q": "`touch MARKER`", "R": "$(touch MARKER)", "S": "$(touch MARKER)"}),
    ("A=${HOME}\nB=~\n", {"A": "${HOME}", "B": "~"}),
]


def check_table(lib, marker):
    texts = [t.replace("MARKER", str(marker)) for t, _ in TABLE]
    for (text, want), got in zip(TABLE, lib.load(texts)):
        want = {k: v.replace("MARKER", str(marker)) for k, v in want.items()}
        if got != want:
            raise CheckFailed(f"{text!r}: the scripts read {got}, systemd gives {want}")
        model = dict(systemd_env_entries(text.replace("MARKER", str(marker))))
        if model != want:
            raise CheckFailed(f"{text!r}: the README check's model of systemd reads {model}, not {want}")
    if marker.exists():
        raise CheckFailed("reading the settings ran a command of a value")
    # A later file's line wins over an earlier file's.
    status, out, err = lib.run("load-all", lib.file("A=1\nB=2\n"), lib.file("B=3\n"))
    fields = out.split("\0")
    if dict(zip(fields[0:-1:2], fields[1::2])) != {"A": "1", "B": "3"}:
        raise CheckFailed(f"two files: {out!r} {err}")
    return len(TABLE)


def check_random(lib, count):
    random.seed(20261217)
    alphabet = "AB_=='\"\\ #;\n\t\r$`x&"
    texts = ["".join(random.choice(alphabet) for _ in range(random.randint(0, 30))) for _ in range(count)]
    for text, got in zip(texts, lib.load(texts)):
        model = dict(systemd_env_entries(text))
        if got != model:
            raise CheckFailed(f"{text!r}: the scripts read {got}, the model of systemd {model}")
    return count


VALUES = ["postgres://velmora@localhost/velmora_20261217_103015?sslmode=require&connect_timeout=5",
          "with spaces", "a&b", "$HOME and ${HOME}", "#not a comment", "it's", 'say "hi"', "`id`", "a\\b",
          "multi\nline", "ends with \\", "  blanks  "]
BASE = """# the service's settings
BIND_ADDR=127.0.0.1:8080
DATABASE_URL=sqlite:/var/lib/velmora/velmora.db
NOTE='spaces & $signs # and "quotes"'
# DATABASE_URL=an old one
CONTENT_DIR=/var/lib/velmora/content
"""


def check_write(lib, reader):
    for value in VALUES:
        source = lib.file(BASE)
        value_file = lib.folder / "value"
        value_file.write_text(value, encoding="utf-8")
        out = lib.folder / "written.env"
        status, _, err = lib.run("write", source, "DATABASE_URL", value_file, out)
        if status != 0:
            raise CheckFailed(f"writing DATABASE_URL={value!r} failed: {err}")
        text = out.read_text(encoding="utf-8")
        want = {**dict(systemd_env_entries(BASE)), "DATABASE_URL": value}
        readings = {"systemd": dict(systemd_env_entries(text)), "the scripts": lib.load([text])[0],
                    "the server's .env reader": dict(dotenv_entries(reader, text))}
        for who, got in readings.items():
            if got != want:
                raise CheckFailed(f"DATABASE_URL={value!r} written as\n{text}\nreads to {who} as {got}")
    return len(VALUES)


DATABASES = [
    ("", ("sqlite", "/srv/data/velmora.db")),
    ("DATABASE_URL=sqlite:velmora.db\n", ("sqlite", "/srv/data/velmora.db")),
    ("DATABASE_URL='  sqlite:///var/lib/x.db?mode=rwc  '\n", ("sqlite", "/var/lib/x.db")),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?sslmode=require&connect_timeout=5\n",
     ("postgres", "postgres://velmora@localhost/velmora?sslmode=require&connect_timeout=5")),
    ("DATABASE_URL=postgresql://velmora@[::1]:5432/velmora\n", ("postgres", "postgresql://velmora@[::1]:5432/velmora")),
    ("DATABASE_URL=\n", "DATABASE_URL reads as empty"),
    ("DATABASE_URL='  '\n", "DATABASE_URL reads as empty"),
    ("DATABASE_URL=postgres://velmora:geheim@localhost/velmora\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?password=geheim\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?sslmode=require&sslpassword=geheim\n",
     "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?pass%77ord=geheim\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=sqlite::memory:\n", "no database file to copy"),
    ("DATABASE_URL=mysql://velmora@localhost/velmora\n", "neither sqlite: nor postgres://"),
]


def check_databases(lib):
    for text, want in DATABASES:
        status, out, err = lib.run("database", lib.file(text))
        if isinstance(want, tuple):
            got = tuple(out.split("\0")[:2])
            if status != 0 or got != want:
                raise CheckFailed(f"{text!r}: database gave {got} (status {status}, {err.strip()}), not {want}")
        else:
            lines = err.strip().splitlines()
            if status == 0 or len(lines) != 1 or want not in lines[0]:
                raise CheckFailed(f"{text!r}: should be refused in one line with {want!r}; status {status}, "
                                  f"said {err!r}")
            if "geheim" in err:
                raise CheckFailed(f"{text!r}: the refusal shows the password: {err!r}")
    return len(DATABASES)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--dotenv-reader", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="velmora-settings-") as folder:
        lib = Library(args.source, Path(folder))
        try:
            print(f"ok   table: {check_table(lib, Path(folder) / 'ran')} files read as systemd reads them")
            print(f"ok   random: {check_random(lib, 2000)} files read as the model of systemd reads them")
            print(f"ok   write: {check_write(lib, args.dotenv_reader.resolve())} values written back alike")
            print(f"ok   database: {check_databases(lib)} DATABASE_URL lines")
        except CheckFailed as e:
            print(f"FAIL {e}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
