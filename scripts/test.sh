#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and client tests (GoogleTest) and the whole-run tests against the fake
# exchange, on a Debug build and again on an AddressSanitizer +
# UndefinedBehaviorSanitizer build. The whole-run tests also compare the
# output of the Release, Debug and sanitizer binaries byte for byte. Last,
# a short run of every fuzz target (clang's libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/setup.sh" --test

configure() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

configure "$root/build/release" -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release" --target corvane corvane-report
configure "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON
cmake --build "$root/build/asan"
configure "$root/build/test" -DCMAKE_BUILD_TYPE=Debug
cmake --build "$root/build/test"

export CORVANE_RELEASE_BIN="$root/build/release/corvane"
export CORVANE_ASAN_BIN="$root/build/asan/corvane"
echo "== Debug build" >&2
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs" --timeout 900
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build" >&2
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" --timeout 900
echo "== Fuzz targets: regression inputs, then 10 s of fuzzing each" >&2
FUZZ_JOBS="$jobs" bash "$root/scripts/fuzz.sh" 10
