#!/usr/bin/env bash
# Installs a build into a scratch prefix and packages it, then checks that the install and the
# Debian packages hold exactly what each is for: sheaf (both tools, their man pages and
# completion, the licence and the README), libsheaf0 (the shared library) and libsheaf-dev (the
# header, the static library and the link, the pkg-config and CMake files, the section 3 page),
# and where the Python module is built, python3-sheaf (the package folder sheaf/: the module,
# its type hints), and where sheafmount is, a package of its own that depends on fuse3. Each
# package passes lintian with no error and no warning.
# Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: scripts/check-package.sh BUILD_DIR (a configured and built folder: build/default)" >&2
  exit 2
fi
build=$1
# The library folder below the prefix (lib/x86_64-linux-gnu on Debian).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . \( -type f -o -type l \) | sort)
expected=$(printf '%s\n' ./bin/sheaf ./bin/unsheaf ./include/sheaf.h \
  ./share/bash-completion/completions/sheaf ./share/bash-completion/completions/unsheaf \
  ./share/doc/sheaf/LICENSE ./share/doc/sheaf/README.md ./share/doc/sheaf/examples/example.grp \
  ./libexec/sheaf/sheaf-open-folder \
  ./share/applications/sheaf-open-folder.desktop ./share/applications/sheaf-open-folder-writable.desktop \
  ./share/mime/packages/sheaf.xml ./share/man/man1/sheaf.1.gz ./share/man/man1/unsheaf.1.gz ./share/man/man3/libsheaf.3.gz)
expected+=$'\n'$(printf "./$libdir/%s\n" cmake/sheaf/sheafConfig.cmake \
  cmake/sheaf/sheafConfigVersion.cmake cmake/sheaf/sheafTargets-release.cmake \
  cmake/sheaf/sheafTargets.cmake libsheaf.a libsheaf.so libsheaf.so.0 libsheaf.so.0.94.0 \
  pkgconfig/sheaf.pc)
if [ -x "$build/sheafmount" ]; then
  expected+=$'\n./bin/sheafmount\n./share/man/man1/sheafmount.1.gz'
fi
module=$(cd "$build/python/sheaf" 2>/dev/null && ls sheaf.*.so 2>/dev/null || true)
if [ -n "$module" ]; then
  site=$(cd "$scratch/prefix" && dirname "$(find . -name "$module")")
  [ "$(basename "$site")" = sheaf ] || { echo "check-package: $module is not in sheaf/" >&2; exit 1; }
  expected+=$'\n'$(printf "$site/%s\n" "$module" __init__.py _archive.py _changes.py _shutil.py \
    __main__.py filesystem.py __init__.pyi py.typed)
  expected+=$'\n'$(printf "$(dirname "$site")/sheaf-0.94.dist-info/%s\n" METADATA entry_points.txt)
fi
expected=$(sort <<<"$expected")
if [ "$installed" != "$expected" ]; then
  printf 'check-package: cmake --install gave:\n%s\n' "$installed" >&2
  exit 1
fi
soname=$(objdump -p "$scratch/prefix/$libdir/libsheaf.so.0.94.0" | awk '/SONAME/ {print $2}')
[ "$soname" = libsheaf.so.0 ] || { echo "check-package: SONAME is '$soname'" >&2; exit 1; }
# Only the interface's names are exported.
exported=$(nm -D --defined-only "$scratch/prefix/$libdir/libsheaf.so" | awk '$2 == "T" {print $3}' | grep -v '^sheaf_' || true)
[ -z "$exported" ] || { printf 'check-package: exported beyond sheaf_:\n%s\n' "$exported" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null 2>&1)
# Every package holds its own copyright file and changelog, and no script of its own.
declare -A holds=(
  [sheaf]="./usr/bin/unsheaf ./usr/bin/sheaf ./usr/share/man/man1/unsheaf.1.gz ./usr/share/man/man1/sheaf.1.gz ./usr/share/doc/sheaf/LICENSE ./usr/share/doc/sheaf/README.md ./usr/share/doc/sheaf/examples/example.grp ./usr/share/bash-completion/completions/sheaf ./usr/share/bash-completion/completions/unsheaf"
  [libsheaf0]="./usr/$libdir/libsheaf.so.0 ./usr/$libdir/libsheaf.so.0.94.0"
  [libsheaf-dev]="./usr/include/sheaf.h ./usr/$libdir/libsheaf.a ./usr/$libdir/libsheaf.so ./usr/$libdir/pkgconfig/sheaf.pc ./usr/$libdir/cmake/sheaf/sheafConfig.cmake ./usr/share/man/man3/libsheaf.3.gz"
)
packages="sheaf libsheaf0 libsheaf-dev"
if [ -x "$build/sheafmount" ]; then
  packages+=" sheafmount"
  holds[sheafmount]="./usr/bin/sheafmount ./usr/share/man/man1/sheafmount.1.gz"
fi
if [ -n "$module" ]; then
  packages+=" python3-sheaf"
  python=./usr/lib/python3/dist-packages/sheaf
  holds[python3-sheaf]="$python/$module $python/__init__.py $python/_archive.py $python/__init__.pyi $python/py.typed"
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
  for f in ${holds[$package]} ./usr/share/doc/$package/copyright ./usr/share/doc/$package/changelog.gz; do
    grep -q " $f\( ->.*\)\?\$" <<<"$contents" ||
      { echo "check-package: $f missing from $package" >&2; echo "$contents" >&2; exit 1; }
  done
  ! grep -q ' ./usr/lib/python3/dist-packages/[^/]\+$' <<<"$contents" ||
    { echo "check-package: $package puts files loose in dist-packages" >&2; exit 1; }
  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'inst$|rm$' || true)
  # Control files at 0644 whatever the modes of the tree they were built from.
  modes=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tv | awk '$1 !~ /^d/ && $1 != "-rw-r--r--"')
  [ -z "$modes" ] || { echo "check-package: $package has control files of other modes: $modes" >&2; exit 1; }
  [ -z "$scripts" ] || { echo "check-package: $package has scripts: $scripts" >&2; exit 1; }
  # The version that the changelog gives is the package's.
  changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" | gzip -d | head -n 1)
  [[ $changelog == "sheaf ($(dpkg-deb --field "$deb" Version)) "* ]] ||
    { echo "check-package: the changelog of $package begins: $changelog" >&2; exit 1; }
  # Every error and warning is one that a maintainer would mend; the information tags
  # (hardening flags, a symbols file) are left to whoever packages it for Debian itself.
  if ! findings=$(lintian --fail-on error,warning "$deb" 2>&1); then
    echo "check-package: lintian on $package:" >&2
    grep -v 'running with root privileges' <<<"$findings" >&2
    exit 1
  fi
  echo "  lintian: no error, no warning"
done
dpkg-deb --field "$scratch"/deb/libsheaf-dev_*.deb Depends | grep -q libsheaf0 ||
  { echo "check-package: libsheaf-dev does not depend on libsheaf0" >&2; exit 1; }
[ "$(dpkg-deb --field "$scratch"/deb/libsheaf-dev_*.deb Suggests)" = pkg-config ] ||
  { echo "check-package: libsheaf-dev does not suggest pkg-config" >&2; exit 1; }
[ "$(dpkg-deb --field "$scratch"/deb/sheaf_*.deb Recommends)" = bash-completion ] ||
  { echo "check-package: sheaf does not recommend bash-completion" >&2; exit 1; }
dpkg-deb --field "$scratch"/deb/libsheaf0_*.deb Depends | grep -q libc6 ||
  { echo "check-package: libsheaf0 does not depend on the C library" >&2; exit 1; }
if [ -x "$build/sheafmount" ]; then
  dpkg-deb --field "$scratch"/deb/sheafmount_*.deb Depends | grep -q fuse3 ||
    { echo "check-package: sheafmount does not depend on fuse3" >&2; exit 1; }
fi
