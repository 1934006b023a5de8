#!/usr/bin/env bash
# Side-by-side with squidGuard (Debian's squidguard package, a different
# URL filter): one generated list of domains and URLs (fixed seed), the
# database of each side built from it, both sides run over the same URLs
# in one run, several repeats each, medians printed with the ratio. Exits
# 1 when the two sides disagree on the number of hits.
#
# usage: bench/peer_squidguard.sh [build-dir] [domains] [urls] [repeats]
# Needs: squidGuard (apt-get install squidguard), python3, and
# bench_url_peer built in build-dir (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
domains=${2:-1000000}
urls=${3:-1000000}
repeats=${4:-5}
peer_bench=$build/bench/bench_url_peer
command -v squidGuard >/dev/null || { echo "squidGuard not found: apt-get install squidguard" >&2; exit 2; }
[ -x "$peer_bench" ] || { echo "$peer_bench not built" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before: $(uptime)"
python3 "$root/bench/peer_list.py" "$work" "$domains" "$urls"

# squidGuard: the list as one destination; a listed domain is redirected.
mkdir -p "$work/sg/db/listed" "$work/sg/log"
cp "$work/domains" "$work/sg/db/listed/domains"
cat > "$work/sg/sg.conf" <<CONF
dbhome $work/sg/db
logdir $work/sg/log
dest listed {
    domainlist listed/domains
}
acl {
    default {
        pass !listed all
        redirect http://blocked.invalid/
    }
}
CONF
t0=$(date +%s%N)
squidGuard -c "$work/sg/sg.conf" -C all
t1=$(date +%s%N)
echo "squidGuard database: $(( (t1 - t0) / 1000000 )) ms"
# The redirector's input line: URL, client address/name, user, method.
awk '{print $0 " 10.0.0.1/- - GET"}' "$work/urls" > "$work/urls.sg"

sg_times=()
sg_hits=""
for _ in $(seq "$repeats"); do
  t0=$(date +%s%N)
  hits=$(squidGuard -c "$work/sg/sg.conf" < "$work/urls.sg" | grep -c '^OK' || true)
  t1=$(date +%s%N)
  sg_times+=($(( t1 - t0 )))
  if [ -n "$sg_hits" ] && [ "$hits" != "$sg_hits" ]; then
    echo "squidGuard's hit count changed between runs: $sg_hits, $hits" >&2
    exit 1
  fi
  sg_hits=$hits
done

KVT1_PEER_DIR=$work "$peer_bench" --benchmark_repetitions="$repeats" --benchmark_format=json \
  > "$work/ours.json"
echo "load after: $(uptime)"

python3 - "$work/ours.json" "$urls" "$sg_hits" "${sg_times[@]}" <<'PY'
import json, statistics, sys
ours = json.load(open(sys.argv[1]))["benchmarks"]
n, sg_hits = int(sys.argv[2]), int(sys.argv[3])
sg_ns = statistics.median(int(t) for t in sys.argv[4:]) / n
rows = [("squidGuard (whole process, stdin to stdout)", sg_ns, sg_hits)]
agree = True
for name in ("BM_PeerParseAndMatch3", "BM_PeerMatch3"):
    runs = [b for b in ours if b.get("run_type") == "iteration" and b["name"].startswith(name + "/")]
    if not runs:
        print("no result for", name); sys.exit(1)
    ns = statistics.median(b["real_time"] * {"ms": 1e6, "us": 1e3, "ns": 1}[b["time_unit"]] for b in runs) / n
    hits = int(runs[0]["hits"])
    agree &= hits == sg_hits
    rows.append(({"BM_PeerParseAndMatch3": "ours: parse + url_match3",
                  "BM_PeerMatch3": "ours: url_match3 on parsed URLs"}[name], ns, hits))
print("%-46s %10s %12s %10s %8s" % ("path", "per URL", "per second", "hits", "ratio"))
for label, ns, hits in rows:
    print("%-46s %7.0f ns %12.0f %10d %7.1fx" % (label, ns, 1e9 / ns, hits, sg_ns / ns))
if not agree:
    print("HIT COUNTS DISAGREE"); sys.exit(1)
print("hit counts agree")
PY
