#!/usr/bin/env bash
# Throughput of the HTTP platform against two yardsticks, all in one run:
#   - the server (Release build) on a fresh SQLite database with the sample
#     content, and on a fresh PostgreSQL database when TEST_DATABASE_URL is set;
#   - nginx (Debian's package) serving byte-identical copies of its answers;
#   - a bare Beast coroutine server (bench/bare_http_server.cpp) answering the
#     same bytes, head included.
# wrk runs against each at 16, 64 and 256 connections on /api/health,
# /api/halls and /api/professions. Printed: requests per second and p99
# latency per run, then the ratios the platform is judged by:
#   /api/health against the bare server, /api/halls and /api/professions
#   against nginx, and 256 against 16 connections for the server itself.
# Other work on the machine moves the absolute figures; the ratios of one
# run are what to compare. The load average is printed before and after.
#
#   bench/http_load.sh [seconds per run, default 10]
# Needs wrk and nginx (apt-get install wrk nginx-light or nginx), curl.
set -euo pipefail

duration="${1:-10}"
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$src/build-bench}"
wrk_threads="${BENCH_WRK_THREADS:-4}"
paths=(/api/health /api/halls /api/professions)
conns=(16 64 256)

for tool in wrk nginx curl; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

echo "building (Release) in $build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target velmora bare_http_server >/dev/null

work="$(mktemp -d /tmp/velmora-http-load.XXXXXX)"
chmod 755 "$work"
pids=()
pg_db=""
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -n "$pg_db" ]; then psql "$TEST_DATABASE_URL" -qc "DROP DATABASE IF EXISTS $pg_db" >/dev/null 2>&1 || true; fi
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
start_velmora() {  # name database-url [extra env...]; sets started_port
    local name="$1" url="$2"; shift 2
    started_port="$(free_port)"
    mkdir -p "$work/$name"
    (cd "$work/$name" && exec env BIND_ADDR="127.0.0.1:$started_port" DATABASE_URL="$url" \
        SCENES_DIR="$work/$name/scenes" CONTENT_DIR="$src/content" RUN_SEED=1 NO_COLOR=1 VELMORA_LOG=warn "$@" \
        "$build/velmora" >"$work/$name/log" 2>&1) &
    pids+=($!)
    wait_for "$started_port"
}

declare -A rps p99
measure() {  # label port
    local label="$1" port="$2"
    for path in "${paths[@]}"; do
        for c in "${conns[@]}"; do
            local out
            out="$(wrk -t"$wrk_threads" -c"$c" -d"${duration}s" --latency "http://127.0.0.1:$port$path")"
            rps["$label $path $c"]="$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out")"
            p99["$label $path $c"]="$(awk '$1 == "99%" {print $2}' <<<"$out")"
            printf '  %-14s %-18s %4s conns  %9s req/s  p99 %s\n' "$label" "$path" "$c" \
                "${rps["$label $path $c"]}" "${p99["$label $path $c"]}"
        done
    done
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

servers=(sqlite)
start_velmora sqlite "sqlite:$work/sqlite/velmora.db"
sqlite_port="$started_port"
if [ -n "${TEST_DATABASE_URL:-}" ] && command -v psql >/dev/null; then
    pg_db="velmora_bench_$$"
    psql "$TEST_DATABASE_URL" -qc "CREATE DATABASE $pg_db" >/dev/null
    pg_url="$(python3 - "$TEST_DATABASE_URL" "$pg_db" <<'EOF'
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
print(urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + sys.argv[2], u.query, u.fragment)))
EOF
)"
    start_velmora postgres "$pg_url" PROGRESS_HMAC_SECRET=bench-secret
    postgres_port="$started_port"
    servers+=(postgres)
fi

# The answers as the server gives them: the head as sent (for the bare
# server) and the body (for nginx, which adds a head of its own).
mkdir -p "$work/answers/api"
bare_args=()
for path in "${paths[@]}"; do
    name="${path##*/}"
    curl -s -D "$work/answers/$name.head" -o "$work/answers/api/$name" "http://127.0.0.1:$sqlite_port$path"
    cat "$work/answers/$name.head" "$work/answers/api/$name" >"$work/answers/$name.whole"
    bare_args+=("$path=$work/answers/$name.whole")
done

nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<EOF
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
EOF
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
measure velmora-sqlite "$sqlite_port"
if [ -n "$pg_db" ]; then measure velmora-pg "$postgres_port"; fi
measure nginx "$nginx_port"
measure bare-beast "$bare_port"

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "ratios (one run):"
for c in "${conns[@]}"; do
    printf '  /api/health       %4s conns  sqlite/bare  %s' "$c" "$(ratio "${rps["velmora-sqlite /api/health $c"]}" "${rps["bare-beast /api/health $c"]}")"
    if [ -n "$pg_db" ]; then printf '   pg/bare  %s' "$(ratio "${rps["velmora-pg /api/health $c"]}" "${rps["bare-beast /api/health $c"]}")"; fi
    printf '   (target >= 0.8)\n'
done
for path in /api/halls /api/professions; do
    target=0.5
    [ "$path" = /api/professions ] && target=0.35
    for c in "${conns[@]}"; do
        printf '  %-17s %4s conns  sqlite/nginx %s' "$path" "$c" "$(ratio "${rps["velmora-sqlite $path $c"]}" "${rps["nginx $path $c"]}")"
        if [ -n "$pg_db" ]; then printf '   pg/nginx %s' "$(ratio "${rps["velmora-pg $path $c"]}" "${rps["nginx $path $c"]}")"; fi
        printf '   (target >= %s on sqlite)\n' "$target"
    done
done
for label in "${servers[@]}"; do
    key="velmora-sqlite"
    [ "$label" = postgres ] && key="velmora-pg"
    for path in "${paths[@]}"; do
        printf '  %-17s %-8s 256/16 conns %s   (target >= 0.9)\n' "$path" "$label" \
            "$(ratio "${rps["$key $path 256"]}" "${rps["$key $path 16"]}")"
    done
done
