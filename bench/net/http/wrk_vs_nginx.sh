#!/usr/bin/env bash
# Loopback comparison of the HTTP server with nginx serving the same 1 KB file: one I/O thread
# against one nginx worker, both closing the connection after each reply. Prints requests per
# second, errors and the server's resident memory before and after each run.
#   usage: bench/net/http/wrk_vs_nginx.sh [SECONDS] [CONNECTIONS]
# Builds bench_http_server in Release under build/release; needs wrk and nginx (installed with
# apt-get when missing and run as root). Every address is on 127.0.0.1; each run ends by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=../../common/nginx_one_worker.sh
. "$root/bench/common/nginx_one_worker.sh"
seconds=${1:-10}
connections=${2:-64}
build=${VELTRA_BENCH_BUILD:-$root/build/release}

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null && ! [ -x "/usr/sbin/$tool" ]; then
    if [ "$(id -u)" -eq 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk nginx
    else
      echo "wrk and nginx are needed: apt-get install wrk nginx" >&2
      exit 1
    fi
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_http_server -j4 >/dev/null
server_bin=$(find "$build" -name bench_http_server -type f -perm -u+x | head -1)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$work/www/file.txt"
nginx_port=$(free_port)
veltra_port=$(free_port)
start_nginx "$nginx_bin" "$work" "$nginx_port" "$work/www"
pids+=($!)
"$server_bin" --serve "$veltra_port" "$work/www" &
veltra_pid=$!
pids+=($veltra_pid)
wait_port "$nginx_port"
wait_port "$veltra_port"

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$veltra_pid/status"; }

run() {
  wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$1/file.txt"
}

echo "== nginx (one worker), $connections connections, ${seconds} s"
run "$nginx_port" | grep -E "Requests/sec|Non-2xx|Socket errors|requests in"
echo "== veltra HTTP server (one I/O thread), $connections connections, ${seconds} s"
echo "resident memory before: $(rss)"
run "$veltra_port" | grep -E "Requests/sec|Non-2xx|Socket errors|requests in"
echo "resident memory after:  $(rss)"
run "$veltra_port" >/dev/null
echo "resident memory after a second run: $(rss)"
