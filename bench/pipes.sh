#!/usr/bin/env bash
# Archives through pipes, in alternating pairs (the tool, then its peer, then the other way
# round in the next round), on 8 members of 128 MiB:
#   xpipe   `cat big.grp | sheaf -x -` vs `cat big.tar | tar -xf -`, each into a fresh folder
#   cpipe   `sheaf -c - files | cat > /dev/null` vs `tar -cf - files | cat > /dev/null`
#   cnull   `sheaf -c - files > /dev/null` vs `tar -cf - files > /dev/null` (GNU tar, seeing
#           /dev/null, reads no file at all: the figure says what that saves, not a copy)
# The table gives medians over the rounds of cpu time (user + sys, both ends of the pipe) and
# wall time, and the tool-to-peer wall ratio taken round by round. Needs bash, coreutils, tar
# and /usr/bin/time. Usage: bench/pipes.sh [ROUNDS] (default 5); BENCH_DIR sets the scratch
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
top=$PWD

cmake --preset default >/dev/null
cmake --build --preset default --target sheaf >/dev/null
sheaf=$top/build/default/sheaf

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sheaf-pipes.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "bench: making the workload in $work" >&2
mkdir big
(cd big && for i in 0 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom >"m$i"; done)
(cd big && "$sheaf" ../big.grp m0 m1 m2 m3 m4 m5 m6 m7 >/dev/null && tar -cf ../big.tar m0 m1 m2 m3 m4 m5 m6 m7)
export sheaf work

# run NAME SCRIPT: the shell script in a fresh empty folder, appends "cpu wall".
run() {
  rm -rf out && mkdir out && sync && sleep 1
  (cd out && /usr/bin/time -f '%U %S %e' -o "$work/time.txt" sh -c "$2")
  awk -v n="$1" '{ printf "%s %.3f %.3f\n", n, $1 + $2, $3 }' time.txt >>results.txt
}

declare -A script=(
  [xpipe:sheaf]='cat "$work/big.grp" | "$sheaf" -x -'
  [xpipe:tar]='cat "$work/big.tar" | tar -xf -'
  [cpipe:sheaf]='cd "$work/big" && "$sheaf" -c - m0 m1 m2 m3 m4 m5 m6 m7 2>/dev/null | cat >/dev/null'
  [cpipe:tar]='cd "$work/big" && tar -cf - m0 m1 m2 m3 m4 m5 m6 m7 | cat >/dev/null'
  [cnull:sheaf]='cd "$work/big" && "$sheaf" -c - m0 m1 m2 m3 m4 m5 m6 m7 2>/dev/null >/dev/null'
  [cnull:tar]='cd "$work/big" && tar -cf - m0 m1 m2 m3 m4 m5 m6 m7 >/dev/null'
)
workloads="xpipe cpipe cnull"
: >results.txt
for ((k = 0; k < rounds; k++)); do
  echo "bench: round $((k + 1)) of $rounds" >&2
  for w in $workloads; do
    if ((k % 2 == 0)); then
      run "$w:sheaf" "${script[$w:sheaf]}"
      run "$w:tar" "${script[$w:tar]}"
    else
      run "$w:tar" "${script[$w:tar]}"
      run "$w:sheaf" "${script[$w:sheaf]}"
    fi
  done
done

col() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' results.txt; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { paste <(col "$1" 3) <(col "$2" 3) | awk '{ printf "%.3f\n", ($2 > 0 ? $1 / $2 : 0) }' | median; }

echo "| workload | program | cpu s | wall s | wall ratio |"
echo "|---|---|---|---|---|"
for w in $workloads; do
  echo "| $w | sheaf | $(col "$w:sheaf" 2 | median) | $(col "$w:sheaf" 3 | median) | $(ratio "$w:sheaf" "$w:tar") |"
  echo "| $w | tar | $(col "$w:tar" 2 | median) | $(col "$w:tar" 3 | median) | - |"
done
echo "cores: $(nproc); rounds: $rounds"
