#!/usr/bin/env bash
# The fuzz tests of ctest: runs a fuzz target over its seeds, then fuzzes for SECONDS. What it
# finds goes to WORK/corpus (new inputs) and WORK/artifacts (the input of a crash), never into
# the seed folder.
#
#   run_fuzz_test.sh PROGRAM SEEDS SECONDS WORK
set -euo pipefail
program=$1 seeds=$2 seconds=$3 work=$4
# Leaks the engine's own heap hides from LeakSanitizer (see the file).
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan_suppressions.txt ${LSAN_OPTIONS:-}"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# As scripts/fuzz sets them (see there).
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=10:max_malloc_fill_size=0:quarantine_size_mb=16}"
# The target's own libFuzzer options, if it has any.
options=$(cat "$(dirname "$0")/$(basename "$seeds").options" 2>/dev/null || true)
# shellcheck disable=SC2086
exec "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" $options "$work/corpus" "$seeds"
