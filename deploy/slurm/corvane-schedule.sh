#!/usr/bin/env bash
# One scheduled sweep on Slurm: the job array (corvane-array.sbatch) writes
# all its shards into the run directory RUNS/<start>/sweep-<job> (the task
# logs beside it in RUNS/<start>/), and a report job (corvane-report.sbatch)
# that starts only when every task has succeeded (--dependency=afterok) marks
# the run complete and draws the history page RUNS/history.html over the last
# complete runs. The tasks' metrics files go to RUNS/metrics/corvane-<i>.prom,
# the same files from run to run (point node_exporter's textfile collector
# there, or copy them to its directory), so that each carries the time of
# the last good run over to the next.
#
#   deploy/slurm/corvane-schedule.sh            # one run now
#
# Recurring runs: scrontab, Slurm's own cron (scrontab -e, then for example)
#
#   #SCRON --time=00:05:00
#   15 0 * * * cd /srv/corvane && /srv/corvane/deploy/slurm/corvane-schedule.sh
#
# scrontab rather than a job that resubmits itself: Slurm keeps the schedule
# (no crontab on a login node that may be rebuilt), `scrontab -l` shows it,
# and a failed or cancelled run does not end the series of runs, as it ends
# a chain of jobs that each submit the next.
#
# Environment: SHARDS (default 8), CORVANE_RUNS (default runs, relative to
# the submitting directory), CORVANE_KEEP_RUNS (default 30), and whatever
# corvane-array.sbatch and corvane-report.sbatch read (CORVANE,
# CORVANE_REPORT, corvane's own variables), which sbatch passes on.
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
shards=${SHARDS:-8}
runs=${CORVANE_RUNS:-runs}
run="$runs/$(date -u +%Y-%m-%dT%H%M%SZ)"
mkdir -p -- "$run"

# A directory as sbatch --output reads it: "%" starts its replacements
# (%j, %A, ...) and "%%" stands for itself. (A name holding "\" turns every
# replacement off: the tasks then share one log, slurm-%A_%a.log.)
literal_dir=$run
[[ $run == *\\* ]] || literal_dir=${run//%/%%}

array=$(CORVANE_OUTDIR=$run CORVANE_METRICS_DIR=$runs/metrics \
  sbatch --parsable --array="0-$((shards - 1))" --output="$literal_dir/slurm-%A_%a.log" \
  "$here/corvane-array.sbatch")
array=${array%%;*}  # "JOBID;CLUSTER" on a federation
# --kill-on-invalid-dep: a failed task cancels the report job instead of
# leaving it pending for ever.
report=$(CORVANE_RUNS=$runs CORVANE_RUN=$run/sweep-$array sbatch --parsable \
  --dependency="afterok:$array" --kill-on-invalid-dep=yes \
  --output="$literal_dir/slurm-report-%j.log" "$here/corvane-report.sbatch")
echo "run $run/sweep-$array: array job $array, report job ${report%%;*}"
