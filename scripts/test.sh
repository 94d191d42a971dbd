#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and client tests (GoogleTest) on a Debug build and again on an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and each whole-run
# module against the fake exchange once: the programs' own on the sanitizer
# build, the recipes', the image's and the install step's on Debug. The
# whole-run tests also compare the output of the Release, Debug and
# sanitizer binaries byte for byte. Last, a short run of every fuzz target
# (clang's libFuzzer).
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
# Unit tests on both builds; each whole-run module once (tests/e2e/CMakeLists.txt):
# the programs' own under the sanitizers, the recipes' and the image's on Debug.
echo "== Debug build" >&2
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs" --timeout 900 -LE e2e-program
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build" >&2
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" --timeout 900 -LE e2e-once
echo "== Fuzz targets: regression inputs, then 10 s of fuzzing each" >&2
FUZZ_JOBS="$jobs" bash "$root/scripts/fuzz.sh" 10
