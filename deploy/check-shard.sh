#!/bin/sh
# Judges one shard of a sweep by its summary, for the recipes in deploy/: a
# shard whose run ended with exit status 0 still fails its task when more of
# its series failed than the limit. corvane's own exit status does not count
# failed series (each has an error line and counts in the summary's
# "failed"), so that a scheduler would otherwise report success for a shard
# whose every download failed.
#
#   check-shard.sh SUMMARY.json
#
# CORVANE_MAX_FAILED_PCT: the most failed series a shard may have, in percent
# of its series (symbols x 7 intervals); default 10, so a shard fails when
# more than 10 % of its series failed. 0 fails a shard on any failed series,
# 100 never. Exit status 0 when the shard passes; 3 when it failed too many
# series, or its summary cannot be read or the limit is not a number, with
# one line on standard error naming the shard and the count. POSIX sh and
# awk only, so that it runs in the slim container image too. Installed as
# corvane-check-shard.
set -u

summary=${1:?usage: check-shard.sh SUMMARY.json}
limit=${CORVANE_MAX_FAILED_PCT:-10}

case $limit in
  '' | *[!0-9.]* | *.*.* | .* | *.)
    echo "check-shard: CORVANE_MAX_FAILED_PCT=$limit is not a percentage (for example 10 or 2.5)" >&2
    exit 3 ;;
esac

if [ ! -r "$summary" ]; then
  echo "check-shard: $summary: no summary (the run did not start or its output went elsewhere)" >&2
  exit 3
fi

# The summary is corvane's indented JSON: each member on a line of its own,
# two spaces in, so a number member is read from its line alone (a text
# member's line starts with its own name and cannot be taken for another).
# The path reaches awk through the environment and the file on standard
# input, as written: an operand such as "a=b/summary-0.json" would be an
# assignment to awk, and -v would read backslashes as escapes.
CHECK_SHARD_PATH=$summary awk -v limit="$limit" '
  /^  "shard": -?[0-9]+,$/   { v = $2; sub(/,$/, "", v); shard = v; n++ }
  /^  "symbols": -?[0-9]+,$/ { v = $2; sub(/,$/, "", v); symbols = v; n++ }
  /^  "failed": -?[0-9]+,$/  { v = $2; sub(/,$/, "", v); failed = v; n++ }
  END {
    path = ENVIRON["CHECK_SHARD_PATH"]
    if (n != 3) {
      printf "check-shard: %s: no complete summary (the run did not finish?)\n", path > "/dev/stderr"
      exit 3
    }
    series = symbols * 7
    if (failed * 100 > limit * series) {
      printf "check-shard: shard %s: %d of %d series failed, more than the limit of %s %% (CORVANE_MAX_FAILED_PCT); see the error lines of its results file\n", shard, failed, series, limit > "/dev/stderr"
      exit 3
    }
  }' < "$summary"
