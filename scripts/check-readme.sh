#!/usr/bin/env bash
# Runs every example of the README as it stands there, so that none can drift from what the
# tools do. Each indented block follows a marker that says how it is run:
#   <!-- run: shell -->             the lines, from the top of the clone (what they leave in
#                                   demo/ is removed again)
#   <!-- run: ci -->                commands that .ci/run runs itself: each one must be there
#   <!-- run: install -->           cmake --install, into a scratch prefix instead of the one
#                                   written, which the later blocks use
#   <!-- run: package -->           the package lines, run by scripts/check-readme-package.sh
#   <!-- run: syntax TOOL -->       usage lines: what TOOL says, or the options its help names
#   <!-- run: prints COMMAND -->    the output of COMMAND, run in a new folder of the top
#                                   session (one holding examples/)
#   <!-- run: transcript SESSION --> "$ command" lines, each run in the folder of SESSION; the
#                                   lines after one are its standard output, exactly
#   <!-- run: file SESSION NAME -->  the block saved as NAME in SESSION's folder
#   <!-- run: python SESSION -->    the block run by the interpreter, in SESSION's folder, with
#                                   the module of the build
#   <!-- run: zip -->               the MinGW line that builds a program against the Windows zip:
#                                   scripts/check-zip.sh builds examples/list.c with the same
#                                   arguments, from the unzipped folder alone, and runs it
#   <!-- run: script -->            bash scripts too long for CI (the benchmarks): they must
#                                   exist and parse
# A block with no marker fails the check, and so does a row of the table of setup.sh's forms
# that names other packages than setup.sh --print gives. The sessions start as the README says: top holds a
# copy of examples/; sheaf holds lisezmoi.txt, data/A.TXT and carte.bin, then what the
# README's commands leave; python holds jeu.grp (a copy of examples/example.grp),
# cartes/carte.bin, a.txt and b.bin.
# Usage: scripts/check-readme.sh [BUILD_DIR] (build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$(realpath "${1:-build/default}")
scratch=$(mktemp -d)
demo_before=0
[ -e demo ] && demo_before=1
cleanup() {
  rm -rf "$scratch"
  ((demo_before)) || rm -rf "$top/demo"
}
trap cleanup EXIT
export PATH="$build:$PATH"

# The blocks, in order: block-N.marker holds the marker's words, block-N.text the lines with
# their indent removed.
awk -v out="$scratch" '
  function close_block() {
    if (inblock) { close(out "/block-" n ".text"); inblock = 0 }
  }
  /^<!-- run: .* -->$/ { close_block(); marker = $0; sub(/^<!-- run: /, "", marker); sub(/ -->$/, "", marker); pending = NR; next }
  /^<!-- \/?package -->$/ { close_block(); if (pending == NR - 1) pending = NR; next }
  /^    / {
    if (!inblock && (prev_blank || pending == NR - 1)) {
      n++; inblock = 1
      if (pending == NR - 1) { print marker > (out "/block-" n ".marker") }
      else { print "" > (out "/block-" n ".marker"); print NR > (out "/block-" n ".line") }
      close(out "/block-" n ".marker")
      blanks = 0
    }
    if (inblock) {
      for (; blanks > 0; blanks--) print "" > (out "/block-" n ".text")
      print substr($0, 5) > (out "/block-" n ".text")
    }
    prev_blank = 0; next
  }
  /^$/ { if (inblock) blanks++; prev_blank = 1; next }
  { close_block(); prev_blank = 0; blanks = 0 }
' README.md

fail() {
  echo "check-readme: $*" >&2
  exit 1
}

# The sessions.
mkdir -p "$scratch/top" "$scratch/sheaf/data" "$scratch/sheaf/cartes" "$scratch/python/cartes"
cp -r examples "$scratch/top/"
sheaf -xO examples/example.grp lisezmoi.txt >"$scratch/sheaf/lisezmoi.txt"
printf 'Episode 1.\r\n' >"$scratch/sheaf/data/A.TXT"
sheaf -xO examples/example.grp image.bin >"$scratch/sheaf/carte.bin"
printf 'carte, seconde forme' >"$scratch/sheaf/cartes/carte.bin"
printf 'neuf\n' >"$scratch/sheaf/nouveau.txt"
cp examples/example.grp "$scratch/python/jeu.grp"
printf 'carte, seconde forme' >"$scratch/python/cartes/carte.bin"
printf 'a\n' >"$scratch/python/a.txt"
printf '\0\1\2' >"$scratch/python/b.bin"
prefix=

# Lines of text as compared: trailing blanks and trailing empty lines dropped.
normal() {
  sed 's/[[:space:]]*$//' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# Runs the "$ command" lines of a block in a folder, each compared with the lines after it.
transcript() {
  local folder=$1 text=$2 command= expected= line
  run_one() {
    [ -n "$command" ] || return 0
    local got status=0
    got=$(cd "$folder" && bash -euo pipefail -c "$command" 2>"$scratch/stderr") || status=$?
    ((status == 0)) || fail "\$ $command: status $status: $(cat "$scratch/stderr")"
    if [ -n "$(normal <<<"$expected")" ] && [ "$(normal <<<"$got")" != "$(normal <<<"$expected")" ]; then
      fail "\$ $command printed:
$got
where the README shows:
$expected"
    fi
    echo "check-readme: \$ $command"
  }
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      run_one
      command=${line#\$ } expected=
    else
      expected+=$line$'\n'
    fi
  done <<<"$text"
  run_one
}

# The table of setup.sh's forms names, for each, the packages that the form adds.
while IFS='|' read -r _ form adds _; do
  form=$(tr -d '` ' <<<"$form")
  [[ $form == "(none)" ]] && form=default
  named=$(grep -o '`[^`]*`' <<<"$adds" | tr -d '`' | sed 's/ (.*//' | grep -v '^--' | sort)
  listed=$(bash scripts/setup.sh --print | awk -v f="$form" '
    /^scripts\/setup.sh/ { on = ($0 == "scripts/setup.sh:" && f == "default") || index($0, "scripts/setup.sh " f) == 1; next }
    on { sub(/#.*/, ""); for (i = 1; i <= NF; i++) print $i }' | sort)
  [ "$named" = "$listed" ] || fail "the README's setup.sh $form adds $(echo $named), setup.sh --print $(echo $listed)"
done < <(sed -n '/^| form | adds | for |$/,/^$/p' README.md | grep '^| `\|^| (none)')
echo "check-readme: the forms of setup.sh as setup.sh --print lists them"

# Runs one block; fails the check, with the reason, when the README and the tools differ.
run_block() {
  case $kind in
    shell)
      bash -euo pipefail -c "$text" >"$scratch/out" 2>&1 || { cat "$scratch/out" >&2; fail "failed: $text"; }
      echo "check-readme: ran $text"
      ;;
    ci)
      IFS='&' read -ra commands <<<"${text//&&/&}"
      for c in "${commands[@]}"; do
        c=$(sed 's/^ *//; s/ *$//' <<<"$c")
        [[ $c == cd\ * ]] && continue
        grep -qF -- "$c" .ci/run scripts/*.sh || fail "CI does not run: $c"
      done
      echo "check-readme: CI runs $text"
      ;;
    install)
      [[ $text == "cmake --install build/default --prefix /usr/local" ]] || fail "install line: $text"
      prefix=$scratch/prefix
      cmake --install "$build" --prefix "$prefix" >/dev/null
      libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
      for f in bin/unsheaf bin/sheaf include/sheaf.h share/doc/sheaf/README.md \
        "$libdir/libsheaf.so.0" "$libdir/libsheaf.a" "$libdir/pkgconfig/sheaf.pc" \
        "$libdir/cmake/sheaf/sheafConfig.cmake"; do
        [ -e "$prefix/$f" ] || fail "cmake --install left no $f"
      done
      export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig LD_LIBRARY_PATH=$prefix/$libdir
      echo "check-readme: ran $text, into a scratch prefix"
      ;;
    package)
      grep -q 'check-readme-package.sh' .ci/run || fail "CI does not run the package lines"
      ;;
    syntax)
      if [ "$a" = unsheaf ]; then
        { unsheaf || true; } | grep -qxF "Syntaxe : $text" || fail "unsheaf does not say: $text"
      else
        help=$(sheaf --help)
        for option in $(grep -o -- '--\?[a-zA-Z][a-z-]*' <<<"$text" | sort -u); do
          grep -q -- "$option\\b" <<<"$help" || fail "sheaf --help does not name $option"
        done
      fi
      echo "check-readme: the usage of $a"
      ;;
    prints)
      command=$(cut -d' ' -f2- "$marker_file")
      mkdir "$scratch/top/prints-$count"
      got=$(cd "$scratch/top/prints-$count" && bash -euo pipefail -c "$command")
      [ "$(normal <<<"$got")" = "$(normal <<<"$text")" ] ||
        fail "$command printed:
$got
where the README shows:
$text"
      echo "check-readme: what $command prints"
      ;;
    transcript)
      transcript "$scratch/$a" "$text"
      ;;
    file)
      printf '%s\n' "$text" >"$scratch/$a/$b"
      ;;
    python)
      [ -d "$build/python/sheaf" ] || fail "the Python module is not built"
      # The interpreter it was built for: python3 on a fresh Debian.
      python=$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
      printf '%s\n' "$text" >"$scratch/$a/example.py"
      (cd "$scratch/$a" && PYTHONPATH=$build/python "${python:-python3}" example.py) ||
        fail "the Python example fails"
      echo "check-readme: the Python example"
      ;;
    zip)
      [[ $text == "gcc -Iinclude list.c lib/libsheaf.dll.a -o list.exe" ]] ||
        fail "the zip's build line is not the one check-zip.sh runs: $text"
      grep -q -- '-I "$unzipped/include"' scripts/check-zip.sh &&
        grep -q -- '"$unzipped/lib/libsheaf.dll.a" -o' scripts/check-zip.sh ||
        fail "check-zip.sh does not build a program as the README says"
      echo "check-readme: the zip's build line, run by check-zip.sh"
      ;;
    script)
      for s in $(grep -o '[a-z./]*\.sh' <<<"$text"); do
        bash -n "$s" || fail "$s does not parse"
      done
      ;;
    '')
      fail "README.md line $(cat "$block.line"): a block with no <!-- run: ... --> marker"
      ;;
    *)
      fail "unknown marker: $kind"
      ;;
  esac
}

# Every block is run, each one's failure said, and the check fails at the end if one failed.
count=0
failed=0
for marker_file in $(ls "$scratch"/block-*.marker | sort -t- -k2 -n); do
  block=${marker_file%.marker}
  read -r kind a b <"$marker_file" || true
  text=$(cat "$block.text")
  count=$((count + 1))
  if [ "$kind" = install ]; then
    run_block # the prefix it makes is the later blocks'
  else
    (run_block) || failed=$((failed + 1))
  fi
done
((failed == 0)) || fail "$failed of the $count blocks of the README differ from what the tools do"
echo "check-readme: $count blocks of the README, every one run or checked"
