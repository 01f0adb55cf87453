#!/usr/bin/env bash
# Measures unsheaf against the least a one-thread extractor can do (bench/floor.cpp, the
# target floor) and, for reference, the programs a user would otherwise run on the same bytes:
#   big   8 members of 128 MiB: unsheaf vs one in-kernel copy a member (floor copy),
#         `cat archive > file` and `tar -xf`
#   many  65,534 members of 64 bytes: unsheaf vs open-write-close a member (floor write) and
#         `tar -xf`
#   list  "/L" on the many archive vs `tar -tvf`, output to /dev/null
#   huge  one member of 1 GiB: unsheaf's peak resident memory
#   pack      sheaf on the 8 files of 128 MiB vs one in-kernel copy a file at the archive's
#             offsets, flushed to the disk as sheaf flushes (floor packat)
#   packmany  sheaf on the 65,534 files of 64 bytes vs `tar -cf` followed by `sync` of the tar
#   xbig      `sheaf -x` on the big archive vs one in-kernel copy a member
#   xmany     `sheaf -x` on the many archive into an empty folder vs open-write-close a member
#             and `bsdtar -x --safe-writes` of the same files from a tar
#   xover     the same over the files already there: `sheaf -x` vs `bsdtar -x --safe-writes`
#   xout      `sheaf -xO` of the huge archive's 1 GiB member into a pipe vs `cat` of a 1 GiB
#             file into the same kind of pipe
#   tlist, check  `sheaf -tv` and `sheaf --check` on the many archive vs `tar -tvf`
#   progress, progressmany  `sheaf -x --progress 2>/dev/null` on the big and the many
#             archive vs the same run with no progress line (--no-progress), both through sh
#   update    `sheaf -u` replacing one member of the big archive by a file of 64 KiB, and
#   delete    `sheaf -d` of one member, each vs one in-kernel copy of the whole archive into a
#             new file (and, for reference, the same copy flushed to the disk, as sheaf does),
#             and vs `zip -0` doing the same in a stored zip of the same members
# Each round runs the tool and its peers one after the other, every extraction into a fresh
# empty folder (xover: one holding the many files), and the table gives medians over the
# rounds: cpu time (user + sys), wall time, and the tool-to-peer cpu ratio taken round by
# round. Needs bash, coreutils, tar, bsdtar (scripts/setup.sh --bench), /usr/bin/time and a
# C++ compiler, and zip. Usage: bench/run.sh [ROUNDS] [progress] (default 5; "progress": the
# progress pairs alone); BENCH_DIR sets the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
only=${2:-}
top=$PWD

cmake --preset default >/dev/null
cmake --build --preset default --target unsheaf sheaf floor >/dev/null
tool=$top/build/default/unsheaf
packer=$top/build/default/sheaf
floor=$top/build/default/bench/floor

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/unsheaf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "bench: making the workloads in $work" >&2
mkdir big many
(cd big && for i in 0 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom >"m$i"; done)
(cd big && "$packer" ../big.grp m0 m1 m2 m3 m4 m5 m6 m7 >/dev/null && tar -cf ../big.tar m0 m1 m2 m3 m4 m5 m6 m7)
(cd big && zip -q -0 ../big.zip m0 m1 m2 m3 m4 m5 m6 m7)
mkdir new && head -c $((64 << 10)) /dev/urandom >new/m3
(cd many && head -c $((65534 * 64)) /dev/urandom | split -b 64 -a 5 -d - m)
(cd many && ls >../many.list && "$packer" -T ../many.list ../many.grp >/dev/null && tar -cf ../many.tar -T ../many.list)
mkdir huge
(cd huge && head -c $((1 << 30)) /dev/urandom >one && "$packer" ../huge.grp one >/dev/null)

# run NAME COMMAND...: runs COMMAND in a fresh empty folder, appends "cpu wall maxrss_kb".
run() {
  local name=$1
  shift
  rm -rf out && mkdir out && sync && sleep 1
  (cd out && /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" >/dev/null)
  awk -v n="$name" '{ printf "%s %.3f %.3f %d\n", n, $1 + $2, $3, $4 }' time.txt >>results.txt
}

# run_over NAME COMMAND...: the same in a folder that holds the many files already.
run_over() {
  local name=$1
  shift
  rm -rf out && mkdir out && (cd out && tar -xf ../many.tar) && sync && sleep 1
  (cd out && /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" >/dev/null)
  awk -v n="$name" '{ printf "%s %.3f %.3f %d\n", n, $1 + $2, $3, $4 }' time.txt >>results.txt
}

# run_pipe NAME COMMAND...: COMMAND's output into a pipe that cat empties; only COMMAND is timed.
run_pipe() {
  local name=$1
  shift
  rm -rf out && mkdir out && sync && sleep 1
  (cd out && /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" | cat >/dev/null)
  awk -v n="$name" '{ printf "%s %.3f %.3f %d\n", n, $1 + $2, $3, $4 }' time.txt >>results.txt
}

# run_on NAME ARCHIVE COMMAND...: COMMAND in a fresh folder that holds a copy of ARCHIVE,
# made untimed, as a.grp or a.zip.
run_on() {
  local name=$1 archive=$2
  shift 2
  rm -rf out && mkdir out && cp "$archive" "out/a.${archive##*.}" && sync && sleep 1
  (cd out && /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" >/dev/null)
  awk -v n="$name" '{ printf "%s %.3f %.3f %d\n", n, $1 + $2, $3, $4 }' time.txt >>results.txt
}

# Changing the big archive, and the peers, in one order or the other.
sheaf_change() {
  if (($1)); then
    run_on update:sheaf big.grp "$packer" -u a.grp ../new/m3
    run_on update:floor big.grp "$floor" pack copy ../big.grp
    run_on update:floorsync big.grp "$floor" packsync copy ../big.grp
    run_on update:zip big.zip sh -c 'cd ../new && exec zip -q -0 ../out/a.zip m3'
    run_on delete:sheaf big.grp "$packer" -d a.grp m3
    run_on delete:floor big.grp "$floor" pack copy ../big.grp
    run_on delete:floorsync big.grp "$floor" packsync copy ../big.grp
    run_on delete:zip big.zip zip -q -d a.zip m3
  else
    run_on delete:zip big.zip zip -q -d a.zip m3
    run_on delete:floorsync big.grp "$floor" packsync copy ../big.grp
    run_on delete:floor big.grp "$floor" pack copy ../big.grp
    run_on delete:sheaf big.grp "$packer" -d a.grp m3
    run_on update:zip big.zip sh -c 'cd ../new && exec zip -q -0 ../out/a.zip m3'
    run_on update:floorsync big.grp "$floor" packsync copy ../big.grp
    run_on update:floor big.grp "$floor" pack copy ../big.grp
    run_on update:sheaf big.grp "$packer" -u a.grp ../new/m3
  fi
}

# The progress line on and off, in one order or the other: the same extraction, its line to
# /dev/null, each through sh.
sheaf_progress() {
  local on='"$0" -x --progress "$1" 2>/dev/null' off='"$0" -x --no-progress "$1" 2>/dev/null'
  if (($1)); then
    run progress:on sh -c "$on" "$packer" ../big.grp
    run progress:off sh -c "$off" "$packer" ../big.grp
    run progressmany:on sh -c "$on" "$packer" ../many.grp
    run progressmany:off sh -c "$off" "$packer" ../many.grp
  else
    run progressmany:off sh -c "$off" "$packer" ../many.grp
    run progressmany:on sh -c "$on" "$packer" ../many.grp
    run progress:off sh -c "$off" "$packer" ../big.grp
    run progress:on sh -c "$on" "$packer" ../big.grp
  fi
}

# The reading modes of sheaf, and their peers, in one order or the other.
sheaf_reading() {
  if (($1)); then
    run xbig:sheaf "$packer" -x ../big.grp
    run xbig:floor "$floor" copy ../big.grp
    run xmany:sheaf "$packer" -x ../many.grp
    run xmany:floor "$floor" write ../many.grp
    run xmany:bsdtar bsdtar -x --safe-writes -f ../many.tar
    run_over xover:sheaf "$packer" -x ../many.grp
    run_over xover:bsdtar bsdtar -x --safe-writes -f ../many.tar
    run_pipe xout:sheaf "$packer" -xO ../huge.grp
    run_pipe xout:cat cat ../huge/one
    run tlist:sheaf "$packer" -tv ../many.grp
    run check:sheaf "$packer" --check ../many.grp
    run tlist:tar tar -tvf ../many.tar
  else
    run tlist:tar tar -tvf ../many.tar
    run check:sheaf "$packer" --check ../many.grp
    run tlist:sheaf "$packer" -tv ../many.grp
    run_pipe xout:cat cat ../huge/one
    run_pipe xout:sheaf "$packer" -xO ../huge.grp
    run_over xover:bsdtar bsdtar -x --safe-writes -f ../many.tar
    run_over xover:sheaf "$packer" -x ../many.grp
    run xmany:bsdtar bsdtar -x --safe-writes -f ../many.tar
    run xmany:floor "$floor" write ../many.grp
    run xmany:sheaf "$packer" -x ../many.grp
    run xbig:floor "$floor" copy ../big.grp
    run xbig:sheaf "$packer" -x ../big.grp
  fi
}

: >results.txt
for ((r = 1; r <= rounds; r++)); do
  echo "bench: round $r of $rounds" >&2
  # The first large copy after a round of writing and removing files pays for some of the
  # kernel's clean-up, whichever program it is: an untimed one goes first.
  rm -rf out && mkdir out && sync && (cd out && "$floor" copy ../big.grp) && rm -rf out
  if [ "$only" = progress ]; then
    sheaf_progress $((r % 2))
    continue
  fi
  # The first run after a round of file creation and removal pays for some of it: every
  # other round the peers go first.
  if ((r % 2)); then
    run big:unsheaf "$tool" ../big.grp
    run big:floor "$floor" copy ../big.grp
    run big:cat sh -c 'cat ../big.grp > archive'
    run big:tar tar -xf ../big.tar
    run many:unsheaf "$tool" ../many.grp
    run many:floor "$floor" write ../many.grp
    run many:tar tar -xf ../many.tar
    run list:unsheaf "$tool" ../many.grp /L
    run list:tar tar -tvf ../many.tar
    run huge:unsheaf "$tool" ../huge.grp
    run pack:sheaf "$packer" archive ../big/m0 ../big/m1 ../big/m2 ../big/m3 ../big/m4 ../big/m5 ../big/m6 ../big/m7
    run pack:floor "$floor" packat archive ../big/m0 ../big/m1 ../big/m2 ../big/m3 ../big/m4 ../big/m5 ../big/m6 ../big/m7
    run packmany:sheaf sh -c 'cd ../many && exec "$0" -T ../many.list ../out/archive' "$packer"
    run packmany:tar sh -c 'cd ../many && tar -cf ../out/archive -T ../many.list && exec sync ../out/archive'
    sheaf_reading 1
    sheaf_change 1
  else
    sheaf_change 0
    sheaf_reading 0
    run big:tar tar -xf ../big.tar
    run big:cat sh -c 'cat ../big.grp > archive'
    run big:floor "$floor" copy ../big.grp
    run big:unsheaf "$tool" ../big.grp
    run many:tar tar -xf ../many.tar
    run many:floor "$floor" write ../many.grp
    run many:unsheaf "$tool" ../many.grp
    run list:tar tar -tvf ../many.tar
    run list:unsheaf "$tool" ../many.grp /L
    run huge:unsheaf "$tool" ../huge.grp
    run packmany:tar sh -c 'cd ../many && tar -cf ../out/archive -T ../many.list && exec sync ../out/archive'
    run packmany:sheaf sh -c 'cd ../many && exec "$0" -T ../many.list ../out/archive' "$packer"
    run pack:floor "$floor" packat archive ../big/m0 ../big/m1 ../big/m2 ../big/m3 ../big/m4 ../big/m5 ../big/m6 ../big/m7
    run pack:sheaf "$packer" archive ../big/m0 ../big/m1 ../big/m2 ../big/m3 ../big/m4 ../big/m5 ../big/m6 ../big/m7
  fi
done
rm -rf out

source "$top/bench/tables.sh"

if [ "$only" = progress ]; then
  echo
  echo "| workload | program | cpu s (median) | wall s (median) | on / off, cpu | on / off, wall |"
  echo "|---|---|---|---|---|---|"
  for pair in progress:on progress:off progressmany:on progressmany:off; do
    workload=${pair%%:*}
    r='-' w='-'
    if [ "${pair#*:}" = off ]; then
      r=$(ratio "$workload:on" "$pair")
      w=$(paste <(col "$workload:on" 3) <(col "$pair" 3) | awk '{ printf "%.3f\n", ($2 > 0) ? $1 / $2 : 0 }' | median)
    fi
    label='sheaf -x --progress'
    [ "${pair#*:}" = off ] && label='sheaf -x --no-progress'
    echo "| $workload | $label | $(col "$pair" 2 | median) | $(col "$pair" 3 | median) | $r | $w |"
  done
  echo "cores: $(nproc); rounds: $rounds"
  exit 0
fi

echo
echo "| workload | program | cpu s (median) | wall s (median) | tool / program, cpu |"
echo "|---|---|---|---|---|"
for pair in big:unsheaf big:floor big:cat big:tar many:unsheaf many:floor many:tar list:unsheaf list:tar \
  pack:sheaf pack:floor packmany:sheaf packmany:tar xbig:sheaf xbig:floor xmany:sheaf xmany:floor \
  xmany:bsdtar xover:sheaf xover:bsdtar xout:sheaf xout:cat tlist:sheaf check:sheaf tlist:tar \
  update:sheaf update:floor update:floorsync update:zip delete:sheaf delete:floor delete:floorsync \
  delete:zip; do
  workload=${pair%%:*}
  program=${pair#*:}
  case $pair in
    list:tar) label='tar -tvf' ;;
    big:cat) label='cat > file' ;;
    big:floor) label='in-kernel copy' ;;
    pack:floor) label='flushed in-kernel copy at the offsets' ;;
    packmany:tar) label='tar -cf, sync' ;;
    many:floor | xmany:floor) label='open-write-close' ;;
    xbig:floor) label='in-kernel copy' ;;
    *:bsdtar) label='bsdtar -x --safe-writes' ;;
    xout:cat) label='cat into a pipe' ;;
    update:floor | delete:floor) label='in-kernel copy of the archive' ;;
    update:floorsync | delete:floorsync) label='the same copy and fsync' ;;
    update:zip) label='zip -0 (replace)' ;;
    delete:zip) label='zip -d' ;;
    check:sheaf) label='sheaf --check' ;;
    tlist:sheaf) label='sheaf -tv' ;;
    tlist:tar) label='tar -tvf' ;;
    *:tar) label='tar -xf' ;;
    *) label=$program ;;
  esac
  r='-'
  case $pair in
    *:unsheaf | tlist:sheaf) ;;
    *:sheaf) [ "$pair" = check:sheaf ] && r=$(ratio check:sheaf tlist:tar) ;;
    tlist:tar) r="$(ratio tlist:sheaf tlist:tar) (sheaf -tv)" ;;
    pack* | x* | update:* | delete:*) r=$(ratio "$workload:sheaf" "$pair") ;;
    *) r=$(ratio "$workload:unsheaf" "$pair") ;;
  esac
  echo "| $workload | $label | $(col "$pair" 2 | median) | $(col "$pair" 3 | median) | $r |"
done
echo
echo "unsheaf peak resident memory: big $(col big:unsheaf 4 | sort -n | tail -n 1) KiB, huge $(col huge:unsheaf 4 | sort -n | tail -n 1) KiB, many $(col many:unsheaf 4 | sort -n | tail -n 1) KiB"
echo "sheaf peak resident memory: pack $(col pack:sheaf 4 | sort -n | tail -n 1) KiB, packmany $(col packmany:sheaf 4 | sort -n | tail -n 1) KiB, xbig $(col xbig:sheaf 4 | sort -n | tail -n 1) KiB, xout $(col xout:sheaf 4 | sort -n | tail -n 1) KiB, xmany $(col xmany:sheaf 4 | sort -n | tail -n 1) KiB, update $(col update:sheaf 4 | sort -n | tail -n 1) KiB, delete $(col delete:sheaf 4 | sort -n | tail -n 1) KiB"
echo "cores: $(nproc); rounds: $rounds"
