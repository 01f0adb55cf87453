#!/usr/bin/env bash
# Fails, listing them, on the names of the library that a program linking it could collide
# with. Every strong external symbol that libsheaf.a defines must be a sheaf_ function of the
# C interface or lie inside namespace libsheaf (its classes' typeinfo, vtables and thunks, and
# guard variables, included); weak definitions (W, V: template instantiations and inline
# functions, which the linker merges with a program's own) are left out. The shared library,
# where it is built, must export sheaf_ names and nothing else, weak ones included.
# Usage: scripts/check-symbols.sh BUILD_DIR (NM names the nm to use; nm by default)
set -euo pipefail
build=${1:?usage: scripts/check-symbols.sh BUILD_DIR}
nm=${NM:-nm}
archive=$build/libsheaf.a
shared=$build/libsheaf.so
[ -f "$archive" ] || { echo "check-symbols: no $archive" >&2; exit 1; }

# Mangled names inside namespace libsheaf: a nested name (N, its qualifiers) whose first part
# is libsheaf, bare or under a special prefix (typeinfo TI and its name TS, vtable TV, VTT TT,
# construction vtable TC, TLS init TH and wrapper TW, guard variable GV, reference temporary
# GR, the thunks Th, Tv and Tc with their offsets), or a static local of such a function (Z).
# Under AddressSanitizer each global of the namespace has a one-definition-rule indicator
# beside it, named after it (__odr_asan.NAME).
inside='^(__odr_asan\.)?_Z(T[ISVTCHW]|G[VR]|T[hvc][hvn0-9_]*)?Z?N[rVKRO]*8libsheaf'
interface='^sheaf_[A-Za-z0-9_]*$'

# stray FILE TYPES ALLOWED NM_ARGUMENTS...: "TYPE NAME [MEMBER]", demangled, for each defined
# symbol of FILE that `nm NM_ARGUMENTS` gives, whose type letter TYPES matches and whose name
# ALLOWED does not.
stray() {
  local file=$1 types=$2 allowed=$3
  shift 3
  # From the file's own folder, so that no space in the path splits the fields.
  (cd "$(dirname "$file")" && "$nm" -A -P --defined-only "$@" "$(basename "$file")") |
    awk -v types="$types" '$3 ~ types {
      member = $1; sub(/^[^[]*/, "", member); sub(/:$/, "", member); print $3, $2, member
    }' |
    while read -r type name member; do
      [[ $name =~ $allowed ]] || printf '%s %s%s\n' "$type" "$name" "${member:+ $member}"
    done | c++filt
}

# A file with none of the interface in it is not the library: a pass on it would mean nothing.
if ! (cd "$build" && "$nm" -P --defined-only libsheaf.a) |
  awk '$1 ~ /^sheaf_/ && $2 == "T" { found = 1 } END { exit !found }'; then
  echo "check-symbols: no sheaf_ function defined in $archive" >&2
  exit 1
fi

status=0
# Every external letter but the weak ones (V, W), the undefined (U) and debugging entries (N).
found=$(stray "$archive" '^[A-MO-TX-Z]$' "$interface|$inside")
if [ -n "$found" ]; then
  echo "check-symbols: $(wc -l <<<"$found") symbols of $archive outside sheaf_ and" \
    "namespace libsheaf:" >&2
  sed 's/^/  /' <<<"$found" >&2
  status=1
fi
if [ -f "$shared" ]; then
  found=$(stray "$shared" . "$interface" -D)
  if [ -n "$found" ]; then
    echo "check-symbols: $(wc -l <<<"$found") symbols exported by $shared beyond sheaf_:" >&2
    sed 's/^/  /' <<<"$found" >&2
    status=1
  fi
fi
((status)) || echo "check-symbols: only sheaf_ and libsheaf:: names in $build"
exit $status
