#!/usr/bin/env bash
# One sweep as a Slurm job array: task i runs shard i of the array's size.
#
#   mkdir -p results && sbatch deploy/slurm/corvane-array.sbatch
#   # when every task has finished, merge the files of this run's 8 tasks by
#   # name (a glob could take in the files of an older run left in results/):
#   corvane-report -o results/report.html $(for i in $(seq 0 7); do
#     printf -- '-trades results/trades-%d.jsonl results/results-%d.jsonl ' "$i" "$i"; done)
#
# SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT come from Slurm; the shard
# count follows --array, so changing the range is all it takes (keep it
# starting at 0 and without gaps; `sbatch --array=0-3 ...` overrides it
# without editing this file). `sbatch --wait` returns when every task has
# finished, with the highest exit status of the tasks.
#
# sbatch hands the submitting shell's environment to the tasks: CORVANE names
# the binary (default: found on PATH), CORVANE_OUTDIR the directory for the
# shards' files (default: results, created when missing), and corvane's own
# variables (CORVANE_API_BASE, SSL_CERT_FILE, HTTPS_PROXY, ...) reach it the
# same way. The task logs go to results/ under the submitting directory,
# which must exist beforehand: Slurm opens them before the script runs.
#
# A task whose corvane run succeeded still fails, with exit status 3 and a
# line in its log naming the shard and the count, when more than
# CORVANE_MAX_FAILED_PCT percent of its series failed (default 10). The check
# is corvane-check-shard (installed beside corvane; CORVANE_CHECK_SHARD names
# another, such as deploy/check-shard.sh of a checkout). A program that is
# missing ends the task with exit status 127 and its name in the log.
#
# Each task keeps its run's archive in archive-<job>_<i> next to its files,
# <job> being the array's job id (SLURM_ARRAY_JOB_ID, as in the log's name).
# A task that Slurm requeues (preemption, a node that failed, `scontrol
# requeue JOB_TASK` after a failure) keeps that id, starts again and resumes
# its stopped run from there, asking the exchange only for the series not yet
# archived; one whose run had already completed replays its archive. Either
# way its files are those of a run that was never stopped. Another sbatch is
# another job, and so a new sweep with archives of its own, also in the same
# directory; the older archives stay (this script never deletes one).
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
outdir=${CORVANE_OUTDIR:-results}
mkdir -p "$outdir"
archive=$outdir/archive-${SLURM_ARRAY_JOB_ID}_$SLURM_ARRAY_TASK_ID
if [ -e "$archive/manifest.json" ]; then
  unset CORVANE_ARCHIVE; export CORVANE_REPLAY=$archive
else
  unset CORVANE_REPLAY; export CORVANE_ARCHIVE=$archive
fi

"${CORVANE:-corvane}" -shard "$SLURM_ARRAY_TASK_ID" -shards "$SLURM_ARRAY_TASK_COUNT" \
  -out "$outdir/results-$SLURM_ARRAY_TASK_ID.jsonl" \
  -trades-out "$outdir/trades-$SLURM_ARRAY_TASK_ID.jsonl" \
  > "$outdir/summary-$SLURM_ARRAY_TASK_ID.json"
# (set -e: a failed run ends the task with corvane's own status)
exec "${CORVANE_CHECK_SHARD:-corvane-check-shard}" "$outdir/summary-$SLURM_ARRAY_TASK_ID.json"
