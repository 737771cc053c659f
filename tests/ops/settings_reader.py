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
    server does not take);
  - URLs, of a table and random ones, against libpq's own reading
    (PQconninfoParse): what the scripts take is what libpq takes, with no
    password, the database libpq reaches, and the copy's URL reaches the new
    database with every other part as before;
  - folders: CONTENT_DIR, SCENES_DIR and the SQLite file as the server
    reaches them from its working directory (a slash at the end, "./",
    "..", a relative path), and a content folder that holds the data too;
  - settings files that are links, judged by the file they lead to;
  - the other servers' files (velmora-N.env, which win for velmora@N):
    another database, content folder or store is named by file and line;
  - a database tool: a signal to the run alone ends it at once, and one
    that timeout had to kill is reported as the time-out.
"""

import argparse
import contextlib
import ctypes
import ctypes.util
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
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
    # (a refused file has printed nothing when it ends)
    for f in "$@"; do
        (
            settings_load "$f"
            for k in "${!settings[@]}"; do printf '%s\0%s\0' "$k" "${settings[$k]}"; done
        ) 2>/dev/null || printf '\2'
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
urls)
    # each URL in a subshell of its own, its record "ok NUL name NUL the URL
    # with the database NEW" or "refused NUL the line"
    new=$1
    shift
    for url in "$@"; do
        (
            trap 's=$?; ((s == 0)) || printf "refused\0%s\0" "$failure"' EXIT
            settings=([DATABASE_URL]=$url) settings_from=([DATABASE_URL]=velmora.env)
            database
            url_with_database "$new"
            printf 'ok\0%s\0%s\0' "$db_name" "$REPLY"
        ) 2>/dev/null || true
        printf '\1'
    done ;;
folders)
    settings_load "$1"
    database
    service_folders
    printf '%s\0%s\0%s\0' "${db_file:-}" "$content_dir" "$scenes" ;;
private)
    private "$@" ;;
instances)
    settings_load "$env_file"
    database
    service_folders
    instances_agree "$1" || fail "$REPLY" ;;
bounded)
    tool_seconds=$1 kill_after=$2
    shift 2
    bounded "the tool" "$@" ;;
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

    def run(self, *args, env=None):
        done = subprocess.run(["bash", "-c", DRIVER, "driver", str(self.common), *map(str, args)],
                              capture_output=True, env={**self.env, **(env or {})})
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
# line in 252 and not in 254: the scripts refuse it where the next line then
# counts on one of them only. With CRLF the two agree: 252 keeps the "\r" in
# the comment and the "\n" ends it (as this machine's systemd 252 reads
# environment.d files with the same parser), 254 ends it at the "\r".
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
    (b"; a note \\\r\nB=2\n", {"B": "2"}),
    (b"# a note \\\rB=2\nC=3\n", "line 1 is a comment that ends in a backslash"),
    (b"# a note \\\n# and a second one\nB=2\n", {"B": "2"}),
    (b"# a note \\\n\nB=2\n", {"B": "2"}),
    (b"A=1\n# a note at the end \\\n", {"A": "1"}),
    (b"# a note \\\nB=\xff\n", "line 1 is a comment that ends in a backslash"),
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
    # the server trims every Unicode white space, not only ASCII's
    ("DATABASE_URL=sqlite:velmora.db\u00a0\u3000\n", ("sqlite", "/srv/data/velmora.db")),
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
    ("DATABASE_URL=mysql://velmora:geheim@localhost/velmora\n", "neither sqlite: nor postgres://"),
    # an option wins over the part of the URL it names
    ("DATABASE_URL=postgres://velmora@localhost/alpha?dbname=beta\n",
     ("postgres", "postgres://velmora@localhost/alpha?dbname=beta", "postgres://velmora@localhost", "beta",
      "?dbname=beta")),
    # passwords that libpq reads where the guard of the last release did not
    ("DATABASE_URL=postgres://velmora:ge/heim@localhost/velmora\n", "does not read as the end of the user name"),
    ("DATABASE_URL=postgres://velmora:geheim\n", "a port that is no number"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?Password=geheim\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?%50ASSWORD=geheim\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?SSLpassword=geheim\n", "DATABASE_URL holds a password"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?passwd=geheim\n", "an option that libpq does not know"),
    # what libpq refuses, and what the scripts cannot read as the server does
    ("DATABASE_URL=postgres://velmora@localhost/velmora?dbname=a&dbname=geheim\n", "gives the option dbname twice"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?application_name=ge@heim\n", "is written %40"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?service=geheim\n", "names a service"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora%zzgeheim\n", "which libpq refuses"),
    ("DATABASE_URL=postgres://velmora@localhost/velmora?sslmode\n", "an option without \"=\""),
]


def expect_reading(text, want, status, out, err):
    """Fails unless the driver's run on `text` gave the fields `want` (a
    tuple), or refused it in one line that holds `want` (a str)."""
    if isinstance(want, tuple):
        got = tuple(out.split("\0")[:len(want)])
        if status != 0 or got != want:
            raise CheckFailed(f"{text!r}: read as {got} (status {status}, {err.strip()}), not {want}")
        return
    lines = err.strip().splitlines()
    if status == 0 or len(lines) != 1 or want not in lines[0]:
        raise CheckFailed(f"{text!r}: should be refused in one line with {want!r}; status {status}, said {err!r}")


def check_databases(lib):
    for text, want in DATABASES:
        status, out, err = lib.run("database", lib.file(text))
        expect_reading(text, want, status, out, err)
        if "geheim" in err:
            raise CheckFailed(f"{text!r}: the refusal shows the password: {err!r}")
    return len(DATABASES)


def libpq():
    """PQconninfoParse of the machine's libpq: URL -> {option: value} of what
    the URL sets, or None where libpq refuses it."""
    pq = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")

    class Option(ctypes.Structure):
        _fields_ = [("keyword", ctypes.c_char_p), ("envvar", ctypes.c_char_p), ("compiled", ctypes.c_char_p),
                    ("val", ctypes.c_char_p), ("label", ctypes.c_char_p), ("dispchar", ctypes.c_char_p),
                    ("dispsize", ctypes.c_int)]

    pq.PQconninfoParse.restype = ctypes.POINTER(Option)
    pq.PQconninfoParse.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    pq.PQconninfoFree.argtypes = [ctypes.POINTER(Option)]
    pq.PQfreemem.argtypes = [ctypes.c_void_p]

    def parse(url):
        err = ctypes.c_void_p()
        options = pq.PQconninfoParse(url.encode("utf-8", "surrogateescape"), ctypes.byref(err))
        if err.value:
            pq.PQfreemem(err)
        if not options:
            return None
        got, i = {}, 0
        while options[i].keyword:
            if options[i].val is not None:
                got[options[i].keyword.decode()] = options[i].val.decode("utf-8", "surrogateescape")
            i += 1
        pq.PQconninfoFree(options)
        return got

    return parse


# URLs that must go through as they are (the README's, the tests', the
# forms libpq documents), and URLs that must be refused, with what the
# refusal's line must not show.
URLS_TAKEN = [
    "postgres://velmora@localhost/velmora",
    "postgres://velmora@127.0.0.1:5432/velmora_test?connect_timeout=10&application_name=velmora",
    "postgresql:///velmora?host=/tmp/velmora-test-pg.x&port=5433",
    "postgresql://%2Fvar%2Frun%2Fpostgresql/velmora",
    "postgresql://velmora@[::1]:5432,db2/velmora%5F1",
    "postgresql://host1:123,host2:456/somedb?target_session_attrs=any&application_name=myapp",
    "postgres://velmora@localhost/alpha?dbname=beta&sslmode=disable",
    "postgres://velmora@localhost/?dbname=beta",
    "postgres://velmora@localhost?sslmode=require&%64bname=beta",
    "postgres://we?ird@localhost/velmora#x?ssl=true",
    "postgres://velmora@localhost/velmora?application_name=a%40b&options=-c%20search_path%3Dpublic",
    "postgres://velmora@localhost/velmora?user=other&host=db.example&port=6432",
]
URLS_REFUSED = [
    "postgres://velmora:geheim@localhost/velmora",
    "postgres://velmora:ge/heim@localhost/velmora",
    "postgres://velmora:geheim",
    "postgres://geheim/x@localhost/velmora",
    "postgres://velmora@localhost/velmora?Password=geheim",
    "postgres://velmora@localhost/velmora?pass%77ord=geheim",
    "postgres://velmora@localhost/velmora?application_name=a#&password=geheim",
    "postgres://velmora@localhost/velmora?sslpassword=geheim&sslmode=require",
    "postgres://velmora@localhost/velmora?passwd=geheim",
    "postgres://velmora@localhost/velmora?dbname=a&dbname=geheim",
    "postgres://velmora@localhost:54geheim/velmora",
    "postgres://velmora@[::1/geheim",
]
TOKENS = ["u", "v", ":", "@", "/", "/", "?", "&", "=", "#", ",", "[", "]", "::1", "5432", "x", "%40", "%2F", "%",
          "%00", "%41", "dbname=", "host=", "port=", "user=", "password=", "Password=", "sslmode=require",
          "ssl=true", "application_name=", "db"]


def check_urls(lib):
    """Each URL as libpq reads it: the scripts take a URL only where libpq
    does and finds no password in it, name the database libpq reaches, and
    write the copy's URL so that libpq reads it as the same but for the
    database. The table's URLs go through or are refused as it says, and
    no refusal shows a password."""
    parse = libpq()
    new = "velmora_20261217_103015"
    random.seed(20261218)
    drawn = ["postgres://" + "".join(random.choice(TOKENS) for _ in range(random.randint(0, 12)))
             for _ in range(800)]
    urls = URLS_TAKEN + URLS_REFUSED + drawn
    status, out, err = lib.run("urls", new, *urls)
    if status != 0:
        raise CheckFailed(f"the URL driver failed: {err}")
    taken = 0
    for url, record in zip(urls, out.split("\1")[:-1]):
        fields = record.split("\0")
        read = parse(url)
        if fields[0] == "refused":
            if url in URLS_TAKEN:
                raise CheckFailed(f"{url}: refused ({fields[1]}), which the scripts must take")
            if "geheim" in fields[1] or (url in URLS_REFUSED and url[11:] in fields[1]):
                raise CheckFailed(f"{url}: the refusal shows the password: {fields[1]}")
            continue
        taken += 1
        if url in URLS_REFUSED:
            raise CheckFailed(f"{url}: taken, as the database {fields[1]!r}; it must be refused")
        if read is None or {"password", "sslpassword"} & set(read):
            raise CheckFailed(f"{url}: taken, but libpq reads it as {read} (None: refused)")
        if fields[1] != read.get("dbname", ""):
            raise CheckFailed(f"{url}: the scripts name the database {fields[1]!r}, libpq reaches "
                              f"{read.get('dbname')!r} ({read})")
        if (again := parse(fields[2])) != {**read, "dbname": new}:
            raise CheckFailed(f"{url}: with the database {new} written as {fields[2]}, which libpq reads as "
                              f"{again}, not as {read} but for the database")
    if not len(URLS_TAKEN) < taken < len(urls) - len(URLS_REFUSED):
        raise CheckFailed(f"{taken} of {len(urls)} URLs taken: the random ones no longer try both ways")
    return len(urls)


def check_folders(lib):
    """The database file, the content folder and the store as the server
    reaches them from its working directory (the driver's is /srv/data),
    and content folders that are refused."""
    real = lib.folder / "real"
    (real / "content").mkdir(parents=True, exist_ok=True)
    link = lib.folder / "link"
    if not link.exists():
        link.symlink_to(real / "content")
    base = "DATABASE_URL=sqlite:velmora.db\nSCENES_DIR=/srv/data/data/scenes\n"
    cases = [
        ("CONTENT_DIR=/srv/data/content/\n", ("/srv/data/velmora.db", "/srv/data/content", "/srv/data/data/scenes")),
        ("CONTENT_DIR=./content\nSCENES_DIR=' data/scenes/ '\nDATABASE_URL=sqlite://./velmora.db?mode=rwc\n",
         ("/srv/data/velmora.db", "/srv/data/content", "/srv/data/data/scenes")),
        ("CONTENT_DIR=/srv//data/./content/.\nDATABASE_URL=sqlite:///srv/data//velmora.db\n",
         ("/srv/data/velmora.db", "/srv/data/content", "/srv/data/data/scenes")),
        ("SCENES_DIR=\nCONTENT_DIR=content\n", ("/srv/data/velmora.db", "/srv/data/content", "/srv/data/data/scenes")),
        ("SCENES_DIR=\u2003data/scenes/\u0085\nCONTENT_DIR=content\n",
         ("/srv/data/velmora.db", "/srv/data/content", "/srv/data/data/scenes")),
        # ".." after a link leads to the parent of its target
        (f"CONTENT_DIR={link}/../content/\n", ("/srv/data/velmora.db", f"{real}/content", "/srv/data/data/scenes")),
        (f"CONTENT_DIR={link}/..\n", ("/srv/data/velmora.db", str(real), "/srv/data/data/scenes")),
        ("CONTENT_DIR=\n", "CONTENT_DIR reads as empty"),
        ("#CONTENT_DIR=/srv/data/content\n", "CONTENT_DIR is not set"),
        ("CONTENT_DIR=/srv/data/\n", "which holds /srv/data too"),
        ("CONTENT_DIR=.\n", "which holds /srv/data too"),
        ("CONTENT_DIR=/srv\n", "which holds /srv/data too"),
        ("CONTENT_DIR=/srv/data/data\n", "which holds /srv/data/data/scenes too"),
        (f"CONTENT_DIR={lib.folder}/missing/../content\n", "cannot find the folder that holds"),
    ]
    for text, want in cases:
        expect_reading(text, want, *lib.run("folders", lib.file(base + text)))
    return len(cases)


def check_links(lib):
    """A settings file that is a link is judged by the file it leads to."""
    target = lib.file("A=1\n")
    link = lib.folder / "linked.env"
    link.unlink(missing_ok=True)
    link.symlink_to(target)
    status, _, err = lib.run("private", link)
    if status != 0:
        raise CheckFailed(f"a link to a file of mode 600 was refused: {err.strip()}")
    target.chmod(0o644)
    status, _, err = lib.run("private", link)
    lines = err.strip().splitlines()
    if status == 0 or len(lines) != 1 or f"leads to {target}, which other users may read (mode 644): chmod 600 " \
            f"{target}" not in lines[0]:
        raise CheckFailed(f"a link to a file of mode 644 should be refused naming that file; status {status}, "
                          f"said {err!r}")
    return 2


def check_instances(lib):
    """velmora-N.env, read after velmora.env for velmora@N: another database,
    content folder or store (or on PostgreSQL what picks the server) is
    named by file and line; the same ones, written otherwise, are not. For a
    restore, a DATABASE_URL line on PostgreSQL is named too."""
    config = lib.folder / "config"
    sqlite = "DATABASE_URL=sqlite:/srv/data/velmora.db\nCONTENT_DIR=/srv/data/content\n"
    postgres = "DATABASE_URL=postgres://velmora@localhost/velmora\nCONTENT_DIR=/srv/data/content\nPGHOST=db1\n"
    cases = [
        (sqlite, "BIND_ADDR=127.0.0.1:8081\nDATABASE_URL=sqlite:velmora.db\nCONTENT_DIR=/srv/data/content/\n"
                 "SCENES_DIR=./data/scenes\nPGHOST=elsewhere\n", "restore", None),
        (sqlite, "BIND_ADDR=127.0.0.1:8081\n\n# its own\nDATABASE_URL=sqlite:/srv/other.db\n", "backup", "line 4 gives "
         "velmora@2 another database (DATABASE_URL)"),
        # an empty line: sqlite:velmora.db in the working directory, the same file
        (sqlite, "DATABASE_URL=\n", "restore", None),
        (sqlite.replace("/srv/data/velmora.db", "/srv/velmora.db"), "DATABASE_URL=\n", "backup",
         "line 1 gives velmora@2 another database"),
        (sqlite, "CONTENT_DIR=/srv/data/content-2\n", "backup", "line 1 gives velmora@2 another content folder"),
        (sqlite, "CONTENT_DIR=\n", "backup", "line 1 gives velmora@2 another content folder"),
        (sqlite, "SCENES_DIR=/srv/scenes\n", "backup", "line 1 gives velmora@2 another content store (SCENES_DIR)"),
        (postgres, "DATABASE_URL=postgres://velmora@localhost/velmora\nPGHOST=db1\n", "backup", None),
        (postgres, "BIND_ADDR=127.0.0.1:8081\nDATABASE_URL=postgres://velmora@localhost/velmora\n", "restore",
         "line 2 sets DATABASE_URL for velmora@2, which a restore leaves as it is"),
        (postgres, "DATABASE_URL=postgres://velmora@localhost/velmora_old\n", "backup",
         "another database (DATABASE_URL)"),
        (postgres, "PGHOST=db2\n", "restore", "another database server, role or database (PGHOST)"),
        (postgres, "PGUSER=other\n", "restore", "(PGUSER)"),
    ]
    for main, own, run, want in cases:
        shutil.rmtree(config, ignore_errors=True)
        config.mkdir()
        (config / "velmora.env").write_text(main)
        (config / "velmora-3.env").write_text("BIND_ADDR=127.0.0.1:8082\n")
        (config / "velmora-2.env").write_text(own)
        status, _, err = lib.run("instances", run, env={"VELMORA_CONFIG_DIR": str(config)})
        lines = err.strip().splitlines()
        if want is None:
            if status != 0:
                raise CheckFailed(f"velmora-2.env {own!r} beside velmora.env {main!r}: refused ({err.strip()})")
        elif status == 0 or len(lines) != 1 or not lines[0].startswith(f"driver: {config}/velmora-2.env: line ") \
                or want not in lines[0]:
            raise CheckFailed(f"velmora-2.env {own!r} beside velmora.env {main!r} should be refused with {want!r}; "
                              f"status {status}, said {err!r}")
    return len(cases)


def check_tools(lib):
    """A database tool that the run waits for ends with a signal to the run
    alone, at once; one that ignores the time-out's TERM and is killed is
    reported as the time-out, not as a failure with status 137."""
    pid_file = lib.folder / "tool.pid"
    pid_file.unlink(missing_ok=True)
    proc = subprocess.Popen(["bash", "-c", DRIVER, "driver", str(lib.common), "bounded", "600", "10", "bash", "-c",
                             f'echo $$ > {pid_file}; exec sleep 300'], env=lib.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not pid_file.exists() or not pid_file.read_text().strip():
            if time.monotonic() > deadline:
                raise CheckFailed("the tool never started")
            time.sleep(0.05)
        tool = int(pid_file.read_text())
        os.kill(proc.pid, signal.SIGTERM)
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            raise CheckFailed("a run given SIGTERM while its database tool runs went on waiting for the tool")
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    alive = os.path.exists(f"/proc/{tool}") and "zombie" not in Path(f"/proc/{tool}/status").read_text().lower()
    if proc.returncode != 128 + signal.SIGTERM or alive or "stopped by SIGTERM while the tool" not in err.decode():
        raise CheckFailed(f"a run given SIGTERM while its tool runs ended {proc.returncode} with {err!r}, the tool "
                          f"{'still running' if alive else 'ended'}")
    status, _, err = lib.run("bounded", "1", "1", "bash", "-c", 'trap "" TERM; exec sleep 30')
    if status != 1 or err.strip() != "driver: the tool did not end within 1 seconds (DATABASE_TOOL_SECONDS in " \
            f"{lib.env.get('VELMORA_CONFIG_DIR', '/etc/velmora')}/velmora.env): does the database answer?":
        raise CheckFailed(f"a tool that ignores the time-out's TERM should be reported as the time-out; status "
                          f"{status}, said {err!r}")
    return 2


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
            print(f"ok   urls: {check_urls(lib)} URLs read as libpq reads them")
            print(f"ok   folders: {check_folders(lib)} settings of the service's folders")
            print(f"ok   links: {check_links(lib)} settings files behind a link")
            print(f"ok   instances: {check_instances(lib)} files of other servers")
            print(f"ok   tools: {check_tools(lib)} database tools ended")
        except CheckFailed as e:
            print(f"FAIL {e}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
