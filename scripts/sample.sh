#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on a small sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
echo "Built in $root/build."

# The sample: a small URL database served by the stand-in download server
# on 127.0.0.1, kvt1d started on an empty database directory in a
# temporary directory, the database downloaded and brought into service by
# the daemon itself (kvt1dbmng), and a few URLs checked with kvt1check.
# The daemon downloads from the service's own port, so it reaches the
# stand-in as its HTTP proxy (PROXY_HOST/PROXY_PORT), which answers the
# proxy's absolute-form requests; nothing leaves the loopback.
bin=$root/build/tests
work=$(mktemp -d /tmp/kvt1_sample.XXXXXX)
server_pid=
daemon_pid=
cleanup() {
  for pid in "$daemon_pid" "$server_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$work/db" "$work/log" "$work/conf"
"$bin/kvt1_sample_check" write-db "$work/fcdb.sample"

"$bin/kvt1_stand_in_download_server" --port 0 \
  --database /fcdb/get.cgi 2024010101 /files/fcdb.gz "$work/fcdb.sample" >"$work/server.out" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port=\([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [[ -n "$port" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the stand-in download server did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the stand-in download server did not report its port" >&2; exit 1; }
echo "Stand-in download server on 127.0.0.1:$port."

sock=$work/kvt1d.sock
conf=$work/conf/kvt1.conf
cat >"$conf" <<CONF
SOCKET_NAME=$sock
DB_PATH=$work/db
TRACE_LOG_PATH=$work/log
TRACE_LOG_LEVEL=3
SERVICE_LOG_PATH=$work/log
HYBRID_ENABLE=0
IPDB_ENABLE=0
FC_DL_HOST=127.0.0.1
FC_DL_PATH=/fcdb/get.cgi
FC_PROTOCOL=0
FC_PLACE=sample
CAT_VERSIONSET=LATEST
PROXY_HOST=127.0.0.1
PROXY_PORT=$port
CONF
cat >"$work/conf/properties.conf" <<CONF
WORKER_THREAD_COUNT=5
UPDATE_STARTING=0
FCDB_DELTA_UPDATE=0
TELEMETRY_LOG_PATH=$work/log
CONF
"$root/build/src/linux/kvt1d/kvt1d" "$work/conf" "$work/kvt1d.pid" &
daemon_pid=$!
for _ in $(seq 100); do
  [[ -S "$sock" ]] && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "kvt1d did not start (log in $work/log)" >&2; cat "$work/log"/* >&2 || true; exit 1; }
  sleep 0.1
done
[[ -S "$sock" ]] || { echo "kvt1d did not open its socket" >&2; exit 1; }
echo "kvt1d running on $sock (no database yet)."

# The daemon fetches the database and puts it in place, then builds its
# image and switches to it.
dbmng_step() {
  "$root/build/tools/kvt1dbmng" "$conf" "$1" || {
    echo "kvt1dbmng $1 failed (log in $work/log):" >&2
    grep -h ' [012] \[' "$work/log"/* >&2 || true
    exit 1
  }
}
dbmng_step urldb_download
dbmng_step urldb_update
[[ -f "$work/db/fcdb.now" ]] || { echo "the daemon installed no database" >&2; exit 1; }
echo "kvt1d downloaded and loaded the sample database."

# URL, then the categories the sample database holds for it ("-": none).
probes=(
  "http://www.example.com/ 10"
  "http://news.example.com/today.html 10,11"
  "https://shop.example/cart 20"
  "http://paths.example/docs/index.html 30"
  "http://paths.example/other/ -"
  "http://unknown.test/ -"
)
failed=0
for p in "${probes[@]}"; do
  url=${p% *}
  want=${p#* }
  out=$(printf '%s\n' "$url" | "$root/build/tools/kvt1check" "$work/conf" check3_mc_with_matching_info) || {
    echo "kvt1check failed for $url" >&2; failed=1; continue; }
  printf '%s\n' "$out" | sed '/^$/d'
  got=$(printf '%s\n' "$out" | awk -F'\t' '$1 == "Categorized" { print $4 }' | sort -n | paste -sd, -)
  [[ -n "$got" ]] || got=-
  if [[ "$got" != "$want" ]]; then
    echo "unexpected answer for $url: got $got, want $want" >&2
    failed=1
  fi
done

kill -TERM "$daemon_pid"
wait "$daemon_pid" || { echo "kvt1d did not stop cleanly" >&2; failed=1; }
daemon_pid=
echo "kvt1d stopped."
[[ $failed -eq 0 ]] || exit 1
echo "Sample run passed."
