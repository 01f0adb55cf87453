#!/usr/bin/env bash
# Makes the Windows release from a MinGW build and checks that it holds exactly the two
# programs, the library a Windows developer builds against (libsheaf.dll, its import library
# and the header), the example that the read-me builds (list.c), the read-me and the licence;
# then builds that example from the unzipped folder alone, as that developer would, and runs it
# under Wine with nothing but libsheaf.dll beside it, on an archive whose path holds a letter
# outside ASCII too. Usage: scripts/check-zip.sh BUILD_DIR
set -euo pipefail
# Wine reads the command line and file names as UTF-8.
export LC_ALL=C.UTF-8
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G ZIP -B "$scratch" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip="$scratch/unsheaf-$version-win64.zip"
[ -f "$zip" ] || { echo "check-zip: no $(basename "$zip") made" >&2; ls "$scratch" >&2; exit 1; }
contents=$(cd "$scratch" && cmake -E tar tf "$zip" | grep -v '/$' | sort)
top="unsheaf-$version-win64"
expected=$(printf '%s\n' "$top/LICENSE" "$top/README.txt" "$top/sheaf.exe" "$top/unsheaf.exe" \
  "$top/libsheaf.dll" "$top/lib/libsheaf.dll.a" "$top/include/sheaf.h" "$top/list.c" | sort)
if [ "$contents" != "$expected" ]; then
  printf 'check-zip: the zip holds:\n%s\n' "$contents" >&2
  exit 1
fi
echo "check-zip: $(basename "$zip")"
echo "$contents"

# The example, from the zip alone: its header and import library, and libsheaf.dll beside the
# program, which must import that DLL and nothing that is not the system's.
mkdir "$scratch/unzip" "$scratch/dev"
(cd "$scratch/unzip" && cmake -E tar xf "$zip")
unzipped="$scratch/unzip/$top"
x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -I "$unzipped/include" \
  "$unzipped/list.c" "$unzipped/lib/libsheaf.dll.a" -o "$scratch/dev/list.exe"
cp "$unzipped/libsheaf.dll" "$scratch/dev/"
imports=$(for f in "$scratch/dev/list.exe" "$scratch/dev/libsheaf.dll"; do
  x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p'
done | tr -d '\r' | grep -i -v -x -e 'kernel32\.dll' -e 'msvcrt\.dll' -e 'shell32\.dll' \
  -e 'api-ms-win-.*\.dll' | sort -u)
if [ "$imports" != "libsheaf.dll" ]; then
  printf 'check-zip: the example and libsheaf.dll import:\n%s\n' "$imports" >&2
  exit 1
fi
# What the zip's own sheaf.exe lists, then the member's bytes.
example="$root/examples/example.grp"
{ wine "$unzipped/sheaf.exe" -tv "$example"; wine "$unzipped/sheaf.exe" -xO "$example" lisezmoi.txt; } |
  tr -d '\r' >"$scratch/expected"
[ -s "$scratch/expected" ] || { echo "check-zip: sheaf.exe printed nothing" >&2; exit 1; }
# The same archive under a name that the ANSI code page writes otherwise than UTF-8 (the
# arguments main gets), and one that it lacks.
for copy in "$example" "$scratch/dev/café.grp" "$scratch/dev/zoë-ā.grp"; do
  [ "$copy" = "$example" ] || cp "$example" "$copy"
  wine "$scratch/dev/list.exe" "$copy" lisezmoi.txt | tr -d '\r' >"$scratch/got"
  cmp "$scratch/expected" "$scratch/got" ||
    { echo "check-zip: the example built from the zip, given $(basename "$copy"), printed:" >&2
      cat "$scratch/got" >&2; exit 1; }
done
echo "check-zip: the example built from the zip alone lists and reads the example as sheaf.exe does, under accented names too"
