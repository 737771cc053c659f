# shellcheck shell=bash disable=SC2034 # its variables are those of the scripts that source it
# velmora-common.sh: what velmora-backup, velmora-restore and velmora-check
# share. Sourced by each of them from lib/velmora/ of the prefix they are
# installed under (cmake --install): where the service's files are, the one
# reader of its settings, one line for a failure, one run at a time, and the
# checks of a database copy and of a content folder. Not a program of its own.
#
# The places, which the environment may move (a copy of the machine's layout
# elsewhere, as the tests make):
#   VELMORA_CONFIG_DIR  /etc/velmora           velmora.env, velmora-N.env, check-login.json
#   VELMORA_DATA_DIR    /var/lib/velmora       the service's working directory
#   VELMORA_BACKUP_DIR  /var/backups/velmora   the backups (better a disk of its own)
#   VELMORA_CHECK_DIR   /var/lib/velmora-check the check's sessions

config_dir=${VELMORA_CONFIG_DIR:-/etc/velmora}
data_dir=${VELMORA_DATA_DIR:-/var/lib/velmora}
backup_dir=${VELMORA_BACKUP_DIR:-/var/backups/velmora}
check_dir=${VELMORA_CHECK_DIR:-/var/lib/velmora-check}
env_file=$config_dir/velmora.env
me=${0##*/}

# The tools' messages and orders the same on every machine; nothing a run
# writes is for other users.
export LC_ALL=C
umask 077

# ---- one line for a failure

failure= # the line a failed run prints, set by fail or a signal
outcome= # what the clean-up did about it, appended to that line
step=    # what the run is doing now, named when it fails unforeseen
work=    # a folder of the run's own (what tools said), removed at the end

# fail TEXT: the run ends, exit status 1, with TEXT as its one line.
fail() {
    failure=$*
    exit 1
}

# quit STATUS: the run ends with STATUS, having said already what it had to.
quit() {
    step=
    exit "$1"
}

# The end of every run, however it ends: the script's own clean_up (when it
# defines one, given the exit status), then the one line of a run that failed.
on_exit() {
    local status=$?
    trap '' HUP INT TERM
    set +e
    end_tool
    if declare -F clean_up >/dev/null; then clean_up "$status"; fi
    if ((status != 0)); then
        [[ -n $failure || -z $step ]] || failure="$step failed (exit status $status)"
        [[ -z $failure ]] || printf '%s: %s%s\n' "$me" "$failure" "$outcome" >&"$stderr_fd"
    fi
    [[ -z $work ]] || rm -rf -- "$work"
    exit "$status"
}

held=    # signals are held off: one that comes is noted, and acted on at the
# next step (held=step) or not at all (held=end: the run goes on to its end)
pending= # the signal that came while they were held, as "NAME NUMBER"

# A signal ends the run through on_exit, as a failure of the step under way:
# an ssh session that drops (HUP), Ctrl-C (INT), kill or a shutdown (TERM).
# While signals are held off, it is only noted: bash runs a trap once the
# command under way has ended, and a step that a run records in its journal
# must be marked as made before the run ends on it.
on_signal() {
    if [[ -n $held ]]; then
        [[ -n $pending ]] || pending="$1 $2"
        return 0
    fi
    failure="stopped by SIG$1${step:+ while $step}"
    exit $((128 + $2))
}

# signalled: a signal held off since the last step ends the run now, unless
# the run goes on to its end whatever comes.
signalled() {
    [[ -n $pending && $held != end ]] || return 0
    held=
    # shellcheck disable=SC2086 # the name and the number, as noted
    on_signal $pending
}

# The run's own standard error, for its last line: a signal's trap runs
# inside whatever redirection the command it came during had.
exec {stderr_fd}>&2
trap on_exit EXIT
trap 'on_signal HUP 1' HUP
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM

work=$(mktemp -d) || {
    work=
    fail "cannot make a temporary folder"
}

# first_line FILE [INSTEAD]: the first line of FILE, or INSTEAD when it has none.
first_line() {
    local line=
    IFS= read -r line <"$1" || true
    printf '%s' "${line:-${2:-}}"
}

# bare COMMAND...: the command without the lock's descriptor: a program that
# outlives the run (a server that a systemctl starts) would hold the lock.
bare() {
    if [[ -n ${lock_fd:-} ]]; then
        "$@" {lock_fd}>&-
    else
        "$@"
    fi
}

# run WHAT COMMAND...: runs the command; when it fails, the run fails with
# "WHAT failed: " and the first line the command wrote to standard error.
run() {
    local what=$1 status=0
    shift
    signalled
    step=$what
    if [[ -n $held ]]; then
        # A signal to the whole process group (Ctrl-C) would end the command
        # too, once it may have done its work (a rename made) and before it
        # says so: while the run holds them off, it ignores them.
        (
            trap '' HUP INT TERM
            bare "$@"
        ) 2>"$work/said" || status=$?
    else
        bare "$@" 2>"$work/said" || status=$?
    fi
    ((status == 0)) || fail "$what failed: $(first_line "$work/said" "exit status $status")"
}

# lock FILE WHAT SECONDS [SAY]: one run at a time: waits up to SECONDS for the
# run (WHAT) that holds FILE, which ends with it however it ends; with SAY,
# says on standard error that it waits (a run someone started by hand).
lock() {
    step="waiting for $2"
    exec {lock_fd}>>"$1" || fail "cannot open the lock $1"
    if [[ -n ${4:-} ]] && ! flock -n "$lock_fd"; then
        printf '%s: waiting for %s to end (%s seconds at most)\n' "$me" "$2" "$3" >&"$stderr_fd"
    fi
    flock -w "$3" "$lock_fd" || fail "$2 has held $1 for $3 seconds: is it stuck?"
    step=
}

# ---- the settings, as systemd reads them

declare -A settings=()      # NAME -> value, as the service gets it
declare -A settings_from=() # NAME -> the file whose line set it

# settings_load FILE...: the variables of these files as systemd gives them to
# a unit with one EnvironmentFile= line each, in this order: a later line wins
# over an earlier one, a later file over an earlier file (systemd.exec(5)).
# The values are literal text: nothing of them is run or expanded. What an
# earlier call loaded is gone.
settings_load() {
    local file
    settings=() settings_from=()
    for file in "$@"; do
        settings_text "$file"
        settings_parse "$REPLY" "$file"
    done
}

# settings_text FILE: the whole of FILE in REPLY, its last newlines too.
settings_text() {
    [[ -f $1 && -r $1 ]] || fail "cannot read $1"
    REPLY=
    IFS= read -r -d '' REPLY <"$1" || true
}

# settings_parse TEXT FILE: the reading of an environment file by systemd 252,
# the systemd of Debian 12 (bookworm), state by state as its parser has them
# (src/basic/env-file.c): "#" or ";" starts a comment line; NAME=value, the name and
# the value trimmed of blanks; an unquoted value runs to the end of its line,
# a "#" in it is text, a backslash keeps the next character and one at the end
# of the line continues it; '...' is verbatim and may span lines; "..." too,
# but for \" \\ \` \$ and a backslash before a newline; text after a closing
# quote goes on the value. A name that is not a valid variable name is
# dropped, as systemd drops it. A name or a value that is not UTF-8 makes
# systemd refuse the whole file (the service does not start), and so does
# this reading. A backslash at the end of a comment line keeps the character
# after it in the comment, in 252 a line end too, which carries the comment
# onto the next line; systemd 254 and later end the comment there. With a
# line end of "\r\n" the two agree (252 keeps the "\r", and the "\n" ends
# the comment); with "\n" alone, or a "\r" alone, the next line counts on one
# systemd and not on the other: a file that then reads otherwise to the two
# (read again as 254 does, when later is set) is refused. For each
# assignment: settings[NAME] and, for settings_write, where its text begins
# and ends.
settings_parse() {
    local LC_ALL=C
    local text=$1 file=$2 later=${3:-} n=${#1} i c state=pre_key key='' value='' start=0 carried=-1
    local key_ws=-1 value_ws=-1 blank=$' \t\n\r' newline=$'\n\r' escaped='"\`$'
    if [[ -z $later ]]; then
        parsed_start=() parsed_end=() read_252=()
    else
        read_254=()
    fi
    for ((i = 0; i <= n; i++)); do
        if ((i == n)); then
            case $state in pre_value | value | value_escape | single | double | double_escape) settings_take "$n" ;; esac
            break
        fi
        c=${text:i:1}
        case $state in
        pre_key)
            if [[ $c == [#\;] ]]; then
                state=comment
            elif [[ $blank != *"$c"* ]]; then
                state=key key=$c key_ws=-1 start=$i
            fi
            ;;
        key)
            if [[ $newline == *"$c"* ]]; then
                state=pre_key key=
            elif [[ $c == = ]]; then
                state=pre_value value='' value_ws=-1
            else
                if [[ $blank != *"$c"* ]]; then
                    key_ws=-1
                elif ((key_ws < 0)); then
                    key_ws=${#key}
                fi
                key+=$c
            fi
            ;;
        pre_value)
            if [[ $newline == *"$c"* ]]; then
                settings_take $((i + 1))
            elif [[ $c == "'" ]]; then
                state=single
            elif [[ $c == '"' ]]; then
                state=double
            elif [[ $c == "\\" ]]; then
                state=value_escape
            elif [[ $blank != *"$c"* ]]; then
                state=value value+=$c
            fi
            ;;
        value)
            if [[ $newline == *"$c"* ]]; then
                settings_take $((i + 1))
            elif [[ $c == "\\" ]]; then
                state=value_escape value_ws=-1
            else
                if [[ $blank != *"$c"* ]]; then
                    value_ws=-1
                elif ((value_ws < 0)); then
                    value_ws=${#value}
                fi
                value+=$c
            fi
            ;;
        value_escape)
            state=value
            [[ $newline == *"$c"* ]] || value+=$c
            ;;
        single)
            if [[ $c == "'" ]]; then state=pre_value; else value+=$c; fi
            ;;
        double)
            if [[ $c == '"' ]]; then
                state=pre_value
            elif [[ $c == "\\" ]]; then
                state=double_escape
            else
                value+=$c
            fi
            ;;
        double_escape)
            state=double
            if [[ $escaped == *"$c"* ]]; then
                value+=$c
            elif [[ $c != $'\n' ]]; then
                value+="\\$c"
            fi
            ;;
        comment)
            if [[ $c == "\\" ]]; then
                state=comment_escape
            elif [[ $newline == *"$c"* ]]; then
                state=pre_key
            fi
            ;;
        comment_escape)
            state=comment
            if [[ $newline == *"$c"* ]]; then
                ((carried >= 0)) || carried=$i
                [[ -z $later ]] || state=pre_key
            fi
            ;;
        esac
    done
    if [[ -z $later ]] && ((carried >= 0)); then
        settings_parse "$text" "$file" 254
        same_reading ||
            fail "$file: line $(line_of "$text" "$carried") is a comment that ends in a backslash, which systemd 252 (Debian 12) carries onto the next line and later systemd does not: end it otherwise"
    fi
}
declare -A read_252=() read_254=() # what a file gives as 252 and as 254 read it

# same_reading: whether read_252 and read_254 hold the same.
same_reading() {
    local key
    ((${#read_252[@]} == ${#read_254[@]})) || return 1
    for key in "${!read_252[@]}"; do
        [[ -v read_254[$key] && ${read_254[$key]} == "${read_252[$key]}" ]] || return 1
    done
}

# line_of TEXT INDEX: the number of the line of TEXT that INDEX is on.
line_of() {
    local before=${1:0:$2}
    before=${before//[!$'\n']/}
    echo $((${#before} + 1))
}

# systemd_utf8 TEXT: whether systemd 252 takes TEXT as UTF-8 (utf8_is_valid
# of its src/basic/utf8.c): well formed and shortest, no UTF-16 surrogates,
# no character above U+10FFFF, none of U+FDD0..U+FDEF, and no U+xFFFE or
# U+xFFFF of any plane.
systemd_utf8() {
    local LC_ALL=C
    [[ $1 == *[$'\x80'-$'\xff']* ]] || return 0
    [[ $1 =~ $utf8_text ]]
}
t=$'[\x80-\xbf]'                              # a byte that goes on a character
l=$'([\x80-\xbe]'$t$'|\xbf[\x80-\xbd])'         # two that end no U+xFFFE, U+xFFFF
utf8_text=$'^([\x01-\x7f]|[\xc2-\xdf]'$t        # one or two bytes
utf8_text+=$'|\xe0[\xa0-\xbf]'$t$'|[\xe1-\xec\xee]'$t$t$'|\xed[\x80-\x9f]'$t
utf8_text+=$'|\xef[\x80-\xb6\xb8-\xbe]'$t$'|\xef\xb7[\x80-\x8f\xb0-\xbf]|\xef\xbf[\x80-\xbd]'
utf8_text+=$'|\xf0[\x90-\x9e\xa0-\xae\xb0-\xbe]'$t$t$'|\xf0[\x9f\xaf\xbf]'$l
utf8_text+=$'|[\xf1-\xf3][\x80-\x8e\x90-\x9e\xa0-\xae\xb0-\xbe]'$t$t$'|[\xf1-\xf3][\x8f\x9f\xaf\xbf]'$l
utf8_text+=$'|\xf4[\x80-\x8e]'$t$t$'|\xf4\x8f'$l$')*$'
unset t l

# settings_take END: the assignment that settings_parse has read, its text
# ending before END; back to the start of a line.
settings_take() {
    [[ $state != value ]] || ((value_ws < 0)) || value=${value:0:value_ws}
    ((key_ws < 0)) || key=${key:0:key_ws}
    if [[ -n $later ]]; then
        # 254 refuses a file with a value that is not UTF-8 as 252 does
        if ! systemd_utf8 "$key" || ! systemd_utf8 "$value"; then
            read_254[' refused']=1
        elif [[ $key =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
            read_254[$key]=$value
        fi
        state=pre_key key='' value=''
        return 0
    fi
    systemd_utf8 "$key" ||
        fail "$file: line $(line_of "$text" "$start") has a name that is not UTF-8, and systemd does not read the file: mend or remove the line"
    systemd_utf8 "$value" ||
        fail "$file: the value of $key (line $(line_of "$text" "$start")) is not UTF-8, and systemd does not read the file: write it in UTF-8"
    if [[ $key =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
        read_252[$key]=$value
        settings[$key]=$value
        settings_from[$key]=$file
        parsed_start[$key]=$start
        parsed_end[$key]=$1
    fi
    state=pre_key key='' value=''
}
declare -A parsed_start=() parsed_end=()

# settings_quote VALUE: VALUE in REPLY as the right-hand side of an
# assignment that systemd and the server's .env reader both take as VALUE:
# single quotes, or double quotes with \ " $ escaped when it holds a quote.
settings_quote() {
    local v=$1
    if [[ $v != *"'"* ]]; then
        REPLY="'$v'"
    else
        v=${v//\\/\\\\}
        v=${v//\"/\\\"}
        v=${v//\$/\\\$}
        REPLY="\"$v\""
    fi
}

# settings_write FILE NAME VALUE OUT: FILE with the line that sets NAME (the
# last one: the one that counts) replaced by NAME=VALUE, written to OUT, which
# is then read back: it must give NAME the value VALUE and every other name
# what FILE gives it. FILE itself is left as it is.
settings_write() {
    local file=$1 name=$2 value=$3 out=$4 text line key same=yes
    local -A before=()
    settings_text "$file"
    text=$REPLY
    settings=() settings_from=()
    settings_parse "$text" "$file"
    [[ -v parsed_start[$name] ]] || fail "$file has no line $name=... to replace"
    for key in "${!settings[@]}"; do before[$key]=${settings[$key]}; done
    before[$name]=$value
    settings_quote "$value"
    line="$name=$REPLY"$'\n'
    printf '%s' "${text:0:parsed_start[$name]}$line${text:parsed_end[$name]}" >"$out" ||
        fail "writing $out failed"
    settings_load "$out"
    ((${#settings[@]} == ${#before[@]})) || same=
    for key in "${!before[@]}"; do
        [[ -v settings[$key] && ${settings[$key]} == "${before[$key]}" ]] || same=
    done
    [[ -n $same ]] || fail "$out, written to set $name, does not read as $file with the new $name"
}

# trim VALUE: VALUE without its leading and trailing white space, in REPLY,
# as the server trims its settings: every Unicode white-space character
# (U+0085, U+00A0, U+2000..U+200A, U+3000, ... besides the ASCII ones). The
# value is UTF-8, as systemd gives only such values.
trim() {
    local LC_ALL=C v=$1
    while [[ $v =~ ^$unicode_space ]]; do v=${v:${#BASH_REMATCH[0]}}; done
    while [[ $v =~ $unicode_space$ ]]; do v=${v:0:${#v}-${#BASH_REMATCH[0]}}; done
    REPLY=$v
}
unicode_space=$'([\t\n\v\f\r ]|\xc2[\x85\xa0]|\xe1\x9a\x80|\xe2\x80[\x80-\x8a\xa8\xa9\xaf]|\xe2\x81\x9f|\xe3\x80\x80)'

# private FILE...: the settings files must be root's alone (they hold the
# signing secret and the database password); an earlier layout made some for
# all to read. A file that is a link is judged by the file it leads to,
# which is what systemd reads and what chmod changes.
private() {
    local file mode target
    for file in "$@"; do
        mode=$(stat -L -c %a -- "$file") || fail "cannot look at $file"
        (((8#$mode & 8#077) == 0)) && continue
        target=$(readlink -f -- "$file") || target=$file
        [[ $target == "$file" ]] || fail "$file leads to $target, which other users may read (mode $mode): chmod 600 $target"
        fail "$file may be read by other users (mode $mode): chmod 600 $file"
    done
}

# service_path PATH: in REPLY, the file or folder PATH names, as the server
# reaches it from its working directory (data_dir): a relative PATH from
# there, and the same entry without the "." parts, repeated slashes and a
# slash at the end (CONTENT_DIR=/var/lib/velmora/content/ names the folder
# content, which a restore moves aside by that name). Where ".." comes in,
# the folder before the last name is the one the system reaches: after a
# link, ".." leads to the parent of its target, not back in the text. The
# path "/" stays "/".
service_path() {
    local rest=$1/ part path='' real
    [[ $1 == /* ]] || rest=$data_dir/$rest
    while [[ -n $rest ]]; do
        part=${rest%%/*}
        rest=${rest#*/}
        [[ -z $part || $part == . ]] || path+=/$part
    done
    if [[ $path == */.. ]]; then
        real=$(cd -P -- "$path" 2>/dev/null && pwd -P) || fail "cannot find the folder that $1 names"
        path=$real
    elif [[ $path == */../* ]]; then
        real=$(cd -P -- "${path%/*}" 2>/dev/null && pwd -P) || fail "cannot find the folder that holds $1"
        path=${real%/}/${path##*/}
    fi
    REPLY=${path:-/}
}

# ---- the database

# database: where the service's database is, as the server takes
# DATABASE_URL (unset: sqlite:velmora.db in the working directory): db_kind
# (sqlite or postgres) and db_file (SQLite's file) or, for PostgreSQL, db_url
# and its parts as libpq reads them (postgres_url). A line that is there but
# empty, a URL the server would refuse, an in-memory database and a URL
# holding a password are refused; the line shows no URL but a PostgreSQL
# one that passed, which holds no password.
database() {
    local url
    if [[ -v settings[DATABASE_URL] ]]; then
        trim "${settings[DATABASE_URL]}"
        url=$REPLY
        [[ -n $url ]] || fail "DATABASE_URL reads as empty in ${settings_from[DATABASE_URL]}: set it, or remove the line for sqlite:velmora.db"
    else
        url=sqlite:velmora.db
    fi
    case $url in
    sqlite:*)
        db_kind=sqlite
        sqlite_file "$url" || fail "DATABASE_URL=$url is no database file to copy"
        db_file=$REPLY
        ;;
    postgres://* | postgresql://*)
        db_kind=postgres
        db_url=$url
        postgres_url "$url" "${settings_from[DATABASE_URL]}"
        ;;
    *) fail "DATABASE_URL in ${settings_from[DATABASE_URL]} is neither sqlite: nor postgres://" ;;
    esac
}

# sqlite_file URL: in REPLY, the file of a sqlite: URL as the server opens it
# (its SQLite driver): the text after "sqlite://", else after "sqlite:", up
# to a "?", from the working directory when relative (service_path); status
# 1 for a database in memory, or none named.
sqlite_file() {
    local file=${1#sqlite:}
    file=${file#//}
    file=${file%%\?*}
    [[ -n $file && $1 != *:memory:* && $1 != *mode=memory* ]] || return 1
    service_path "$file"
}

# postgres_url URL FILE: the parts of URL as libpq reads a URI
# (conninfo_uri_parse of its fe-connect.c), not as the URI standard would:
# the user information runs to the first "@", if one comes before any "/"
# ("?" and "#" in it are text); the hosts, each host[:port] or
# [address][:port], follow up to a "/" or "?"; then the database's name up
# to the first "?"; the options from there to the end ("#" is text), each
# NAME=VALUE up to the next "&". Every part is %XX-decoded. An option wins
# over the part of the URL that it names: ?dbname=beta names the database
# beta whatever the path says, as host=, port= and user= do theirs.
#   db_server    all before the database's name: the scheme, the user, the hosts
#   db_path      the name as the path writes it (empty when there is none)
#   db_options   "?..." or empty, as written
#   db_name      the database that libpq reaches (the dbname option, else the
#                path), decoded
# url_with_database writes it with another database. Refused, each in one
# line that shows no part of the URL, what libpq refuses (a bad %XX or %00,
# an option it does not know, one without "=" or with two), and what the
# scripts cannot take for the server's reading: a password (after a ":" of
# the user information, or an option password or sslpassword, in whatever
# case: the URL is an argument of PostgreSQL's tools, which every user of
# the machine can read, so it goes on a line PGPASSWORD=... of FILE
# instead); an "@" that libpq does not take as the end of the user
# information (a password with a "/" in it ends there); a port that is no
# number; an option given twice; and a service (service=, or a PGSERVICE
# line) without a PGSERVICEFILE line: libpq looks for the service in the
# home folder of the user that runs it, the server's (velmora) for the
# server, root's for the scripts.
postgres_url() {
    local url=$1 file=$2 rest head host port pair key value query
    local said="DATABASE_URL in $2" move="move it to a line PGPASSWORD=... of $2"
    local -A given=()
    rest=${url#*://}
    head=${rest%%[@/]*}
    if [[ ${rest:${#head}:1} == @ ]]; then
        [[ $head != *:* ]] || fail "DATABASE_URL holds a password: $move"
        uri_decoded "$head" || fail "$said: the user name holds a % that is not %XX, or %00, which libpq refuses: write % as %25"
        rest=${rest:${#head}+1}
    fi
    [[ $rest != *@* ]] ||
        fail "$said holds an \"@\" that libpq does not read as the end of the user name (it looks for one only up to the first \"/\", so a password with a \"/\" in it is read as a host and port): a password goes on a line PGPASSWORD=... of $2, any other \"@\" is written %40"
    while :; do
        if [[ $rest == \[* ]]; then
            head=${rest:1}
            host=${head%%]*}
            [[ $head == *]* && -n $host ]] || fail "$said has an IPv6 address without its closing \"]\", or an empty one"
            rest=${head:${#host}+1}
            [[ -z $rest || $rest == [:/?,]* ]] || fail "$said has text after the \"]\" of an IPv6 address where libpq wants \":\", \"/\", \"?\" or \",\""
        else
            host=${rest%%[:/?,]*}
            rest=${rest:${#host}}
        fi
        uri_decoded "$host" || fail "$said: a host holds a % that is not %XX, or %00, which libpq refuses"
        if [[ $rest == :* ]]; then
            port=${rest:1}
            port=${port%%[/?,]*}
            rest=${rest:${#port}+1}
            postgres_port "$port" "$said"
        fi
        [[ $rest == ,* ]] || break
        rest=${rest:1}
    done
    db_server=${url:0:${#url}-${#rest}}
    db_path=
    db_has_path=
    if [[ $rest == /* ]]; then
        db_has_path=1
        rest=${rest:1}
        db_path=${rest%%\?*}
        rest=${rest:${#db_path}}
    fi
    uri_decoded "$db_path" || fail "$said: the database's name holds a % that is not %XX, or %00, which libpq refuses: write % as %25"
    db_name=$REPLY
    db_options=$rest
    db_in_option= # the name comes from an option dbname=...
    db_before=    # with the options before it, as written
    db_after=     # and those after it ("&..." or empty)
    query=${rest#\?}
    while [[ -n $query ]]; do
        pair=${query%%&*}
        [[ $pair == *=* ]] || fail "$said has an option without \"=\", which libpq refuses"
        [[ ${pair#*=} != *=* ]] || fail "$said has an option with two \"=\", which libpq refuses: write the second as %3D"
        uri_decoded "${pair%%=*}" || fail "$said: an option's name holds a % that is not %XX, or %00, which libpq refuses"
        key=$REPLY
        uri_decoded "${pair#*=}" || fail "$said: the value of $key holds a % that is not %XX, or %00, which libpq refuses: write % as %25"
        value=$REPLY
        case ${key,,} in password | sslpassword) fail "DATABASE_URL holds a password (an option $key=...): $move" ;; esac
        [[ $key == ssl && $value == true || " $libpq_keywords " == *" $key "* ]] ||
            fail "$said has an option that libpq does not know, which the server refuses: ${pair%%=*}"
        [[ ! -v given[$key] ]] || fail "$said gives the option $key twice: keep the one that counts, the last"
        given[$key]=1
        case $key in
        port) postgres_port "$value" "$said" ;;
        dbname)
            db_name=$value
            db_in_option=1
            db_before=${db_options:1:${#db_options}-1-${#query}}
            db_after=${query:${#pair}}
            ;;
        service) [[ -v settings[PGSERVICEFILE] ]] || fail "$said names a service, which libpq looks up in the home folder of the user that runs it, another for the scripts than for the server: write the service's host, port and user into the URL, or give the file on a line PGSERVICEFILE=... of $2" ;;
        esac
        if [[ $query == *\&* ]]; then query=${query#*&}; else query=; fi
    done
    [[ ! -v settings[PGSERVICE] || -v settings[PGSERVICEFILE] ]] ||
        fail "PGSERVICE in ${settings_from[PGSERVICE]} names a service, which libpq looks up in the home folder of the user that runs it, another for the scripts than for the server: write the service's host, port and user into DATABASE_URL, or give the file on a line PGSERVICEFILE=..."
}

# The names of the options libpq 15 takes in a URL (its PQconninfoOptions).
libpq_keywords="host hostaddr port dbname user password passfile channel_binding connect_timeout client_encoding
options application_name fallback_application_name keepalives keepalives_idle keepalives_interval keepalives_count
tcp_user_timeout replication gssencmode sslmode requiressl sslcompression sslcert sslkey sslpassword sslrootcert
sslcrl sslcrldir sslsni requirepeer ssl_min_protocol_version ssl_max_protocol_version krbsrvname gsslib service
target_session_attrs"
libpq_keywords=${libpq_keywords//$'\n'/ }

# postgres_port TEXT SAID: the run fails unless TEXT (%XX-encoded) is a list
# of ports as libpq takes them: numbers, or empty for the default, split by
# ",". The text itself is not shown: it may be part of a password.
postgres_port() {
    if ! uri_decoded "$1" || [[ ! ,$REPLY, =~ ^(,[0-9]*)*,$ ]]; then
        fail "$2 has a port that is no number (libpq reads what follows a \":\" of the host part as the port)"
    fi
}

# uri_decoded TEXT: TEXT with each %XX as the byte it stands for, in REPLY;
# status 1 where libpq refuses the text: a % without two hex digits, or %00.
uri_decoded() {
    local LC_ALL=C text=$1 byte
    REPLY=
    while [[ $text == *%* ]]; do
        REPLY+=${text%%\%*}
        text=${text#*%}
        [[ $text =~ ^[0-9A-Fa-f]{2} && ${text:0:2} != 00 ]] || return 1
        printf -v byte '%b' "\\x${text:0:2}"
        REPLY+=$byte
        text=${text:2}
    done
    REPLY+=$text
}

# uri_encoded TEXT: TEXT in REPLY with every byte but letters, digits and
# - . _ ~ written %XX, which libpq reads back as TEXT in any part of a URL.
uri_encoded() {
    local LC_ALL=C text=$1 i c hex
    REPLY=
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        if [[ $c == [A-Za-z0-9._~-] ]]; then
            REPLY+=$c
        else
            printf -v hex '%%%02X' "'$c"
            REPLY+=$hex
        fi
    done
}

# url_with_database NAME: in REPLY, the URL of postgres_url with NAME in
# place of the database, where libpq takes it from (the option dbname=,
# else the path): every other part as written.
url_with_database() {
    uri_encoded "$1"
    if [[ -z $db_in_option ]]; then
        REPLY=$db_server/$REPLY$db_options
    else
        REPLY="$db_server${db_has_path:+/$db_path}?${db_before}dbname=$REPLY$db_after"
    fi
}

# ---- the database tools, each bounded

# tool_limit: how long one database tool may run as a whole (a dump, a
# restore, a query), in tool_seconds: DATABASE_TOOL_SECONDS of the settings,
# else 1800. A connection is bounded on its own by libpq's connect timeout
# (postgres_environment); this ends a database that took the connection and
# then answers nothing, or too slowly.
tool_limit() {
    trim "${settings[DATABASE_TOOL_SECONDS]:-1800}"
    [[ $REPLY =~ ^[1-9][0-9]{0,5}$ ]] ||
        fail "DATABASE_TOOL_SECONDS=$REPLY in ${settings_from[DATABASE_TOOL_SECONDS]} is no number of seconds (1 to 999999)"
    tool_seconds=$REPLY
}
tool_seconds=1800

# bounded WHAT COMMAND...: as run, but the command ends after tool_seconds
# (TERM, then KILL kill_after seconds later), and the run fails with a line
# that says so: status 124, or 137 (KILL) once the time is up. The tool
# stays in the run's process group (--foreground): Ctrl-C reaches it as it
# reaches the run. A signal to the run alone ends the tool at once: the run
# waits for it in the background, where bash acts on a signal as it comes,
# and on_exit hands the signal on through timeout. While signals are held
# off, it runs as a step does, to its end.
bounded() {
    local what=$1 status=0 began=$EPOCHSECONDS
    shift
    signalled
    step=$what
    if [[ -n $held ]]; then
        bare timeout --foreground --kill-after="$kill_after" "$tool_seconds" "$@" 2>"$work/said" || status=$?
    else
        (
            [[ -z ${lock_fd:-} ]] || exec {lock_fd}>&-
            exec timeout --foreground --kill-after="$kill_after" "$tool_seconds" "$@"
        ) 2>"$work/said" &
        tool_pid=$!
        wait "$tool_pid" || status=$?
        tool_pid=
    fi
    ((status != 124 && (status != 137 || EPOCHSECONDS - began < tool_seconds))) ||
        fail "$what did not end within $tool_seconds seconds (DATABASE_TOOL_SECONDS in $env_file): does the database answer?"
    ((status == 0)) || fail "$what failed: $(first_line "$work/said" "exit status $status")"
}
kill_after=10 # seconds from timeout's TERM to its KILL
tool_pid=     # the process of the tool that bounded runs now

# end_tool: the tool that bounded runs, when a signal or a failure ends the
# run while it waits for it, ends too (timeout hands TERM on to it, and KILL
# after kill_after seconds), before anything is cleaned up after it.
end_tool() {
    [[ -n $tool_pid ]] || return 0
    kill -TERM "$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
    tool_pid=
}

# service_folders: the service's content store (`scenes`, SCENES_DIR,
# trimmed, by default data/scenes) and content folder (`content_dir`,
# CONTENT_DIR as it is, which the shipped settings set), as the server
# finds them from its working directory (service_path). Refused: no
# CONTENT_DIR (the server then takes the content of the clone it was built
# in), an empty one (the server takes its working directory) and any that
# holds the service's data as well (its working directory, database or
# store): a restore moves the content folder aside whole.
service_folders() {
    local inner data
    trim "${settings[SCENES_DIR]:-}"
    service_path "${REPLY:-data/scenes}"
    scenes=$REPLY
    [[ -v settings[CONTENT_DIR] ]] ||
        fail "CONTENT_DIR is not set in $env_file: set it to the service's content folder (/var/lib/velmora/content)"
    [[ -n ${settings[CONTENT_DIR]} ]] ||
        fail "CONTENT_DIR reads as empty in ${settings_from[CONTENT_DIR]}, which the server takes for its working directory: set it to the service's content folder (/var/lib/velmora/content)"
    service_path "${settings[CONTENT_DIR]}"
    content_dir=$REPLY
    service_path .
    data=$REPLY
    for inner in "$data" "$scenes" ${db_file:+"$db_file"}; do
        [[ $inner != "$content_dir" && $inner != "${content_dir%/}"/* ]] ||
            fail "CONTENT_DIR in ${settings_from[CONTENT_DIR]} names $content_dir, which holds $inner too: set it to a folder of the content alone (/var/lib/velmora/content)"
    done
}

# instances_agree FOR: whether every other server of the machine takes
# the database, the content folder and the content store that velmora.env
# gives velmora (database and service_folders, called before): velmora@N,
# for each velmora-N.env of the config folder, reads velmora.env and then
# that file, whose lines win (velmora@.service). A file whose instance is
# not enabled counts too: started later, it reads the same. On PostgreSQL
# the PG* lines that choose the server, the role or the database count as
# well. FOR is what the run does, backup or restore: for a restore a
# DATABASE_URL line on PostgreSQL counts as another database even where it
# names the same, as the restore writes the new database into velmora.env
# alone. Status 1 when one does not agree,
# with the line that says which in REPLY; settings as velmora.env gives
# them again either way.
instances_agree() {
    local strict='' file name unit what line value said=
    [[ $1 != restore ]] || strict=1
    local -A own=()
    local -a files=()
    settings_load "$env_file"
    for name in "${!settings[@]}"; do own[$name]=${settings[$name]}; done
    shopt -s nullglob
    files=("$config_dir"/velmora-*.env)
    shopt -u nullglob
    for file in "${files[@]}"; do
        unit=${file##*/velmora-}
        unit=velmora@${unit%.env}
        settings_load "$env_file" "$file"
        for name in DATABASE_URL CONTENT_DIR SCENES_DIR "${postgres_target[@]}"; do
            [[ ${settings_from[$name]:-} == "$file" ]] || continue
            value=${settings[$name]}
            case $name in
            DATABASE_URL)
                what="database"
                trim "$value"
                REPLY=${REPLY:-sqlite:velmora.db} # as the server takes an empty line
                if [[ $db_kind == sqlite ]]; then
                    [[ $REPLY == sqlite:* ]] && sqlite_file "$REPLY" && [[ $REPLY == "$db_file" ]] && continue
                elif [[ -z $strict ]]; then
                    [[ $REPLY == "$db_url" ]] && continue
                else
                    settings_text "$file"
                    line=$(line_of "$REPLY" "${parsed_start[$name]}")
                    said="$file: line $line sets DATABASE_URL for $unit, which a restore leaves as it is (it names the new database in $env_file alone): remove the line, and $unit takes the one of $env_file"
                    break 2
                fi
                ;;
            CONTENT_DIR)
                what="content folder"
                [[ -n $value ]] && service_path "$value" && [[ $REPLY == "$content_dir" ]] && continue
                ;;
            SCENES_DIR)
                what="content store"
                trim "$value"
                service_path "${REPLY:-data/scenes}"
                [[ $REPLY != "$scenes" ]] || continue
                ;;
            *)
                what="database server, role or database"
                [[ $db_kind != postgres || (-v own[$name] && ${own[$name]} == "$value") ]] && continue
                ;;
            esac
            settings_text "$file"
            line=$(line_of "$REPLY" "${parsed_start[$name]}")
            said="$file: line $line gives $unit another $what ($name) than $env_file gives velmora: remove the line, or make it name the same"
            break 2
        done
    done
    settings_load "$env_file"
    REPLY=$said
    [[ -z $said ]]
}
# The libpq variables that choose where a server connects, as a role, to
# which database, where the URL leaves it open.
postgres_target=(PGHOST PGHOSTADDR PGPORT PGDATABASE PGUSER PGSERVICE PGSERVICEFILE PGSYSCONFDIR PGTARGETSESSIONATTRS)

# postgres_environment: PostgreSQL's tools get what libpq reads from the
# server's environment (PGPASSWORD, PGSSLMODE, ...) from the settings alone,
# none of the caller's own; and a connect timeout of 10 s unless the
# settings give one (a PGCONNECT_TIMEOUT line, or connect_timeout in the
# URL, which libpq takes first): a server that takes the connection and
# answers nothing ends the tool.
postgres_environment() {
    local name
    for name in "${!PG@}"; do unset "$name"; done
    for name in "${!settings[@]}"; do
        [[ $name != PG* ]] || export "$name=${settings[$name]}"
    done
    [[ -v settings[PGCONNECT_TIMEOUT] ]] || export PGCONNECT_TIMEOUT=10
}

# sqlite_read FILE SQL: SQL on FILE, read only. A server writing to it (its
# start, a seeding) is waited for, as the server waits for its own writers,
# instead of taking its lock for a fault.
sqlite_read() {
    sqlite3 -readonly -batch -cmd '.timeout 10000' "$@"
}

# sqlite_check FILE: FILE is whole (PRAGMA integrity_check) and a database of
# the service (its schema_migrations) with a staff account; else the run fails.
sqlite_check() {
    local file=$1 said
    step="checking $file"
    said=$(sqlite_read "$file" 'PRAGMA integrity_check' 2>&1) || true
    [[ $said == ok ]] || fail "$file is damaged or no SQLite database: ${said%%$'\n'*}"
    said=$(sqlite_read "$file" \
        'SELECT count(*) FROM users WHERE EXISTS (SELECT 1 FROM schema_migrations)' 2>&1) ||
        fail "$file is no database of the service: ${said%%$'\n'*}"
    ((said > 0)) || fail "$file holds no staff account"
}

# dump_check FILE: FILE is a dump that pg_restore reads, of the service's
# tables, whose users table holds a staff account; else the run fails.
dump_check() {
    local file=$1 table count
    step="checking $file"
    pg_restore --list "$file" >"$work/list" 2>"$work/said" ||
        fail "$file is no dump pg_restore reads: $(first_line "$work/said")"
    for table in schema_migrations users; do
        grep -q " TABLE DATA public $table " "$work/list" || fail "$file holds no table $table"
    done
    pg_restore --data-only --table=users --file=- "$file" >"$work/users" 2>"$work/said" ||
        fail "reading the accounts of $file failed: $(first_line "$work/said")"
    count=$(awk '/^COPY [^ ]*users .* FROM stdin;$/ { rows = 1; next } /^\\\.$/ { rows = 0 } rows { n++ } END { print n + 0 }' \
        "$work/users")
    ((count > 0)) || fail "$file holds no staff account"
}

# ---- the content folder and a copy's manifest

# content_whole DIR: DIR holds what a server needs to start on it (the schema,
# the booths, the questionnaire); an empty or cut-off copy does not.
content_whole() {
    [[ -f $1/schema.json && -d $1/booths && -f $1/assessment/riasec_v1.yaml ]]
}

# manifest DIR PREFIX: every entry below DIR as it would stand below PREFIX,
# one line each, in the order of their names: a folder, a link and its
# target, a file and its SHA-256. The same tree gives the same text, whatever
# its names hold, so that a copy is checked by comparing the two texts.
manifest() {
    local dir=$1 prefix=$2 path line
    local -a names=() files=()
    local -A sums=()
    (cd -- "$dir" && find . -mindepth 1 ! -path ./MANIFEST -print0) >"$work/names" || return
    sort -z "$work/names" >"$work/sorted" || return
    while IFS= read -r -d '' path; do
        names+=("$path")
        [[ -L $dir/$path || ! -f $dir/$path ]] || files+=("$path")
    done <"$work/sorted"
    if ((${#files[@]} > 0)); then
        (cd -- "$dir" && sha256sum -z -- "${files[@]}") >"$work/sums" || return
        while IFS= read -r -d '' line; do sums[${line#*  }]=${line%%  *}; done <"$work/sums"
    fi
    for path in "${names[@]}"; do
        if [[ -L $dir/$path ]]; then
            printf 'link %q %q\n' "$prefix${path#.}" "$(readlink -- "$dir/$path")"
        elif [[ -d $dir/$path ]]; then
            printf 'folder %q\n' "$prefix${path#.}"
        elif [[ -f $dir/$path ]]; then
            printf 'file %q %s\n' "$prefix${path#.}" "${sums[$path]}"
        else
            printf 'other %q\n' "$prefix${path#.}"
        fi
    done
}

# copy_manifest DIR: the MANIFEST of a copy of the service's database kind
# in DIR, as the backup writes it and the restore checks it.
copy_manifest() {
    echo "velmora-backup $db_kind"
    manifest "$1" .
}

# store_copy STEP FROM TO: the content store's files from FROM join those in
# TO; rsync's unfinished copies (.partial, and its temporary files, which
# begin with a dot as no file of the store does) are no files of the store.
store_copy() {
    run "$1" rsync -a --exclude='*.partial' --exclude='.*' -- "$2/" "$3/"
}

# copy_kind DIR: in REPLY, the kind of database copy that the backup DIR
# holds whole (sqlite or postgres: the first line of its MANIFEST), else
# empty. A folder of an earlier release, without MANIFEST, counts by its
# files: the copy and the content folder.
copy_kind() {
    local line
    REPLY=
    if [[ -f $1/MANIFEST ]]; then
        line=$(first_line "$1/MANIFEST")
        case $line in "velmora-backup sqlite" | "velmora-backup postgres") REPLY=${line#velmora-backup } ;; esac
    elif [[ -d $1/content ]]; then
        if [[ -s $1/velmora.db ]]; then REPLY=sqlite; elif [[ -s $1/velmora.dump ]]; then REPLY=postgres; fi
    fi
}

# The name of the database copy of each kind.
declare -A copy_name=([sqlite]=velmora.db [postgres]=velmora.dump)

# backup_folders: the backups' folders, oldest first (their names begin with
# the day and the time they were made), in the array `folders`.
backup_folders() {
    local dir
    folders=()
    for dir in "$backup_dir"/[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*; do
        [[ ! -d $dir || -L $dir ]] || folders+=("$dir")
    done
}
