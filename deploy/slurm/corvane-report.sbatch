#!/usr/bin/env bash
# The report step of corvane-schedule.sh, run after the run's job array has
# succeeded: marks the run's sweep CORVANE_RUN (RUNS/<start>/sweep-<job>)
# complete, then draws CORVANE_RUNS/history.html over the last
# CORVANE_KEEP_RUNS (default 30) complete runs. Runs whose array failed have
# no mark and are left out of the page. Report jobs of runs that overlap
# take turns (flock on CORVANE_RUNS/.history.lock), so that the page drawn
# last holds every run marked complete.
#SBATCH --job-name=corvane-report
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
#SBATCH --time=00:30:00
set -euo pipefail

: "${CORVANE_RUNS:?the directory of the runs}"
: "${CORVANE_RUN:?the run that has just finished}"
keep=${CORVANE_KEEP_RUNS:-30}
exec 9>>"$CORVANE_RUNS/.history.lock"
flock 9
touch -- "$CORVANE_RUN/.complete"
# The complete runs, oldest first: RUNS/<start>/sweep-<job>, and the runs
# of RUNS/<start> written before each sweep had a directory of its own.
complete=()
for dir in "$CORVANE_RUNS"/*/ "$CORVANE_RUNS"/*/sweep-*/; do
  [[ -e "$dir.complete" ]] && complete+=("${dir%/}")
done
if ((${#complete[@]} > 0)); then
  mapfile -t complete < <(printf '%s\n' "${complete[@]}" | LC_ALL=C sort)
fi
if ((${#complete[@]} > keep)); then complete=("${complete[@]: -keep}"); fi
"${CORVANE_REPORT:-corvane-report}" -o "$CORVANE_RUNS/history.html" \
  -title "corvane sweeps" -- "${complete[@]}"
