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
from readme_commands import EnvRefused, dotenv_entries, env_file_read, systemd_env_entries  # noqa: E402

# Runs a function of the library on files; prints NUL-separated fields, one
# record per file, records separated by \x01.
DRIVER = r'''
set -euo pipefail
. "$1"
what=$2
shift 2
case $what in
load)
    # each file in a subshell of its own: a file the reader refuses ends that
    # subshell only, and its record is \2
    for f in "$@"; do
        (
            settings_load "$f"
            for k in "${!settings[@]}"; do printf '%s\0%s\0' "$k" "${settings[$k]}"; done
        ) >"$work/record" 2>/dev/null || printf '\2' >"$work/record"
        cat "$work/record"
        printf '\1'
    done ;;
load-one)
    settings_load "$1" ;;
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
    printf '%s\0%s\0' "$db_kind" "${db_file:-${db_url:-}}"
    [[ $db_kind != postgres ]] || printf '%s\0%s\0%s\0' "$db_server" "$db_name" "$db_options" ;;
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
        path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape"))
        path.chmod(0o600)
        return path

    def run(self, *args):
        done = subprocess.run(["bash", "-c", DRIVER, "driver", str(self.common), *map(str, args)],
                              capture_output=True, env=self.env)
        return done.returncode, done.stdout.decode("utf-8", "surrogateescape"), done.stderr.decode(errors="replace")

    def load(self, texts):
        status, out, err = self.run("load", *[self.file(t) for t in texts])
        if status != 0:
            raise CheckFailed(f"the reader failed: {err}")
        records = out.split("\1")[:-1]
        return [None if r == "\2" else dict(zip(r.split("\0")[0:-1:2], r.split("\0")[1::2])) for r in records]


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


# Files that systemd 252 reads as a whole or refuses as a whole, by their
# bytes: what it gives, or the refusal's words. A value or a name that is not
# UTF-8 to systemd (utf8.c) makes it refuse the file; a comment is not
# looked at. A comment line that ends in a backslash goes on over the next
# line in 252 and not in 254: the scripts refuse it.
BYTES = [
    (b"# Schl\xfcssel in Latin-1\nA=1\n", {"A": "1"}),
    ("A=Schl\u00fcssel \U0001F600\n".encode(), {"A": "Schl\u00fcssel \U0001F600"}),
    (b"A=Schl\xfcssel\nB=2\n", "the value of A (line 1) is not UTF-8"),
    (b"A=1\nB='\xed\xa0\x80'\n", "the value of B (line 2) is not UTF-8"),
    (b"A=\xef\xbf\xbe\n", "the value of A (line 1) is not UTF-8"),
    (b"A=\xef\xb7\x90\n", "the value of A (line 1) is not UTF-8"),
    (b"A=\xc0\x80\n", "the value of A (line 1) is not UTF-8"),
    (b"A=\xf4\x90\x80\x80\n", "the value of A (line 1) is not UTF-8"),
    (b"export \xe9=1\n", "line 1 has a name that is not UTF-8"),
    (b"A=1\n# a note \\\nB=2\n", "line 2 is a comment that ends in a backslash"),
    (b"; a note \\\r\nB=2\n", "line 1 is a comment that ends in a backslash"),
    (b"# a \\ in the middle and \\\\ at the end \\\\\nB=2\n", {"B": "2"}),
]


def check_bytes(lib):
    for data, want in BYTES:
        try:
            entries, continued = env_file_read(data)
            model = "refused" if continued else dict(entries)
        except EnvRefused:
            model = "refused"
        if model != (want if isinstance(want, dict) else "refused"):
            raise CheckFailed(f"{data!r}: the README check's model of systemd 252 reads {model}, not {want}")
        status, _, err = lib.run("load-one", lib.file(data))
        lines = err.strip().splitlines()
        if isinstance(want, dict):
            got = lib.load([data])[0]
            if status != 0 or got != want:
                raise CheckFailed(f"{data!r}: the scripts read {got} ({err.strip()}), systemd gives {want}")
        elif status == 0 or len(lines) != 1 or want not in lines[0]:
            raise CheckFailed(f"{data!r}: should be refused in one line with {want!r}; status {status}, said {err!r}")
    return len(BYTES)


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
    # a few bytes of which some go together as UTF-8 (é, a noncharacter) and
    # some alone are none
    alphabet = ["A", "B", "_", "=", "=", "'", '"', "\\", " ", "#", ";", "\n", "\t", "\r", "$", "`", "x", "&",
                "\udcc3", "\udca9", "\udcef", "\udcbf", "\udcbe"]
    texts = ["".join(random.choice(alphabet) for _ in range(random.randint(0, 30))) for _ in range(count)]
    refused = 0
    for text, got in zip(texts, lib.load(texts)):
        try:
            entries, continued = env_file_read(text)
            model = None if continued else dict(entries)
        except EnvRefused:
            model = None
        refused += model is None
        if got != model:
            raise CheckFailed(f"{text!r}: the scripts read {got}, the model of systemd 252 {model} (None: refused)")
    if not 0 < refused < count / 2:
        raise CheckFailed(f"{refused} of {count} random files refused: the alphabet no longer tries both ways")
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
    # as libpq reads them: the user information runs to the "@" ("?" and "#"
    # are text there), the options to the end ("#" is text there)
    ("DATABASE_URL=postgres://postgres:hun?geheim@localhost/velmora\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://postgres:hun#geheim@localhost/velmora\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?application_name=a#&password=geheim\n",
     "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://we?ird@localhost/velmora?password=geheim\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://we?ird@localhost/velmora#x?sslmode=require\n",
     ("postgres", "postgres://we?ird@localhost/velmora#x?sslmode=require", "postgres://we?ird@localhost",
      "velmora#x", "?sslmode=require")),
    ("DATABASE_URL=postgresql://velmora@[::1]:5432,db2/velmora%5F1\n",
     ("postgres", "postgresql://velmora@[::1]:5432,db2/velmora%5F1", "postgresql://velmora@[::1]:5432,db2",
      "velmora_1", "")),
    ("DATABASE_URL=sqlite::memory:\n", "no database file to copy"),
    ("DATABASE_URL=mysql://velmora@localhost/velmora\n", "neither sqlite: nor postgres://"),
]


def check_databases(lib):
    for text, want in DATABASES:
        status, out, err = lib.run("database", lib.file(text))
        if isinstance(want, tuple):
            got = tuple(out.split("\0")[:len(want)])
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
            print(f"ok   bytes: {check_bytes(lib)} files read or refused as systemd 252 reads them")
            print(f"ok   random: {check_random(lib, 2000)} files read as the model of systemd reads them")
            print(f"ok   write: {check_write(lib, args.dotenv_reader.resolve())} values written back alike")
            print(f"ok   database: {check_databases(lib)} DATABASE_URL lines")
        except CheckFailed as e:
            print(f"FAIL {e}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
