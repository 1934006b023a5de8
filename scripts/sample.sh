#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on a small sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
echo "Built in $root/build."

# The sample: a small URL database served by the stand-in download server
# on 127.0.0.1, downloaded, installed, turned into an image and checked
# through the engine. Everything lives in a temporary directory.
bin=$root/build/tests
work=$(mktemp -d /tmp/kvt1_sample.XXXXXX)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$work/db"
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

"$bin/kvt1_sample_check" check "$port" "$work/db"
echo "Sample run passed."
