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
# Any name or option may hold spaces, quotes, other shell characters or GNU
# parallel's replacement strings ({}, {.}, {= perl =}, ...): parallel is
# given nothing but a fixed script and the shard's number, and the script
# takes OUTDIR, the program and the options from the environment, as they
# were written.
#
# OUTDIR is the sweep's own directory: each shard writes results-<i>.jsonl,
# trades-<i>.jsonl, summary-<i>.json and its metrics corvane-<i>.prom
# (CORVANE_METRICS, the Prometheus text format) there, and keeps its run's
# archive in archive-<i>-of-<SHARDS>; the report is OUTDIR/report.html, with
# the charts of the archives. Every shard logs its progress as key=value
# lines (CORVANE_PROGRESS=lines, unless set otherwise), each line of a
# shard's standard error passed on whole with the shard in front:
# "shard 1/4<TAB>event=progress ...".
#
# A shard that fails is run again (RETRIES) and resumes its stopped run from
# its archive, and so does every shard when the script is run again with the
# same SHARDS and OUTDIR after it was stopped; a shard whose run had
# completed replays its archive. Once every shard's run has completed, the
# sweep is done: running the script again with the same SHARDS and OUTDIR is
# refused (exit status 2, naming the sweep's run stamp) before any file is
# touched, since it could only replay that sweep; a new sweep takes another
# OUTDIR. So is an OUTDIR that holds files of another sweep (another SHARDS,
# or shards beyond this one's), which this sweep would overwrite or leave
# mixed with its own, and an OUTDIR that another run of this script is
# writing at the time (it holds OUTDIR/.run-shards.lock, with flock). No
# archive is ever deleted here.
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
# A name that starts with "-" is read as a name by every command below.
[[ $outdir != -* ]] || outdir=./$outdir
jobs=${JOBS:-$shards}
retries=${RETRIES:-3}

export CORVANE_PROGRESS=${CORVANE_PROGRESS-lines}

# The first file in OUTDIR that belongs to another sweep than this one of
# SHARDS shards (another shard count, or a shard beyond this sweep's), and
# how many there are: "NAME COUNT", or nothing.
other_sweeps_files() {
  local path name first= count=0 index
  for path in "$outdir"/*; do
    name=${path##*/}
    index=
    if [[ $name =~ ^archive-([0-9]+)-of-([0-9]+)$ ]]; then
      ((10#${BASH_REMATCH[2]} == shards)) && index=${BASH_REMATCH[1]} || index=$shards
    elif [[ $name =~ ^(results|trades)-([0-9]+)\.jsonl$|^corvane-([0-9]+)\.prom$ ]]; then
      index=${BASH_REMATCH[2]}${BASH_REMATCH[3]}
    elif [[ $name =~ ^summary-([0-9]+)\.json$ ]]; then
      index=${BASH_REMATCH[1]}
      # A summary of another shard count, under this sweep's number.
      if grep -q '^  "shards": [0-9]*,$' "$path" 2>/dev/null &&
         ! grep -qx "  \"shards\": $shards," "$path"; then index=$shards; fi
    fi
    if [[ $index ]] && ((10#$index >= shards)); then
      count=$((count + 1))
      [[ $first ]] || first=$name
    fi
  done
  [[ -z $first ]] || echo "$first $count"
}

# The run stamp of the sweep that wrote a file of OUTDIR, when it says.
stamp_of() {
  local path=$outdir/$1
  [[ -d $path ]] && path=$path/run.json
  grep -o '"run_at": *"[^"]*"' "$path" 2>/dev/null | head -n 1 | cut -d '"' -f 4 || true
}

# Refuses (exit status 2) an OUTDIR that holds a completed sweep of SHARDS
# shards or files of another sweep; changes nothing.
check_outdir() {
  local completed=0 i other stamp
  [[ -d $outdir ]] || return 0
  for ((i = 0; i < shards; i++)); do
    if [[ -e "$outdir/archive-$i-of-$shards/manifest.json" ]]; then completed=$((completed + 1)); fi
  done
  if ((shards > 0 && completed == shards)); then
    stamp=$(stamp_of "archive-0-of-$shards")
    echo "run-shards.sh: $outdir holds the completed sweep of ${stamp:-unknown} in $shards shards;" \
         "write a new sweep into another OUTDIR, or remove $outdir to sweep into it again" >&2
    exit 2
  fi
  other=$(other_sweeps_files)
  if [[ $other ]]; then
    set -- $other
    stamp=$(stamp_of "$1")
    echo "run-shards.sh: $outdir holds files of another sweep${stamp:+ (of $stamp)}: $1" \
         "$( (($2 > 1)) && echo "and $(($2 - 1)) more " )that this sweep in $shards shards would" \
         "overwrite or mix with its own; write this sweep into another OUTDIR, or move that" \
         "sweep's files out of $outdir" >&2
    exit 2
  fi
}

check_outdir

# One shard: run-shard SHARD, the rest from the environment (RUN_SHARDS_*):
# GNU parallel replaces {}, {.}, {= perl =} and its other replacement
# strings in every word of the command it runs, so no name or option may be
# one of those words.
shard_script='corvane=$RUN_SHARDS_CORVANE shards=$RUN_SHARDS_COUNT outdir=$RUN_SHARDS_OUTDIR shard=$1
eval "set -- $RUN_SHARDS_OPTIONS"
archive=$outdir/archive-$shard-of-$shards
export CORVANE_METRICS="$outdir/corvane-$shard.prom"
if [ -e "$archive/manifest.json" ]; then
  unset CORVANE_ARCHIVE; export CORVANE_REPLAY="$archive"
else
  unset CORVANE_REPLAY; export CORVANE_ARCHIVE="$archive"
fi
exec "$corvane" -shard "$shard" -shards "$shards" \
  -out "$outdir/results-$shard.jsonl" -trades-out "$outdir/trades-$shard.jsonl" "$@" \
  > "$outdir/summary-$shard.json"'

mkdir -p -- "$outdir"
# One run of this script at a time in OUTDIR: the lock is held (also by the
# shards, which inherit it) until the last of them ends.
exec 9>>"$outdir/.run-shards.lock"
if ! flock -n 9; then
  echo "run-shards.sh: another run-shards.sh is writing into $outdir; wait for it to end," \
       "or write this sweep into another OUTDIR" >&2
  exit 2
fi
check_outdir  # again, now that no other run can change OUTDIR

# --retries: a failed shard runs again, resuming. --halt now,fail=1: a shard
# that failed every time stops the others (its files stay for inspection);
# the exit status is the failed shard's. --line-buffer with --tagstring: each
# line of a shard's standard error as soon as it is whole, behind its shard.
export RUN_SHARDS_CORVANE=$corvane RUN_SHARDS_COUNT=$shards RUN_SHARDS_OUTDIR=$outdir
RUN_SHARDS_OPTIONS=
(($# == 0)) || RUN_SHARDS_OPTIONS=$(printf '%q ' "$@")  # words for the shard's eval
export RUN_SHARDS_OPTIONS
seq 0 $((shards - 1)) | parallel --will-cite -q --retries "$retries" --halt now,fail=1 -j "$jobs" \
  --line-buffer --tagstring "shard {}/$((shards))" \
  bash -c "$shard_script" run-shard {}

# OUTDIR holds this sweep's files only: it is the report's run directory,
# with the charts of its archives.
"$report" -o "$outdir/report.html" "$outdir"
echo "wrote $outdir/report.html" >&2

# Every shard exited 0; one that failed too many of its series fails the recipe.
too_many=0
for ((i = 0; i < shards; i++)); do
  "$check_shard" "$outdir/summary-$i.json" || too_many=3
done
exit "$too_many"
