#!/usr/bin/env bash
# Makes the Windows release from a MinGW build and checks that it holds exactly the two
# programs, the read-me and the licence. Usage: scripts/check-zip.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G ZIP -B "$scratch" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip="$scratch/unsheaf-$version-win64.zip"
[ -f "$zip" ] || { echo "check-zip: no $(basename "$zip") made" >&2; ls "$scratch" >&2; exit 1; }
contents=$(cd "$scratch" && cmake -E tar tf "$zip" | grep -v '/$' | sort)
top="unsheaf-$version-win64"
expected=$(printf '%s\n' "$top/LICENSE" "$top/README.txt" "$top/sheaf.exe" "$top/unsheaf.exe" | sort)
if [ "$contents" != "$expected" ]; then
  printf 'check-zip: the zip holds:\n%s\n' "$contents" >&2
  exit 1
fi
echo "check-zip: $(basename "$zip")"
echo "$contents"
