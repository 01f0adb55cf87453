#!/usr/bin/env bash
# What a Windows program built against libsheaf.dll's import library imports: libsheaf.dll,
# never a program (sheaf.exe); and what the DLL imports: the system's own DLLs only, with the
# C++, GCC and threads runtimes linked into it, so that it runs with nothing else beside it.
#
#   dll.sh OBJDUMP DLLTOOL PROGRAM.EXE LIBSHEAF.DLL LIBSHEAF.DLL.A
set -uo pipefail
objdump=$1 dlltool=$2 program=$3 dll=$4 implib=$5

imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | sort; }

# shellcheck source=expect.sh
. "$(dirname "$0")/expect.sh"

expect "the program imports libsheaf.dll" "libsheaf.dll" \
    "$(imports "$program" | grep -i -x -e 'libsheaf\.dll' -e '.*\.exe')"
expect "the DLL imports only the system's DLLs" "" \
    "$(imports "$dll" | grep -i -v -x -e 'kernel32\.dll' -e 'msvcrt\.dll' -e 'api-ms-win-.*\.dll')"
expect "the import library stands for libsheaf.dll" "libsheaf.dll" \
    "$("$dlltool" --identify "$implib" 2>&1)"

echo "$failures failed"
[ "$failures" -eq 0 ]
