#!/usr/bin/env bash
# Runs one sweep as SHARDS shards on this host with GNU parallel, each shard
# writing its own results, trades and summary files into OUTDIR, then merges
# them into one HTML report.
#
#   deploy/parallel/run-shards.sh 4 results/2026-12-17
#
# Environment: CORVANE and CORVANE_REPORT name the binaries (default: found
# on PATH); JOBS caps how many shards run at once (default: SHARDS); RETRIES
# is how often a shard runs at most (default: 3). Every shard paces its own
# requests; keep SHARDS modest towards the public API.
# A shard whose run succeeded but failed more than CORVANE_MAX_FAILED_PCT
# percent of its series (default 10) fails the recipe with exit status 3,
# after the report is written; CORVANE_CHECK_SHARD names that check (default:
# check-shard.sh beside this directory).
#
# Any name may hold spaces, quotes or other shell characters: GNU parallel
# quotes every word it is given (-q), and the shard's command line is a fixed
# script that takes them as its arguments. The report reads only the files
# this run wrote, never older files that OUTDIR may still hold.
#
# Each shard keeps its run's archive in OUTDIR/archive-<i>-of-<SHARDS>. A
# shard that fails is run again (RETRIES) and resumes its stopped run from
# there, and so does every shard when the script is run again with the same
# SHARDS and OUTDIR after it was stopped; a shard whose run had completed
# replays its archive. Once every shard's run has completed, the sweep is
# done: running the script again with the same SHARDS and OUTDIR is refused
# (exit status 2, naming the sweep's run stamp) before any file is touched,
# since it could only replay that sweep; a new sweep takes another OUTDIR.
# Another SHARDS in the same OUTDIR is another sweep, with archives of its
# own. No archive is ever deleted here.
set -euo pipefail

# The programs this recipe calls, each named when it is missing.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check_shard=${CORVANE_CHECK_SHARD:-$here/../check-shard.sh}
for need in "CORVANE=${CORVANE:-corvane}" "CORVANE_REPORT=${CORVANE_REPORT:-corvane-report}" \
            "CORVANE_CHECK_SHARD=$check_shard" "=parallel"; do
  if ! command -v "${need#*=}" >/dev/null 2>&1; then
    hint="set ${need%%=*} to its path, or install the programs into ~/.local/bin: cmake --install build/release --prefix ~/.local"
    [[ ${need%%=*} ]] || hint="install GNU parallel: apt-get install parallel"
    echo "run-shards.sh: ${need#*=} not found ($hint)" >&2
    exit 127
  fi
done

shards=${1:?usage: run-shards.sh SHARDS OUTDIR [corvane options...]}
outdir=${2:?usage: run-shards.sh SHARDS OUTDIR [corvane options...]}
shift 2
corvane=${CORVANE:-corvane}
report=${CORVANE_REPORT:-corvane-report}
jobs=${JOBS:-$shards}
retries=${RETRIES:-3}

# A sweep whose every shard completed is not run again in its OUTDIR.
completed=0
for ((i = 0; i < shards; i++)); do
  if [[ -e "$outdir/archive-$i-of-$shards/manifest.json" ]]; then completed=$((completed + 1)); fi
done
if ((shards > 0 && completed == shards)); then
  stamp=$(grep -o '"run_at":"[^"]*"' "$outdir/archive-0-of-$shards/run.json" 2>/dev/null |
          head -n 1 | cut -d '"' -f 4) || true
  echo "run-shards.sh: $outdir holds the completed sweep of ${stamp:-unknown} in $shards shards;" \
       "write a new sweep into another OUTDIR, or remove $outdir to sweep into it again" >&2
  exit 2
fi

# One shard: run-shard CORVANE SHARDS OUTDIR SHARD [corvane options...]
shard_script='corvane=$1 shards=$2 outdir=$3 shard=$4; shift 4
archive=$outdir/archive-$shard-of-$shards
if [ -e "$archive/manifest.json" ]; then
  unset CORVANE_ARCHIVE; export CORVANE_REPLAY="$archive"
else
  unset CORVANE_REPLAY; export CORVANE_ARCHIVE="$archive"
fi
exec "$corvane" -shard "$shard" -shards "$shards" \
  -out "$outdir/results-$shard.jsonl" -trades-out "$outdir/trades-$shard.jsonl" "$@" \
  > "$outdir/summary-$shard.json"'

mkdir -p -- "$outdir"
# --retries: a failed shard runs again, resuming. --halt now,fail=1: a shard
# that failed every time stops the others (its files stay for inspection);
# the exit status is the failed shard's.
seq 0 $((shards - 1)) | parallel --will-cite -q --retries "$retries" --halt now,fail=1 -j "$jobs" \
  bash -c "$shard_script" run-shard "$corvane" "$shards" "$outdir" {} "$@"

files=()
for ((i = 0; i < shards; i++)); do
  files+=(-trades "$outdir/trades-$i.jsonl" "$outdir/results-$i.jsonl")
done
"$report" -o "$outdir/report.html" "${files[@]}"
echo "wrote $outdir/report.html" >&2

# Every shard exited 0; one that failed too many of its series fails the recipe.
too_many=0
for ((i = 0; i < shards; i++)); do
  "$check_shard" "$outdir/summary-$i.json" || too_many=3
done
exit "$too_many"
