#!/usr/bin/env bash
# sheafmount -o rw, in alternating pairs over ROUNDS rounds (default 3), medians of wall time:
#   edit   one member of 1 KiB of an archive of 8 x 128 MiB and that member changed through
#          the mount, unmount and its commit included (until sheafmount has ended), vs
#          `sheaf -u` of the same change, and vs the same edit through fuse-zip on a stored zip
#          of the same members (its unmount, which writes the zip anew, included), and the
#          same followed by sync, as the writer flushes what it writes
#   read   dd bs=1M of every member through a read-write mount vs a read-only one, second read
#          (cached); and first read, nothing cached, where root can drop the page cache
#   copy   the first read of 6 bytes of a member through a read-write mount while a first
#          append to another 128 MiB member is copied into staging, vs the same read idle
# Needs sheafmount built (scripts/setup.sh --mount), fuse-zip (scripts/setup.sh --bench), FUSE.
# Usage: bench/mount_rw.sh [ROUNDS]; BENCH_DIR sets the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
top=$PWD
cmake --preset default >/dev/null
cmake --build --preset default --target sheaf sheafmount >/dev/null
packer=$top/build/default/sheaf
mounter=$top/build/default/sheafmount
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sheaf-mountrwbench.XXXXXX")
cleanup() {
  for m in "$work"/m*; do fusermount3 -u "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir big new mg mz mr
(cd big && for i in 0 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom >"m$i"; done && head -c 1024 /dev/urandom >small)
(cd big && "$packer" ../base.grp m0 m1 m2 m3 small m4 m5 m6 m7 >/dev/null && zip -q -0 ../base.zip m0 m1 m2 m3 small m4 m5 m6 m7)
head -c 1024 /dev/urandom >new/small
now() { date +%s.%N; }
# seconds COMMAND...: the wall time of the command.
seconds() {
  local start
  start=$(now)
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'
}
through_sheafmount() {
  "$mounter" -f -o rw big.grp mg &
  local served=$!
  until mountpoint -q mg; do sleep 0.01; done
  cp new/small mg/small
  fusermount3 -u mg
  wait "$served"
}
through_fuse_zip() {
  fuse-zip -f big.zip mz &
  local served=$!
  until mountpoint -q mz; do sleep 0.01; done
  cp new/small mz/small
  fusermount3 -u mz
  wait "$served"
}
# fuse-zip flushes nothing to the disk; the writer flushes the new archive before it takes the
# name. The same edit, then sync, for the cost of the same promise.
through_fuse_zip_synced() {
  through_fuse_zip
  sync
}
# The first read of 6 bytes of member $1, through the rw mount on mg: lookup, open and read.
first_read() { head -c 6 "mg/$1" >/dev/null; }
# The same while a first append to m0 is being copied into staging: timed from the moment the
# staged file is there, the copy begun.
read_during_copy() {
  (echo x >>mg/m0) &
  local appender=$!
  until [ -e .big.grp.sheafmount/1 ]; do :; done
  echo "read_copy $(seconds first_read m2)" >>results.txt
  wait "$appender"
}
read_all() { for f in "$1"/m?; do dd if="$f" of=/dev/null bs=1M status=none; done; }
drop() { sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: >results.txt
for round in $(seq "$rounds"); do
  echo "round $round" >&2
  cp base.grp big.grp && cp base.zip big.zip && sync
  echo "mount $(seconds through_sheafmount)" >>results.txt
  cmp -s <("$packer" -xO big.grp small) new/small
  cp base.grp big.grp && sync
  echo "update $(seconds "$packer" -u big.grp new/small)" >>results.txt
  echo "fusezip $(seconds through_fuse_zip)" >>results.txt
  cp base.zip big.zip && sync
  echo "fusezip_sync $(seconds through_fuse_zip_synced)" >>results.txt
  cp base.grp big.grp && sync
  "$mounter" -o rw big.grp mg
  "$mounter" base.grp mr
  read_all mr && read_all mg
  echo "read_rw $(seconds read_all mg)" >>results.txt
  echo "read_ro $(seconds read_all mr)" >>results.txt
  if drop; then
    echo "cold_rw $(seconds read_all mg)" >>results.txt
    drop
    echo "cold_ro $(seconds read_all mr)" >>results.txt
  fi
  fusermount3 -u mg && fusermount3 -u mr
  sleep 0.5
  cp base.grp big.grp && sync
  "$mounter" -f -o rw big.grp mg &
  served=$!
  until mountpoint -q mg; do sleep 0.01; done
  echo "read_idle $(seconds first_read m1)" >>results.txt
  read_during_copy
  fusermount3 -u mg
  wait "$served"
done
m() { awk -v k="$1" '$1 == k { print $2 }' results.txt | median; }
echo "| workload | median wall s | ratio |"
echo "|---|---|---|"
echo "| edit 1 KiB of 8 x 128 MiB: sheafmount -o rw, unmount and commit | $(m mount) | |"
echo "| the same with sheaf -u | $(m update) | mount / sheaf -u: $(awk -v a="$(m mount)" -v b="$(m update)" 'BEGIN { printf "%.2f", a / b }') |"
echo "| the same through fuse-zip, unmount included | $(m fusezip) | mount / fuse-zip: $(awk -v a="$(m mount)" -v b="$(m fusezip)" 'BEGIN { printf "%.2f", a / b }') |"
echo "| the same through fuse-zip, then sync | $(m fusezip_sync) | mount / fuse-zip and sync: $(awk -v a="$(m mount)" -v b="$(m fusezip_sync)" 'BEGIN { printf "%.2f", a / b }') |"
echo "| read 8 x 128 MiB, cached: rw mount | $(m read_rw) | rw / ro: $(awk -v a="$(m read_rw)" -v b="$(m read_ro)" 'BEGIN { printf "%.2f", a / b }') |"
echo "| read 8 x 128 MiB, cached: ro mount | $(m read_ro) | |"
echo "| first read of 6 bytes, idle: rw mount | $(m read_idle) | |"
echo "| the same during a staging copy of 128 MiB | $(m read_copy) | during / idle: $(awk -v a="$(m read_copy)" -v b="$(m read_idle)" 'BEGIN { printf "%.2f", a / b }') |"
if grep -q cold_rw results.txt; then
  echo "| read 8 x 128 MiB, nothing cached: rw mount | $(m cold_rw) | rw / ro: $(awk -v a="$(m cold_rw)" -v b="$(m cold_ro)" 'BEGIN { printf "%.2f", a / b }') |"
  echo "| read 8 x 128 MiB, nothing cached: ro mount | $(m cold_ro) | |"
fi
