#!/usr/bin/env bash
# Installs what is missing, builds corvane and corvane-report in Release mode
# (build/release/corvane, build/release/corvane-report) and runs one sweep
# with the given options (for example: -shard 0 -shards 4 -out shard0.jsonl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" --target corvane corvane-report >/dev/null
exec "$root/build/release/corvane" "$@"
