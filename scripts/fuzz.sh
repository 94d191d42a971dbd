#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each
# for a while, then prints per target the executions, the speed, the coverage
# and any crash file.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60; with no TARGET all targets run. FUZZ_JOBS=2
# runs two targets at a time (default 1). Each target first replays its
# regression inputs (fuzz/regressions/<target>/), then fuzzes a
# working corpus under build/fuzz/corpus/<target>/ that starts as a copy of
# the committed seeds and keeps what earlier runs found; the committed seeds
# are never changed. Crash files go to build/fuzz/artifacts/<target>/, logs to
# build/fuzz/logs/. Exits non-zero when a target crashed or a regression
# input fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/fuzz"
build="$root/build/fuzz"
bin="$build/fuzz"

all_targets=(fuzz_instrument_envelope fuzz_candle_envelope fuzz_parse_candle fuzz_options
             fuzz_line_encoder)

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
[[ $# -gt 0 ]] && shift
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [[ ! -f "$src/$t.cc" ]]; then
    echo "fuzz: unknown target $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done
jobs_max=${FUZZ_JOBS:-1}

# The longest input worth trying, and the dictionary, of each target.
max_len_of() {
  case "$1" in
    fuzz_instrument_envelope | fuzz_candle_envelope) echo 4096 ;;
    fuzz_parse_candle) echo 256 ;;
    fuzz_options) echo 512 ;;
    fuzz_line_encoder) echo 1024 ;;
  esac
}
dict_of() {
  case "$1" in
    fuzz_instrument_envelope | fuzz_candle_envelope) echo "$src/envelope.dict" ;;
    fuzz_parse_candle) echo "$src/parse_candle.dict" ;;
    fuzz_options) echo "$src/options.dict" ;;
  esac
}

bash "$root/scripts/setup.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}"
mkdir -p "$build/logs"

# Replays the regression inputs of target $1; prints a line when they fail.
replay_regressions() {
  local t=$1 dir="$src/regressions/$1"
  local inputs=()
  if [[ -d "$dir" ]]; then
    while IFS= read -r -d '' f; do inputs+=("$f"); done \
      < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
  fi
  [[ ${#inputs[@]} -gt 0 ]] || return 0
  if ! "$bin/$t" "${inputs[@]}" >"$build/logs/$t.regressions.log" 2>&1; then
    echo "  regressions: FAILED (see build/fuzz/logs/$t.regressions.log)"
    return 1
  fi
  echo "  regressions: ${#inputs[@]} input(s) pass"
}

# Fuzzes target $1 for $seconds and prints its summary in one block.
run_target() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$src/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  local marker
  marker=$(mktemp)
  local report=() failed=0
  report+=("== $t")
  local line
  if ! line=$(replay_regressions "$t"); then failed=1; fi
  [[ -n "$line" ]] && report+=("$line")

  local args=(-max_total_time="$seconds" -max_len="$(max_len_of "$t")" -timeout=10
              -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/")
  local dict
  dict=$(dict_of "$t")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  local status=0
  "$bin/$t" "${args[@]}" "$corpus" >"$log" 2>&1 || status=$?

  local execs speed cov
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  # A run that stopped at a crash prints no final stats: take the last count.
  [[ -n "$execs" ]] || execs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 || true)
  report+=("  executions: ${execs:-?}  exec/s: ${speed:-?}  ${cov:-cov: ?}")
  local crashes
  crashes=$(find "$artifacts" -type f -newer "$marker" | sort)
  rm -f "$marker"
  if [[ -n "$crashes" ]]; then
    failed=1
    while IFS= read -r f; do report+=("  crash file: ${f#"$root"/}"); done <<<"$crashes"
  elif [[ $status -ne 0 ]]; then
    failed=1
    report+=("  fuzzer exited with status $status (see ${log#"$root"/})")
  else
    report+=("  no crash")
  fi
  printf '%s\n' "${report[@]}"
  return $failed
}

overall=0
running=0
for t in "${targets[@]}"; do
  if [[ $running -ge $jobs_max ]]; then
    wait -n || overall=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || overall=1
  running=$((running - 1))
done
exit $overall
