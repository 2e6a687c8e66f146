#!/usr/bin/env bash
# Loopback load runs of the HTTP service on one thread: a cached 1 KB file (requests per second)
# and a trivial JSON-RPC call (latency percentiles), each connection closed after its reply as
# the server does.
#   usage: bench/services/http_service_wrk.sh [SECONDS] [CONNECTIONS]
# Builds bench_http_service in Release under build/release; needs wrk (Debian package). Every
# address is on 127.0.0.1; each run ends by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
connections=${2:-64}
build=${VELTRA_BENCH_BUILD:-$root/build/release}

if ! command -v wrk >/dev/null; then
  echo "wrk is needed: apt-get install wrk" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_http_service -j4 >/dev/null
server_bin=$(find "$build" -name bench_http_service -type f -perm -u+x | head -1)

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server_bin" --serve "$port" &
server_pid=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/file.txt"; then break; fi
  sleep 0.05
done
# The second request finds the file in the cache.
curl -s -o /dev/null "http://127.0.0.1:$port/file.txt"

cat > "$work/jsonrpc.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc": "2.0", "method": "echo", "params": [7], "id": "1"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA

cpu() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
ticks=$(getconf CLK_TCK)

echo "== cached file, $connections connections, ${seconds} s"
before=$(cpu)
wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$port/file.txt" |
  grep -E "Requests/sec|Non-2xx|Socket errors|requests in"
echo "server CPU: $(( ($(cpu) - before) * 100 / ticks / seconds ))% of one core"

echo "== JSON-RPC call, 1 connection at a time, ${seconds} s"
wrk -t1 -c1 -d"${seconds}s" --latency -s "$work/jsonrpc.lua" "http://127.0.0.1:$port/call.jsonrpc" |
  grep -E "Requests/sec|50%|90%|99%|Non-2xx|requests in"
