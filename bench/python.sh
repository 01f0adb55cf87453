#!/usr/bin/env bash
# The Python module against the standard library on the same files, cpu time (user + sys) of
# one interpreter run each, medians over the rounds and ratios taken round by round:
#   read     a.read of every member of 8 x 128 MiB, vs open(f, "rb").read() of the same files
#            and vs zipfile reading them from a stored zip
#   list     sheaf.open + infolist() of 65,534 members, vs zipfile.ZipFile + infolist()
#   extract  extractall of 65,534 files of 64 bytes into an empty folder, vs zipfile's
#   progress the same extractall with progress= a callable that does nothing, vs without it
#            (the pair in alternating order)
# Needs the module built (scripts/setup.sh --python). Usage: bench/python.sh [ROUNDS] (5).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
top=$PWD
cmake --preset default >/dev/null
cmake --build --preset default --target sheaf sheafpython >/dev/null
python=/usr/bin/python3
export PYTHONPATH=$top/build/default/python
packer=$top/build/default/sheaf
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sheaf-pybench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir big many
(cd big && for i in 0 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom >"m$i"; done)
(cd big && "$packer" ../big.grp m0 m1 m2 m3 m4 m5 m6 m7 >/dev/null)
(cd many && head -c $((65534 * 64)) /dev/urandom | split -b 64 -a 5 -d - m)
(cd many && ls >../many.list && "$packer" -T ../many.list ../many.grp >/dev/null)
"$python" - <<'PY'
import os, zipfile
for name, folder in (("big.zip", "big"), ("many.zip", "many")):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_STORED) as z:
        for f in sorted(os.listdir(folder)):
            z.write(os.path.join(folder, f), f)
PY
cat big.grp big.zip big/* many.grp many.zip >/dev/null

run() {
  local name=$1
  shift
  rm -rf out && mkdir out
  /usr/bin/time -f '%U %S' -o time.txt "$python" -c "$1" >/dev/null
  awk -v n="$name" '{ printf "%s %.3f\n", n, $1 + $2 }' time.txt >>results.txt
}
: >results.txt
for ((r = 1; r <= rounds; r++)); do
  run read-sheaf 'import sheaf
a = sheaf.open("big.grp")
for n in a.namelist(): a.read(n)'
  run read-open 'import os
for n in sorted(os.listdir("big")): open(os.path.join("big", n), "rb").read()'
  run read-zip 'import zipfile
z = zipfile.ZipFile("big.zip")
for n in z.namelist(): z.read(n)'
  run list-sheaf 'import sheaf
sheaf.open("many.grp").infolist()'
  run list-zip 'import zipfile
zipfile.ZipFile("many.zip").infolist()'
  run extract-sheaf 'import sheaf
sheaf.open("many.grp").extractall("out")'
  run extract-zip 'import zipfile
zipfile.ZipFile("many.zip").extractall("out")'
  progress_pair=(extract-progress extract-plain)
  ((r % 2)) || progress_pair=(extract-plain extract-progress)
  for name in "${progress_pair[@]}"; do
    if [ "$name" = extract-progress ]; then
      run extract-progress 'import sheaf
sheaf.open("many.grp").extractall("out", progress=lambda done, total: None)'
    else
      run extract-plain 'import sheaf
sheaf.open("many.grp").extractall("out")'
    fi
  done
done
source "$top/bench/tables.sh"
echo "| workload | cpu s, sheaf | peer | cpu s, peer | sheaf / peer |"
echo "|---|---|---|---|---|"
echo "| read 8 x 128 MiB | $(col read-sheaf | median) | open().read() | $(col read-open | median) | $(ratio read-sheaf read-open) |"
echo "| read 8 x 128 MiB | $(col read-sheaf | median) | zipfile, stored | $(col read-zip | median) | $(ratio read-sheaf read-zip) |"
echo "| open + infolist, 65,534 | $(col list-sheaf | median) | zipfile | $(col list-zip | median) | $(ratio list-sheaf list-zip) |"
echo "| extractall, 65,534 x 64 B | $(col extract-sheaf | median) | zipfile | $(col extract-zip | median) | $(ratio extract-sheaf extract-zip) |"
echo "| extractall, progress=, 65,534 x 64 B | $(col extract-progress | median) | extractall | $(col extract-plain | median) | $(ratio extract-progress extract-plain) |"
