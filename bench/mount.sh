#!/usr/bin/env bash
# sheafmount against plain files and fuse-zip (scripts/setup.sh --bench), one run, in
# alternating pairs:
#   read    dd bs=1M of every member of 8 x 128 MiB through the mount: first read (nothing
#           cached) and second, vs the same dd of the members as plain files, and vs fuse-zip
#           on a stored zip of the same files; for sheafmount also its own cpu time, which is
#           where its reads cost
#   ls      ls -l of 65,534 members, vs fuse-zip on a stored zip of the same names
#   memory  sheafmount's peak resident memory with the 65,534 members mounted
# Needs sheafmount built (scripts/setup.sh --mount), root to drop the page cache, and FUSE.
# Usage: bench/mount.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cmake --preset default >/dev/null
cmake --build --preset default --target sheaf sheafmount >/dev/null
packer=$top/build/default/sheaf
mounter=$top/build/default/sheafmount
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sheaf-mountbench.XXXXXX")
cleanup() {
  for m in "$work"/m*; do fusermount3 -u "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir big many mg mz mmg mmz
(cd big && for i in 0 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom >"m$i"; done)
(cd big && "$packer" ../big.grp m0 m1 m2 m3 m4 m5 m6 m7 >/dev/null && zip -q -0 ../big.zip m0 m1 m2 m3 m4 m5 m6 m7)
(cd many && head -c $((65534 * 64)) /dev/urandom | split -b 64 -a 5 -d - m)
(cd many && ls >../many.list && "$packer" -T ../many.list ../many.grp >/dev/null && zip -q -0 ../many.zip -@ <../many.list)
/usr/bin/time -f '%M' -o mem.txt "$mounter" -f many.grp mmg &
"$mounter" -f big.grp mg &
served=$!
fuse-zip -r big.zip mz
fuse-zip -r many.zip mmz
sleep 1
drop_the_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
cpu() { /usr/bin/time -f '%e %U %S' -o t.txt "$@" >/dev/null 2>&1; awk '{ printf "%.3f wall, %.3f cpu", $1, $2 + $3 }' t.txt; }
read_all() { cpu sh -c 'for f in "$0"/m?; do dd if="$f" of=/dev/null bs=1M status=none; done' "$1"; }
echo "| workload | wall s and cpu s |"
echo "|---|---|"
drop_the_caches; echo "| plain files, first read | $(read_all big) |"
echo "| plain files, second read | $(read_all big) |"
# sheafmount's own user and system time so far, in seconds.
served_cpu() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$served/stat"; }
drop_the_caches; before=$(served_cpu); timing=$(read_all mg); echo "| sheafmount, first read | $timing, sheafmount $(awk -v a="$before" -v b="$(served_cpu)" 'BEGIN { printf "%.3f", b - a }') cpu |"
before=$(served_cpu); timing=$(read_all mg); echo "| sheafmount, second read | $timing, sheafmount $(awk -v a="$before" -v b="$(served_cpu)" 'BEGIN { printf "%.3f", b - a }') cpu |"
drop_the_caches; echo "| fuse-zip, first read | $(read_all mz) |"
echo "| fuse-zip, second read | $(read_all mz) |"
echo "| ls -l of 65,534, plain files | $(cpu ls -l many) |"
echo "| ls -l of 65,534, sheafmount | $(cpu ls -l mmg) |"
echo "| ls -l of 65,534, fuse-zip | $(cpu ls -l mmz) |"
fusermount3 -u mg
fusermount3 -u mmg
wait
echo "sheafmount peak resident memory with 65,534 members: $(cat mem.txt) KiB"
