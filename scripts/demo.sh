#!/usr/bin/env bash
# Offline demo: runs a whole corvane sweep against the fake exchange's
# generated market on 127.0.0.1, with no network access needed.
#
#   scripts/demo.sh [--seed N] [--dir DIR] [corvane options...]
#
# Builds build/release/corvane and corvane-report when needed, writes
# DIR/sweep.jsonl, DIR/trades.jsonl and DIR/summary.json (DIR is the source
# tree's demo/ unless given), records what the exchange answered in
# DIR/archive (replaced on every run), writes the HTML report DIR/report.html,
# and shows the first lines of each file. --seed chooses the generated market
# (7 unless given), so that runs into two directories with two seeds make a
# history for corvane-report. Further arguments go to corvane (for example:
# -max-symbols 5). With CORVANE_CANDLES=N in the environment (say 3000) the
# market holds N candles a series and the sweep pages back to them: a deep
# page offline.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
caller=$PWD
cd "$root"

usage_error() {
  echo "demo: $1" >&2
  echo "usage: scripts/demo.sh [--seed N] [--dir DIR] [corvane options...]" >&2
  exit 2
}

seed=7
dir=
given_dir=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --seed=*) seed=${1#--seed=}; shift ;;
    --dir=*) dir=${1#--dir=}; given_dir=1; shift ;;
    --seed | --dir)
      [[ $# -ge 2 ]] || usage_error "$1 needs a value"
      if [[ $1 == --seed ]]; then seed=$2; else dir=$2; given_dir=1; fi
      shift 2 ;;
    *) break ;;
  esac
done
[[ $seed =~ ^[0-9]{1,9}$ ]] || usage_error "--seed needs a whole number, not \"$seed\""
if [[ $given_dir -eq 0 ]]; then
  dir=demo
elif [[ -z $dir ]]; then
  usage_error "--dir needs a directory name"
elif [[ $dir != /* && $caller != "$root" ]]; then
  dir=$caller/$dir  # a directory given is taken from where the caller stands
fi

bash scripts/setup.sh

symbols=${DEMO_SYMBOLS:-30}
# A deep sweep needs a market as deep; corvane itself refuses a bad value.
depth=${CORVANE_CANDLES:-300}
market_candles=300
if [[ $depth =~ ^[1-9][0-9]{0,5}$ ]] && ((depth > 300 && depth <= 100000)); then
  market_candles=$depth
fi
build_dir=build/release
corvane=$build_dir/corvane
fake_exchange=tests/fixtures/fake_exchange.py

if [[ ! -f $build_dir/build.ninja ]]; then
  echo "demo: configuring $build_dir" >&2
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
echo "demo: building corvane and corvane-report" >&2
cmake --build "$build_dir" --target corvane corvane-report >/dev/null
report=$build_dir/corvane-report

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/script.json" <<EOF
{"routes": [], "market": {"seed": $seed, "symbols": $symbols,
                          "extra_instruments": true, "candles": $market_candles}}
EOF

python3 "$fake_exchange" --script "$work/script.json" --log "$work/log.jsonl" \
  --certdir "$work/certs" >"$work/port" &
server_pid=$!

# Wait for the "PORT <n>" line (the first start also makes the certificates).
port=
for _ in $(seq 300); do
  read -r word port_read <"$work/port" 2>/dev/null || true
  if [[ ${word:-} == PORT ]]; then
    port=$port_read
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the fake exchange failed to start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "demo: the fake exchange did not start in time" >&2
  exit 1
fi
echo "demo: fake exchange with $symbols symbols (seed $seed) at https://127.0.0.1:$port" >&2
if ((market_candles > 300)); then
  echo "demo: $market_candles candles a series (CORVANE_CANDLES), paged from both candle endpoints" >&2
fi

mkdir -p "$dir"
# An archive is never overwritten; the demo's own is replaced.
rm -rf "$dir/archive"
status=0
env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy \
    -u ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy \
    CORVANE_API_BASE="https://127.0.0.1:$port" \
    SSL_CERT_FILE="$work/certs/ca.pem" \
    CORVANE_ARCHIVE="$dir/archive" \
    "$corvane" -out "$dir/sweep.jsonl" -trades-out "$dir/trades.jsonl" "$@" \
    >"$dir/summary.json" || status=$?

requests=$(grep -c '"event":"request"' "$work/log.jsonl" || true)
report_status=0
"$report" -o "$dir/report.html" -trades "$dir/trades.jsonl" -archive "$dir/archive" "$dir/sweep.jsonl" ||
  report_status=$?
echo
echo "corvane exited with status $status after $requests requests."
echo "Summary:  $dir/summary.json"
echo "Results:  $dir/sweep.jsonl ($(wc -l <"$dir/sweep.jsonl" 2>/dev/null || echo 0) lines)"
echo "Trades:   $dir/trades.jsonl ($(wc -l <"$dir/trades.jsonl" 2>/dev/null || echo 0) lines)"
echo "Archive:  $dir/archive ($(du -sh "$dir/archive" 2>/dev/null | cut -f1))"
echo "Report:   $dir/report.html (corvane-report exited with status $report_status)"
echo
echo "Replay the archive offline and check the files against its manifest:"
replay_depth=
((market_candles > 300)) && replay_depth="CORVANE_CANDLES=$market_candles "
echo "  ${replay_depth}CORVANE_REPLAY=$dir/archive $corvane -out $dir/sweep.jsonl -trades-out $dir/trades.jsonl >$dir/summary.json"
echo "  jq -r '.results, (.trades // empty) | \"\\(.sha256)  \\(.path)\"' $dir/archive/manifest.json | sha256sum -c"
echo
cat "$dir/summary.json"
for f in "$dir/sweep.jsonl" "$dir/trades.jsonl"; do
  if [[ -s $f ]]; then
    echo
    echo "== head -n 3 $f"
    head -n 3 "$f"
  fi
done
if [[ $status -eq 0 ]]; then status=$report_status; fi
exit "$status"
