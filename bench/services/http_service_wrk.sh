#!/usr/bin/env bash
# Loopback load runs of the HTTP service on one thread: a cached 1 KB file (requests per second,
# each connection closed after its reply as the server does) beside nginx with one worker
# serving a 1 KB file the same way, every system call the service makes per request (strace -c),
# and a trivial JSON-RPC call (latency percentiles).
#   usage: bench/services/http_service_wrk.sh [SECONDS] [CONNECTIONS]
#   VELTRA_BENCH_BEFORE=<another bench_http_service>  measures that build too, in the same run
# Builds bench_http_service in Release under build/release; needs wrk, and nginx and strace for
# their parts (Debian packages; installed with apt-get when missing and run as root). Every
# address is on 127.0.0.1; each run ends by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../common/nginx_one_worker.sh
. "$root/bench/common/nginx_one_worker.sh"
seconds=${1:-10}
connections=${2:-50}
build=${VELTRA_BENCH_BUILD:-$root/build/release}

for tool in wrk nginx strace; do
  if ! command -v "$tool" >/dev/null && ! [ -x "/usr/sbin/$tool" ] && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$tool" >/dev/null
  fi
done
if ! command -v wrk >/dev/null; then
  echo "wrk is needed: apt-get install wrk" >&2
  exit 1
fi
nginx_bin=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_http_service -j4 >/dev/null
after_bin=$(find "$build" -name bench_http_service -type f -perm -u+x | head -1)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# name port pid
servers=()
start_service() {
  local name=$1 binary=$2 port
  port=$(free_port)
  "$binary" --serve "$port" &
  pids+=($!)
  servers+=("$name $port $!")
  wait_port "$port"
  # The second request finds the file in the cache.
  curl -s -o /dev/null "http://127.0.0.1:$port/file.txt"
}

if [ -n "$nginx_bin" ]; then
  mkdir -p "$work/www"
  head -c 1024 /dev/zero | tr '\0' x > "$work/www/file.txt"
  nginx_port=$(free_port)
  start_nginx "$nginx_bin" "$work" "$nginx_port" "$work/www"
  pids+=($!)
  servers+=("nginx $nginx_port $!")
  wait_port "$nginx_port"
fi
if [ -n "${VELTRA_BENCH_BEFORE:-}" ]; then
  start_service before "$VELTRA_BENCH_BEFORE"
fi
start_service service "$after_bin"

for entry in "${servers[@]}"; do
  read -r name port pid <<<"$entry"
  echo "== $name: cached 1 KB file, $connections connections, ${seconds} s, Connection: close"
  wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$port/file.txt" |
    grep -E "Requests/sec|Non-2xx|Socket errors|requests in"
done

if command -v strace >/dev/null; then
  requests=200
  for entry in "${servers[@]}"; do
    read -r name port pid <<<"$entry"
    [ "$name" = nginx ] && continue
    strace -c -f -p "$pid" -o "$work/strace.$name" &
    tracer=$!
    sleep 1
    /usr/bin/python3 - "$port" "$requests" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
PY
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    echo "== $name: system calls per request ($requests requests, strace -c)"
    # Rows: % time, seconds, usecs/call, calls, [errors,] name; the tracer's own waits are left out.
    awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "futex" {
        printf "  %-16s %6.1f\n", $NF, $4 / n }' "$work/strace.$name"
  done
fi

read -r _ port _ <<<"${servers[-1]}"
cat > "$work/jsonrpc.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc": "2.0", "method": "echo", "params": [7], "id": "1"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA
echo "== service: JSON-RPC call, 1 connection at a time, ${seconds} s"
wrk -t1 -c1 -d"${seconds}s" --latency -s "$work/jsonrpc.lua" "http://127.0.0.1:$port/call.jsonrpc" |
  grep -E "Requests/sec|50%|90%|99%|Non-2xx|requests in"
