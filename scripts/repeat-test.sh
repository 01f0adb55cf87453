#!/usr/bin/env bash
# Runs one CTest test RUNS times in a row, the way a test that fails now and then is caught:
# beside a loaded machine (stress-ng) and with the system's temporary folder, where the tests
# make their scratch folders, on a small file system left with only a few MiB free. Prints a
# line a run, the output of each failed one, why each skipped one skipped, and the counts.
#
# Usage: scripts/repeat-test.sh [option]... TEST RUNS
#   TEST            a test's whole CTest name (Sheaf.FilesLargerThanTheAddressSpace)
#   --build DIR     the build folder (build/default by default)
#   --free MIB      what the small file system leaves free for the test (4 by default); a test
#                   whose files take more must skip saying so, never fail on files cut short
#   --size MIB      that file system's size (512 by default)
#   --load ARGS     stress-ng's arguments (by default --cpu 4 --hdd 2 --hdd-bytes 64M --vm 1
#                   --vm-bytes 1G, moderate on a shared machine; not --io, whose workers hold
#                   every mounted file system open while they run, so that no FUSE mount of
#                   the machine can be unmounted meanwhile)
#   --no-load       no stress-ng
#   --no-disk       the system's temporary folder as it is
# The load needs stress-ng (scripts/setup.sh --bench) and the small file system root (a tmpfs
# is mounted for the runs); lacking either, the script says so and exits 77.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
free=4
size=512
load=(--cpu 4 --hdd 2 --hdd-bytes 64M --vm 1 --vm-bytes 1G)
use_load=1
use_disk=1
while [ $# -gt 2 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --free) free=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --load) read -r -a load <<<"$2"; shift 2 ;;
    --no-load) use_load=0; shift ;;
    --no-disk) use_disk=0; shift ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/repeat-test.sh [--build DIR] [--free MIB] [--size MIB] [--load ARGS]" \
       "[--no-load] [--no-disk] TEST RUNS" >&2
  exit 2
fi
test_name=$1
runs=$2

if ((use_load)) && ! command -v stress-ng >/dev/null; then
  echo "repeat-test: stress-ng is not installed (scripts/setup.sh --bench)" >&2
  exit 77
fi
if ((use_disk)) && [ "$(id -u)" -ne 0 ]; then
  echo "repeat-test: mounting the small file system needs root (or --no-disk)" >&2
  exit 77
fi
# The name as a regular expression that matches it alone.
pattern="^$(sed 's/[][\.*^$+?(){}|/]/\\&/g' <<<"$test_name")\$"
if ! ctest --test-dir "$build" -N -R "$pattern" | grep -q '^Total Tests: 1$'; then
  echo "repeat-test: no test named $test_name in $build" >&2
  exit 2
fi

stress=
stress_folder=
disk=
finish() {
  if [ -n "$stress" ]; then
    kill -TERM -- "-$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
  fi
  if [ -n "$stress_folder" ]; then
    rm -rf "$stress_folder"
  fi
  if [ -n "$disk" ]; then
    # Lazily: stress-ng's io workers open every mounted file system for a moment to sync it.
    umount --lazy "$disk"
    rmdir "$disk"
  fi
}
trap finish EXIT

if ((use_load)); then
  # In a process group of its own, so that its workers end with it; its files (--hdd) on the
  # system's disk, not the small file system.
  stress_folder=$(mktemp -d)
  setsid stress-ng "${load[@]}" --temp-path "$stress_folder" --timeout 0 >/dev/null 2>&1 &
  stress=$!
fi
if ((use_disk)); then
  disk=$(mktemp -d)
  mount -t tmpfs -o "size=${size}M" tmpfs "$disk"
  mkdir "$disk/tmp"
  available=$(df --output=avail -BM "$disk" | tail -1 | tr -dc 0-9)
  if ((available > free)); then
    fallocate -l "$((available - free))M" "$disk/filler"
  fi
  export TMPDIR=$disk/tmp
  echo "repeat-test: TMPDIR on a ${size} MiB tmpfs with $(df --output=avail -BK "$disk" |
    tail -1 | tr -d ' ') free"
fi

failed=0
skipped=0
for ((i = 1; i <= runs; i++)); do
  if ! log=$(ctest --test-dir "$build" -R "$pattern" -V 2>&1); then
    failed=$((failed + 1))
    echo "--- run $i of $runs failed:"
    echo "$log"
  elif grep -q '\*\*\*Skipped\|Not Run' <<<"$log"; then
    skipped=$((skipped + 1))
    echo "--- run $i of $runs skipped: $(grep -m1 -o 'needs .*\|Skipped: .*' <<<"$log" || true)"
  else
    echo "--- run $i of $runs passed"
  fi
  if ((use_disk)) && [ -n "$(ls -A "$TMPDIR")" ]; then
    echo "--- run $i left in the temporary folder: $(ls -A "$TMPDIR" | head -5 | tr '\n' ' ')"
    rm -rf "${TMPDIR:?}"/*
  fi
done
echo "repeat-test: $test_name failed $failed of $runs runs, skipped $skipped"
[ "$failed" -eq 0 ]
