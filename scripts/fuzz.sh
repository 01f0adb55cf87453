#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60), from the seed
# corpus in fuzz/corpus. Fails on any crash, sanitizer report, leak, timeout or allocation over
# the limits. New inputs go to a scratch corpus; a failing input is left in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
# A small quarantine keeps the sanitizer's own memory under the resident-size limit.
export ASAN_OPTIONS=quarantine_size_mb=4:thread_local_quarantine_size_kb=64:detect_leaks=1
for target in fuzz_readtable fuzz_api; do
  corpus=$(mktemp -d)
  echo "fuzz: $target for ${seconds}s"
  if ! build/fuzz/fuzz/$target -max_len=4096 -rss_limit_mb=64 -malloc_limit_mb=64 -timeout=10 \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$corpus" fuzz/corpus >"$artifacts/$target.log" 2>&1; then
    tail -n 40 "$artifacts/$target.log"
    echo "fuzz: $target failed; the input is in $artifacts" >&2
    rm -rf "$corpus"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$artifacts/$target.log" || true
  grep -E '^#[0-9]+.*(cov|ft):' "$artifacts/$target.log" | tail -n 1
  rm -rf "$corpus"
done
