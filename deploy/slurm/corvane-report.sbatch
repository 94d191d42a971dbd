#!/usr/bin/env bash
# The report step of corvane-schedule.sh, run after the run's job array has
# succeeded: marks CORVANE_RUN complete, then draws CORVANE_RUNS/history.html
# over the last CORVANE_KEEP_RUNS (default 30) complete runs. Runs whose
# array failed have no mark and are left out of the page.
#SBATCH --job-name=corvane-report
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
#SBATCH --time=00:30:00
set -euo pipefail

: "${CORVANE_RUNS:?the directory of the runs}"
: "${CORVANE_RUN:?the run that has just finished}"
keep=${CORVANE_KEEP_RUNS:-30}
touch -- "$CORVANE_RUN/.complete"
complete=()
for dir in "$CORVANE_RUNS"/*/; do
  [[ -e "$dir.complete" ]] && complete+=("${dir%/}")
done
if ((${#complete[@]} > keep)); then complete=("${complete[@]: -keep}"); fi
exec "${CORVANE_REPORT:-corvane-report}" -o "$CORVANE_RUNS/history.html" \
  -title "corvane sweeps" "${complete[@]}"
