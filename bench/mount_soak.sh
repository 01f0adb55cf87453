#!/usr/bin/env bash
# The writable mount's exerciser (tests/mount_exercise.py) for longer than the tests run it:
# SEEDS seeds (default 20) of OPERATIONS operations each (default 20,000), from FIRST (default
# 1000), each against a model of its files, with commits, kills and unmounts between. Says
# the first seed and operation that differs, which the same command runs again alone.
# Needs sheafmount built (scripts/setup.sh --mount) and FUSE.
# Usage: bench/mount_soak.sh [SEEDS [OPERATIONS [FIRST]]]; BENCH_DIR sets the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-20}
operations=${2:-20000}
first=${3:-1000}
top=$PWD
cmake --preset default >/dev/null
cmake --build --preset default --target sheaf sheafmount >/dev/null
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sheaf-mountsoak.XXXXXX")
trap 'fusermount3 -u "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
for seed in $(seq "$first" $((first + seeds - 1))); do
  rm -rf "${work:?}"/*
  python3 "$top/tests/mount_exercise.py" "$top/build/default/sheafmount" "$top/build/default/sheaf" \
    "$seed" "$operations" "$work"
done
