#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and client tests (GoogleTest) and the whole-run tests against the fake
# exchange.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --test
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
