#!/usr/bin/env bash
# The library's figures: reading every member of 8 x 128 MiB through sheaf_read into a 1 MiB
# buffer against pread of the same ranges; opening and listing 65,535 entries against
# `tar -tvf` of a tar of as many members, and `sheaf --check -v` of them against the same;
# and a hostile 64 MiB file (a count of 65,535, then one letter over and over, so that every
# entry's name runs to the end of the file) read by `sheaf -t`, `unsheaf /L` and
# `sheaf --check` against one sequential read of it (`cat` into /dev/null). Cpu time (user + sys) of each, medians over the
# rounds, and the ratios taken round by round. Usage: bench/library.sh [ROUNDS] (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
top=$PWD
cmake --preset default >/dev/null
cmake --build --preset default --target sheaf unsheaf libbench >/dev/null
packer=$top/build/default/sheaf
tool=$top/build/default/unsheaf
libbench=$top/build/default/bench/libbench
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sheaf-libbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir big many
(cd big && for i in 0 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom >"m$i"; done)
(cd big && "$packer" ../big.grp m0 m1 m2 m3 m4 m5 m6 m7 >/dev/null)
(cd many && head -c $((65534 * 64)) /dev/urandom | split -b 64 -a 5 -d - m)
(cd many && ls >../many.list && "$packer" -T ../many.list ../many.grp >/dev/null && tar -cf ../many.tar -T ../many.list)
{ printf '\377\377'; head -c $((64 << 20)) /dev/zero | tr '\0' A; } >hostile.grp
cat big.grp many.grp many.tar hostile.grp >/dev/null

run() {
  local name=$1
  shift
  # A damaged archive's check ends with 1: the time is what is measured.
  /usr/bin/time -f '%U %S' -o time.txt "$@" >/dev/null || true
  awk -v n="$name" '{ printf "%s %.3f\n", n, $1 + $2 }' time.txt >>results.txt
}
ten='for i in 1 2 3 4 5 6 7 8 9 10; do "$0" "$@" >/dev/null; done; true'
: >results.txt
for ((r = 1; r <= rounds; r++)); do
  run read "$libbench" read big.grp
  run pread "$libbench" pread big.grp
  run list "$libbench" list many.grp
  run tar tar -tvf many.tar
  run checkv "$packer" --check -v many.grp
  # Ten runs each: one is below the clock's resolution.
  run hostile-t sh -c "$ten" "$packer" -t hostile.grp
  run hostile-L sh -c "$ten" "$tool" hostile.grp /L
  run hostile-check sh -c "$ten" "$packer" --check hostile.grp
  run cat sh -c "$ten" cat hostile.grp
done
source "$top/bench/tables.sh"
echo "| workload | cpu s, library | cpu s, peer | library / peer |"
echo "|---|---|---|---|"
echo "| sheaf_read of 8 x 128 MiB vs pread | $(col read | median) | $(col pread | median) | $(ratio read pread) |"
echo "| open and list 65,535 entries vs tar -tvf | $(col list | median) | $(col tar | median) | $(ratio list tar) |"
echo "| sheaf --check -v of 65,535 entries vs tar -tvf | $(col checkv | median) | $(col tar | median) | $(ratio checkv tar) |"
for mode in t L check; do
  echo "| hostile 64 MiB, $mode, vs cat (ten runs each) | $(col hostile-$mode | median) | $(col cat | median) | $(ratio hostile-$mode cat) |"
done
