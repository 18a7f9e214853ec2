#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour sanitizers) and runs
# each one briefly over its kept corpus. Fails when a target crashes or a sanitizer reports.
# FUZZ_SECONDS sets how long each target runs (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-15}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for source in fuzz/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  echo "=== fuzz $target (${seconds}s)"
  # New inputs go to a scratch folder: the kept corpus changes only by hand.
  scratch=$(mktemp -d)
  corpus=()
  [ -d "fuzz/corpus/$name" ] && corpus=("fuzz/corpus/$name")
  if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$scratch" "${corpus[@]}"; then
    echo "fuzz target $target failed; reproducer in $artifacts/" >&2
    status=1
  fi
  rm -rf "$scratch"
done
exit "$status"
