#!/usr/bin/env bash
# Throughput of the HTTP platform against two yardsticks, all in one run:
#   - the server (Release build) on a fresh SQLite database with the sample
#     content, and on a fresh PostgreSQL database when TEST_DATABASE_URL is set;
#   - with OLD_BIN=path, that binary too, beside the new one on databases of
#     its own, so that old and new are measured in the same run;
#   - nginx (Debian's package) serving byte-identical copies of its answers;
#   - a bare Beast coroutine server (bench/bare_http_server.cpp) answering the
#     same bytes, head included.
# wrk runs against each at 16, 64 and 256 connections on /api/health,
# /api/halls and /api/professions. Printed: requests per second and p99
# latency per run, then the ratios the platform is judged by, with their
# targets (at 64 and 256 connections):
#   /api/health against the bare server (>= 0.8), /api/halls and
#   /api/professions against nginx (SQLite >= 0.5 and >= 0.35, PostgreSQL
#   >= 0.3 and >= 0.2), and 256 against 16 connections for the server itself
#   (>= 0.9); old and new side by side when OLD_BIN is given.
# Other work on the machine moves the absolute figures; the ratios of one
# run are what to compare. The load average is printed before and after.
#
#   [OLD_BIN=path] bench/http_load.sh [seconds per run, default 10]
# Needs wrk and nginx (apt-get install wrk nginx-light or nginx), curl.
set -euo pipefail

duration="${1:-10}"
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$src/build-bench}"
wrk_threads="${BENCH_WRK_THREADS:-4}"
paths=(/api/health /api/halls /api/professions)
conns=(16 64 256)

for tool in wrk nginx curl; do
    command -v "$tool" >/dev/null || { echo "needs $tool: apt-get install -y $tool" >&2; exit 1; }
done

old_bin="${OLD_BIN:-}"
if [ -n "$old_bin" ] && [ ! -x "$old_bin" ]; then echo "OLD_BIN is no executable: $old_bin" >&2; exit 1; fi

echo "building (Release) in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target velmora bare_http_server >/dev/null

work="$(mktemp -d /tmp/velmora-http-load.XXXXXX)"
chmod 755 "$work"
pids=()
pg_dbs=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for db in "${pg_dbs[@]}"; do psql "$TEST_DATABASE_URL" -qc "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # port
    for _ in $(seq 1 300); do
        curl -s -o /dev/null "http://127.0.0.1:$1/api/health" && return 0
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    exit 1
}


started_port=""
start_velmora() {  # name binary database-url [extra env...]; sets started_port
    local name="$1" binary="$2" url="$3"; shift 3
    started_port="$(free_port)"
    mkdir -p "$work/$name"
    (cd "$work/$name" && exec env BIND_ADDR="127.0.0.1:$started_port" DATABASE_URL="$url" \
        SCENES_DIR="$work/$name/scenes" CONTENT_DIR="$src/content" RUN_SEED=1 NO_COLOR=1 VELMORA_LOG=warn "$@" \
        "$binary" >"$work/$name/log" 2>&1) &
    pids+=($!)
    wait_for "$started_port"
}

fresh_postgres_url() {  # name; a new database on TEST_DATABASE_URL's server
    local db="velmora_bench_$$_$1"
    psql "$TEST_DATABASE_URL" -qc "CREATE DATABASE $db" >/dev/null
    pg_dbs+=("$db")
    python3 - "$TEST_DATABASE_URL" "$db" <<'PY'
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
print(urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + sys.argv[2], u.query, u.fragment)))
PY
}

declare -A rps p99 port_of
measure() {  # label port path conns
    local label="$1" port="$2" path="$3" c="$4" out
    out="$(wrk -t"$wrk_threads" -c"$c" -d"${duration}s" --latency "http://127.0.0.1:$port$path")"
    rps["$label $path $c"]="$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out")"
    p99["$label $path $c"]="$(awk '$1 == "99%" {print $2}' <<<"$out")"
    printf '  %-11s %-18s %4s conns  %9s req/s  p99 %s\n' "$label" "$path" "$c" \
        "${rps["$label $path $c"]}" "${p99["$label $path $c"]}"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# Servers under test, as "side-database" labels: new-sqlite, new-pg, and
# old-sqlite, old-pg with OLD_BIN.
sides=(new)
[ -n "$old_bin" ] && sides+=(old)
databases=(sqlite)
if [ -n "${TEST_DATABASE_URL:-}" ] && command -v psql >/dev/null; then databases+=(pg); fi
servers=()
for side in "${sides[@]}"; do
    binary="$build/velmora"
    [ "$side" = old ] && binary="$old_bin"
    for database in "${databases[@]}"; do
        label="$side-$database"
        if [ "$database" = sqlite ]; then
            start_velmora "$label" "$binary" "sqlite:$work/$label/velmora.db"
        else
            start_velmora "$label" "$binary" "$(fresh_postgres_url "$side")" PROGRESS_HMAC_SECRET=bench-secret
        fi
        port_of["$label"]="$started_port"
        servers+=("$label")
    done
done

# The answers as the server gives them: the head as sent (for the bare
# server) and the body (for nginx, which adds a head of its own).
mkdir -p "$work/answers/api"
bare_args=()
for path in "${paths[@]}"; do
    name="${path##*/}"
    curl -s -D "$work/answers/$name.head" -o "$work/answers/api/$name" "http://127.0.0.1:${port_of[new-sqlite]}$path"
    cat "$work/answers/$name.head" "$work/answers/api/$name" >"$work/answers/$name.whole"
    bare_args+=("$path=$work/answers/$name.whole")
done

nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<NGINX
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    server_tokens off;
    etag off;
    keepalive_requests 1000000;
    default_type application/json;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/answers;
        add_header cache-control no-store;
        add_header x-content-type-options nosniff;
        add_header cross-origin-resource-policy same-origin;
        add_header referrer-policy strict-origin-when-cross-origin;
        add_header x-request-id 00000000-0000-4000-8000-000000000000;
    }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
pids+=($!)

bare_port="$(free_port)"
"$build/bench/bare_http_server" "$bare_port" "${bare_args[@]}" >/dev/null &
pids+=($!)
wait_for "$nginx_port"
wait_for "$bare_port"
for path in "${paths[@]}"; do
    cmp -s "$work/answers/api/${path##*/}" <(curl -s "http://127.0.0.1:$nginx_port$path") ||
        { echo "nginx does not answer $path with the same bytes" >&2; exit 1; }
done

echo "runs of ${duration}s, wrk with $wrk_threads threads"
# Each route and connection count on every server in turn, so that what
# else the machine does at that moment weighs on all of them alike.
port_of[nginx]="$nginx_port"
port_of[bare-beast]="$bare_port"
for path in "${paths[@]}"; do
    for c in "${conns[@]}"; do
        for label in "${servers[@]}" nginx bare-beast; do measure "$label" "${port_of[$label]}" "$path" "$c"; done
    done
done

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }
# One line of the summary: what, then the new (and old) ratio, the target
# and whether the new one meets it ("-" where no target applies).
verdict() {  # value target
    awk -v v="$1" -v t="$2" 'BEGIN { if (t == "-" || v == "-") print ""; else if (v + 0 >= t + 0) print "ok"; else print "BELOW" }'
}
summary_line() {  # what new old target
    local what="$1" new="$2" old="$3" target="$4"
    printf '  %-42s %6s' "$what" "$new"
    [ -n "$old_bin" ] && printf ' %6s' "$old"
    if [ "$target" = - ]; then printf '\n'; else printf '   >= %-5s %s\n' "$target" "$(verdict "$new" "$target")"; fi
}
target_for() {  # path database conns
    local path="$1" database="$2" c="$3"
    if [ "$c" = 16 ]; then echo -; return; fi
    case "$path $database" in
        "/api/health "*) echo 0.8 ;;
        "/api/halls sqlite") echo 0.5 ;;
        "/api/halls pg") echo 0.3 ;;
        "/api/professions sqlite") echo 0.35 ;;
        "/api/professions pg") echo 0.2 ;;
    esac
}

echo
printf 'ratios (one run; targets at 64 and 256 connections)\n'
printf '  %-42s %6s' "" new
[ -n "$old_bin" ] && printf ' %6s' old
printf '   target\n'
for path in "${paths[@]}"; do
    yardstick=nginx
    [ "$path" = /api/health ] && yardstick=bare-beast
    for database in "${databases[@]}"; do
        for c in "${conns[@]}"; do
            summary_line "$(printf '%-17s %-6s %3s conns /%s' "$path" "$database" "$c" "${yardstick%-beast}")" \
                "$(ratio "${rps["new-$database $path $c"]}" "${rps["$yardstick $path $c"]}")" \
                "$(ratio "${rps["old-$database $path $c"]:-0}" "${rps["$yardstick $path $c"]}")" \
                "$(target_for "$path" "$database" "$c")"
        done
    done
done
for database in "${databases[@]}"; do
    for path in "${paths[@]}"; do
        summary_line "$(printf '%-17s %-6s 256/16 conns' "$path" "$database")" \
            "$(ratio "${rps["new-$database $path 256"]}" "${rps["new-$database $path 16"]}")" \
            "$(ratio "${rps["old-$database $path 256"]:-0}" "${rps["old-$database $path 16"]:-0}")" 0.9
    done
done
