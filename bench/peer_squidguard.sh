#!/usr/bin/env bash
# Side-by-side with squidGuard (Debian's squidguard package, a different
# URL filter): one generated list of domains and URLs (fixed seed), the
# database of each side built from it, both sides run over the same URLs.
#
# Both sides write their answers to a file (squidGuard's stdout redirected
# to one, ours by the benchmark), and the hits are counted from the files
# afterwards: a pipe into a counting program would wake that program for
# every answer squidGuard flushes. The repeats interleave the sides: each
# round runs squidGuard once, then our benchmark once. Printed per round
# and as medians: the check-3 front-end (one URL at a time, and in batches
# as a worker with queued requests runs it), parse + url_match3, and
# url_match3 alone, each with its ratio to squidGuard's whole run (the
# median of the rounds' ratios). Exits 1 when the sides disagree on the
# number of hits.
#
# usage: bench/peer_squidguard.sh [build-dir] [domains] [urls] [rounds]
# Needs: squidGuard (apt-get install squidguard), python3, and
# bench_url_peer built in build-dir (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
domains=${2:-1000000}
urls=${3:-1000000}
rounds=${4:-5}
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

for r in $(seq "$rounds"); do
  t0=$(date +%s%N)
  squidGuard -c "$work/sg/sg.conf" < "$work/urls.sg" > "$work/sg.out"
  t1=$(date +%s%N)
  echo "$(( t1 - t0 )) $(grep -c '^OK' "$work/sg.out" || true)" > "$work/sg.$r"
  KVT1_PEER_DIR=$work "$peer_bench" --benchmark_repetitions=1 --benchmark_format=json > "$work/ours.$r.json"
  for f in frontend frontend_many; do
    grep -c '^OK' "$work/$f.out" > "$work/$f.$r" || true
  done
  echo "round $r done: $(uptime)"
done
echo "load after: $(uptime)"

python3 - "$work" "$urls" "$rounds" <<'PY'
import json, statistics, sys
work, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
unit = {"ms": 1e6, "us": 1e3, "ns": 1}
rows = [("BM_PeerCheck3FrontEnd", "ours: check-3 front-end, one URL at a time", "frontend"),
        ("BM_PeerCheck3FrontEndMany", "ours: check-3 front-end, 16 URLs a batch", "frontend_many"),
        ("BM_PeerParseAndMatch3", "ours: parse + url_match3", None),
        ("BM_PeerMatch3", "ours: url_match3 on parsed URLs", None)]
sg_ns, sg_hits, ours = [], set(), {name: [] for name, _, _ in rows}
hits = {name: set() for name, _, _ in rows}
for r in range(1, rounds + 1):
    t, h = open("%s/sg.%d" % (work, r)).read().split()
    sg_ns.append(int(t) / n)
    sg_hits.add(int(h))
    bench = json.load(open("%s/ours.%d.json" % (work, r)))["benchmarks"]
    for name, _, out in rows:
        b = [b for b in bench if b.get("run_type") == "iteration" and b["name"].startswith(name + "/")]
        if not b:
            print("no result for", name); sys.exit(1)
        ours[name].append(b[0]["real_time"] * unit[b[0]["time_unit"]] / n)
        hits[name].add(int(open("%s/%s.%d" % (work, out, r)).read()) if out else int(b[0]["hits"]))
print("per URL, ns, round by round (squidGuard | %s)" % " | ".join(name for name, _, _ in rows))
for r in range(rounds):
    print("round %d: %8.0f | %s" % (r + 1, sg_ns[r], " | ".join("%6.0f" % ours[name][r] for name, _, _ in rows)))
print()
print("%-46s %10s %12s %10s %8s" % ("path (median of rounds)", "per URL", "per second", "hits", "ratio"))
sg = statistics.median(sg_ns)
print("%-46s %7.0f ns %12.0f %10s %8s" % ("squidGuard (whole process, answers to a file)", sg, 1e9 / sg,
                                          ",".join(map(str, sorted(sg_hits))), ""))
agree = len(sg_hits) == 1
for name, label, _ in rows:
    ns = statistics.median(ours[name])
    ratio = statistics.median(s / o for s, o in zip(sg_ns, ours[name]))
    agree &= hits[name] == sg_hits
    print("%-46s %7.0f ns %12.0f %10s %7.1fx" % (label, ns, 1e9 / ns, ",".join(map(str, sorted(hits[name]))), ratio))
if not agree:
    print("HIT COUNTS DISAGREE"); sys.exit(1)
print("hit counts agree")
PY
