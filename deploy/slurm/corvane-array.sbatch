#!/usr/bin/env bash
# One sweep as a Slurm job array: task i runs shard i of the array's size.
#
#   mkdir -p results && sbatch deploy/slurm/corvane-array.sbatch
#   Submitted batch job 4711
#   # when every task has finished, the sweep's directory is a run directory:
#   corvane-report -o results/sweep-4711/report.html results/sweep-4711
#
# SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT come from Slurm; the shard
# count follows --array, so changing the range is all it takes (keep it
# starting at 0 and without gaps; `sbatch --array=0-3 ...` overrides it
# without editing this file). `sbatch --wait` returns when every task has
# finished, with the highest exit status of the tasks.
#
# sbatch hands the submitting shell's environment to the tasks: CORVANE names
# the binary (default: found on PATH), CORVANE_OUTDIR the directory that
# holds the sweeps (default: results, created when missing), and corvane's
# own variables (CORVANE_API_BASE, SSL_CERT_FILE, HTTPS_PROXY, ...) reach it
# the same way. The task logs go to results/ under the submitting directory,
# which must exist beforehand: Slurm opens them before the script runs.
#
# Every sweep has a directory of its own, CORVANE_OUTDIR/sweep-<job>, <job>
# being the array's job id (SLURM_ARRAY_JOB_ID, as in the log's name): task
# i writes results-<i>.jsonl, trades-<i>.jsonl, summary-<i>.json and its
# metrics corvane-<i>.prom there (CORVANE_METRICS, the Prometheus text
# format; CORVANE_METRICS_DIR puts them elsewhere, such as a directory that
# node_exporter's textfile collector reads), and keeps its run's archive in
# archive-<i>. Two arrays submitted into the same CORVANE_OUTDIR, also at
# once, never share a file. The task logs its progress as key=value lines
# (CORVANE_PROGRESS=lines, unless the environment sets it otherwise), so that
# `tail -f results/slurm-<job>_<i>.log` tells a working task from a hung one.
#
# A task whose corvane run succeeded still fails, with exit status 3 and a
# line in its log naming the shard and the count, when more than
# CORVANE_MAX_FAILED_PCT percent of its series failed (default 10). The check
# is corvane-check-shard (installed beside corvane; CORVANE_CHECK_SHARD names
# another, such as deploy/check-shard.sh of a checkout). A program that is
# missing ends the task with exit status 127 and its name in the log.
#
# A task that Slurm requeues (preemption, a node that failed, `scontrol
# requeue JOB_TASK` after a failure) keeps its job id, starts again and
# resumes its stopped run from its archive, asking the exchange only for the
# series not yet archived; one whose run had already completed replays its
# archive. Either way its files are those of a run that was never stopped.
# Another sbatch is another job, and so a new sweep in a directory of its
# own; the older sweeps stay (this script never deletes one).
#SBATCH --job-name=corvane-sweep
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --array=0-7
#SBATCH --cpus-per-task=1
#SBATCH --mem=128M
#SBATCH --time=02:00:00
#SBATCH --output=results/slurm-%A_%a.log
set -euo pipefail

: "${SLURM_ARRAY_TASK_ID:?not running inside a Slurm job array}"
: "${SLURM_ARRAY_TASK_COUNT:?not running inside a Slurm job array}"
: "${SLURM_ARRAY_JOB_ID:?not running inside a Slurm job array}"
for program in "${CORVANE:-corvane}" "${CORVANE_CHECK_SHARD:-corvane-check-shard}"; do
  command -v "$program" >/dev/null || { echo "corvane-array: $program not found" >&2; exit 127; }
done
i=$SLURM_ARRAY_TASK_ID
sweep=${CORVANE_OUTDIR:-results}/sweep-$SLURM_ARRAY_JOB_ID
metrics=${CORVANE_METRICS_DIR:-$sweep}
mkdir -p "$sweep" "$metrics"
archive=$sweep/archive-$i
if [ -e "$archive/manifest.json" ]; then
  unset CORVANE_ARCHIVE; export CORVANE_REPLAY=$archive
else
  unset CORVANE_REPLAY; export CORVANE_ARCHIVE=$archive
fi
export CORVANE_PROGRESS=${CORVANE_PROGRESS-lines}
export CORVANE_METRICS=$metrics/corvane-$i.prom

"${CORVANE:-corvane}" -shard "$i" -shards "$SLURM_ARRAY_TASK_COUNT" \
  -out "$sweep/results-$i.jsonl" -trades-out "$sweep/trades-$i.jsonl" > "$sweep/summary-$i.json"
# (set -e: a failed run ends the task with corvane's own status)
exec "${CORVANE_CHECK_SHARD:-corvane-check-shard}" "$sweep/summary-$i.json"
