#!/usr/bin/env bash
# Installs a build into a scratch prefix, then builds the example program against it as
# another project would, once through find_package(sheaf) and once through pkg-config, and runs
# both on the example archive. Usage: scripts/check-consumer.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
# The library folder below the prefix (lib/x86_64-linux-gnu on Debian).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# What the tool lists, then the member's bytes.
{ "$build/sheaf" -tv examples/example.grp; "$build/sheaf" -xO examples/example.grp lisezmoi.txt; } >"$scratch/expected"
for route in cmake pkgconfig; do
  flag=OFF
  [ "$route" = pkgconfig ] && flag=ON
  PKG_CONFIG_PATH="$scratch/prefix/$libdir/pkgconfig" cmake -S tests/consumer -B "$scratch/$route" \
    -DCMAKE_PREFIX_PATH="$scratch/prefix" -DSHEAF_WITH_PKGCONFIG=$flag >/dev/null
  cmake --build "$scratch/$route" >/dev/null
  LD_LIBRARY_PATH="$scratch/prefix/$libdir" "$scratch/$route/list" examples/example.grp lisezmoi.txt \
    >"$scratch/$route.out"
  cmp "$scratch/expected" "$scratch/$route.out" ||
    { echo "check-consumer ($route): the program printed:" >&2; cat "$scratch/$route.out" >&2; exit 1; }
  echo "check-consumer: the $route build lists and reads the example as sheaf does"
done
