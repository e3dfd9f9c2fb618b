#!/usr/bin/env bash
# The fuzz tests of ctest: runs a fuzz target over its seeds, then fuzzes for SECONDS. What it
# finds goes to WORK/corpus (new inputs) and WORK/artifacts (the input of a crash), never into
# the seed folder.
#
#   run_fuzz_test.sh PROGRAM SEEDS SECONDS WORK
set -euo pipefail
program=$1 seeds=$2 seconds=$3 work=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
