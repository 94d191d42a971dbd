#!/usr/bin/env bash
# Runs one sweep as SHARDS shards on this host with GNU parallel, each shard
# writing its own results, trades and summary files into OUTDIR, then merges
# them into one HTML report.
#
#   deploy/parallel/run-shards.sh 4 results/2026-12-17
#
# Environment: CORVANE and CORVANE_REPORT name the binaries (default: found
# on PATH); JOBS caps how many shards run at once (default: SHARDS). Every
# shard paces its own requests; keep SHARDS modest towards the public API.
set -euo pipefail

shards=${1:?usage: run-shards.sh SHARDS OUTDIR [corvane options...]}
outdir=${2:?usage: run-shards.sh SHARDS OUTDIR [corvane options...]}
shift 2
corvane=${CORVANE:-corvane}
report=${CORVANE_REPORT:-corvane-report}
jobs=${JOBS:-$shards}

mkdir -p "$outdir"
# --halt now,fail=1: one failed shard stops the others (its files stay for
# inspection); the exit status is the failed shard's.
seq 0 $((shards - 1)) | parallel --will-cite --halt now,fail=1 -j "$jobs" \
  "$corvane" -shard {} -shards "$shards" \
  -out "$outdir/results-{}.jsonl" -trades-out "$outdir/trades-{}.jsonl" "$@" \
  '>' "$outdir/summary-{}.json"

trades=()
for ((i = 0; i < shards; i++)); do trades+=(-trades "$outdir/trades-$i.jsonl"); done
"$report" -o "$outdir/report.html" "${trades[@]}" "$outdir"/results-*.jsonl
echo "wrote $outdir/report.html" >&2
