#!/bin/bash
# Catch-up CPU of the daemon as a ratio to the peer daemon measured in the
# same run on the same machine: absolute figures differ between machines and
# runs by a factor of 2 or more, ratios much less.
#
# For each round: the peer's catch-up of N new entries (its script, median of
# its runs), then ours (bench/process_bench.sh first N, median of `runs`).
# Prints one line per round and size: peer ms, ours ms, ratio; then the
# median ratio per size over the rounds.
#
# Usage: bench/peer_ratio.sh <build dir> [rounds] [runs] [sizes]
#   defaults: 2 rounds, 3 runs, sizes 1000,4000
# The peer's script and packages: see ../shared/bench/README.md (the peer is
# measured only here, it is no dependency of the project).
set -euo pipefail

build=$1
rounds=${2:-2}
runs=${3:-3}
sizes=${4:-1000,4000}
here=$(cd "$(dirname "$0")" && pwd)
peer_script=${QMX_PEER_SCRIPT:-$here/../../shared/bench/peer_ipmiseld.py}
if [ ! -f "$peer_script" ] || ! command -v ipmiseld > /dev/null || ! command -v ipmi_sim > /dev/null; then
    echo "peer not available: needs $peer_script and the packages freeipmi-ipmiseld freeipmi-tools openipmi" >&2
    exit 2
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=$(mktemp)
trap 'rm -f "$results" "$results.json"' EXIT
for round in $(seq 1 "$rounds"); do
    /usr/bin/python3 "$peer_script" --sizes "$sizes" --runs "$runs" --polls 1 --json "$results.json" > /dev/null 2>&1 || true
    for n in ${sizes//,/ }; do
        peer=$(/usr/bin/python3 - "$results.json" "$n" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))['results']:
    if int(r['N']) == int(sys.argv[2]):
        print('%.1f' % r['catchup_summary']['cpu_ms_median'])
EOF
)
        ours=$(for _ in $(seq 1 "$runs"); do "$here/process_bench.sh" "$build" first "$n" | awk 'NR == 1 { print $3 }'; done | median)
        ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
        echo "round $round  N=$n  peer ${peer} ms  ours ${ours} ms  ratio $ratio"
        echo "$n $ratio" >> "$results"
    done
done
for n in ${sizes//,/ }; do
    echo "N=$n  median ratio $(awk -v n="$n" '$1 == n { print $2 }' "$results" | median)"
done
