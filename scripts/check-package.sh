#!/usr/bin/env bash
# Installs a build into a scratch prefix and packages it, then checks that the install and the
# three Debian packages hold exactly what each is for: sheaf (both tools, their man pages and
# completion, the licence), libsheaf0 (the shared library) and libsheaf-dev (the header, the
# static library and the link, the pkg-config and CMake files, the section 3 page), and where
# the Python module is built, python3-sheaf (the module, its type hints), and where sheafmount
# is, a package of its own that depends on fuse3.
# Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . \( -type f -o -type l \) | sort)
expected=$(printf '%s\n' ./bin/sheaf ./bin/unsheaf ./include/sheaf.h \
  ./lib/cmake/sheaf/sheafConfig.cmake ./lib/cmake/sheaf/sheafConfigVersion.cmake \
  ./lib/cmake/sheaf/sheafTargets-release.cmake ./lib/cmake/sheaf/sheafTargets.cmake \
  ./lib/libsheaf.a ./lib/libsheaf.so ./lib/libsheaf.so.0 ./lib/libsheaf.so.0.92.0 \
  ./lib/pkgconfig/sheaf.pc ./share/bash-completion/completions/sheaf \
  ./share/bash-completion/completions/unsheaf ./share/doc/sheaf/LICENSE \
  ./share/man/man1/sheaf.1 ./share/man/man1/unsheaf.1 ./share/man/man3/libsheaf.3)
if [ -x "$build/sheafmount" ]; then
  expected+=$'\n./bin/sheafmount\n./share/man/man1/sheafmount.1'
fi
module=$(cd "$build/python" 2>/dev/null && ls sheaf.*.so 2>/dev/null || true)
if [ -n "$module" ]; then
  site=$(cd "$scratch/prefix" && dirname "$(find . -name "$module")")
  expected+=$'\n'"$site/$module"$'\n'"$site/sheaf.pyi"$'\n'"$site/py.typed"
fi
expected=$(sort <<<"$expected")
if [ "$installed" != "$expected" ]; then
  printf 'check-package: cmake --install gave:\n%s\n' "$installed" >&2
  exit 1
fi
soname=$(objdump -p "$scratch/prefix/lib/libsheaf.so.0.92.0" | awk '/SONAME/ {print $2}')
[ "$soname" = libsheaf.so.0 ] || { echo "check-package: SONAME is '$soname'" >&2; exit 1; }
# Only the interface's names are exported.
exported=$(nm -D --defined-only "$scratch/prefix/lib/libsheaf.so" | awk '$2 == "T" {print $3}' | grep -v '^sheaf_' || true)
[ -z "$exported" ] || { printf 'check-package: exported beyond sheaf_:\n%s\n' "$exported" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null 2>&1)
declare -A holds=(
  [sheaf]="./usr/bin/unsheaf ./usr/bin/sheaf ./usr/share/man/man1/unsheaf.1 ./usr/share/man/man1/sheaf.1 ./usr/share/doc/sheaf/LICENSE ./usr/share/bash-completion/completions/sheaf ./usr/share/bash-completion/completions/unsheaf"
  [libsheaf0]="./usr/lib/libsheaf.so.0 ./usr/lib/libsheaf.so.0.92.0"
  [libsheaf-dev]="./usr/include/sheaf.h ./usr/lib/libsheaf.a ./usr/lib/libsheaf.so ./usr/lib/pkgconfig/sheaf.pc ./usr/lib/cmake/sheaf/sheafConfig.cmake ./usr/share/man/man3/libsheaf.3"
)
packages="sheaf libsheaf0 libsheaf-dev"
if [ -x "$build/sheafmount" ]; then
  packages+=" sheafmount"
  holds[sheafmount]="./usr/bin/sheafmount ./usr/share/man/man1/sheafmount.1"
fi
if [ -n "$module" ]; then
  packages+=" python3-sheaf"
  holds[python3-sheaf]="./usr/lib/python3/dist-packages/$module ./usr/lib/python3/dist-packages/sheaf.pyi ./usr/lib/python3/dist-packages/py.typed"
fi
declare -A synopses # each package says in its first line what it is, not what they all are
for package in $packages; do
  deb=$(ls "$scratch"/deb/"${package}"_*.deb)
  echo "check-package: $(basename "$deb")"
  synopsis=$(dpkg-deb --field "$deb" Description | head -n 1)
  [ -z "${synopses[$synopsis]:-}" ] ||
    { echo "check-package: $package and ${synopses[$synopsis]} share the summary: $synopsis" >&2; exit 1; }
  synopses[$synopsis]=$package
  for field in Package Version Architecture Maintainer Description; do
    value=$(dpkg-deb --field "$deb" "$field")
    [ -n "$value" ] || { echo "check-package: no $field in $package" >&2; exit 1; }
    echo "  $field: $value" | head -n 1
  done
  echo "  Depends: $(dpkg-deb --field "$deb" Depends)"
  contents=$(dpkg-deb -c "$deb")
  for f in ${holds[$package]}; do
    grep -q " $f\( ->.*\)\?\$" <<<"$contents" ||
      { echo "check-package: $f missing from $package" >&2; echo "$contents" >&2; exit 1; }
  done
done
dpkg-deb --field "$scratch"/deb/libsheaf-dev_*.deb Depends | grep -q libsheaf0 ||
  { echo "check-package: libsheaf-dev does not depend on libsheaf0" >&2; exit 1; }
if [ -x "$build/sheafmount" ]; then
  dpkg-deb --field "$scratch"/deb/sheafmount_*.deb Depends | grep -q fuse3 ||
    { echo "check-package: sheafmount does not depend on fuse3" >&2; exit 1; }
fi
