#!/usr/bin/env bash
# Installs, on a Debian 12 machine and as root, the packages that the project needs:
#   scripts/setup.sh               building both tools and running the default test suite
#   scripts/setup.sh --ci          also what only CI needs: the sanitizers and the fuzzers,
#                                  the formatting check, the Windows build and Wine, packaging,
#                                  the Python module and sheafmount
#   scripts/setup.sh --bench       also what the benchmarks compare with: bsdtar, zip, fuse-zip;
#                                  and stress-ng, the load of scripts/repeat-test.sh
#   scripts/setup.sh --package     also what building and checking the Debian packages needs
#   scripts/setup.sh --python      also the Python module's build and its tests (pybind11, the
#                                  interpreter's headers, pytest)
#   scripts/setup.sh --mount       also sheafmount's build and its tests (libfuse 3, fuse3)
#   scripts/setup.sh --web         also the WebAssembly build and the JavaScript module's tests
#                                  (emscripten, Node and npm, a headless Chromium)
#   scripts/setup.sh --print       prints every form and the packages each one adds
#   scripts/setup.sh --print FORM...  prints every package of those forms, one a line,
#                                  installed or not, and installs nothing
# Forms combine (--python --mount). Does nothing (and needs no network) when every package is
# already there; run as another user, it names the missing ones.
set -euo pipefail

# Each form's own packages, a comment saying what for; the forms' order is the one --print uses.
forms=(default --ci --bench --package --python --mount --web)
declare -A adds
adds[default]='
  g++ make cmake            # the build
  libgtest-dev googletest   # the tests
  man-db                    # the man-page test
  strace                    # the tests that kill a run at each of its system calls'
adds[--ci]='
  clang libclang-rt-14-dev          # the fuzz targets (libFuzzer and the sanitizer runtime)
  clang-format                      # the formatting check
  pkg-config                        # the check of a program built against the installed library
  g++-mingw-w64-x86-64 wine64 wine  # the Windows programs and their tests under Wine
  python3-pandas                    # the Python file system test that reads a member with pandas
  desktop-file-utils shared-mime-info xdg-utils libfile-mimeinfo-perl  # the tests of the desktop files
  debootstrap                       # the check of the whole route on a stock Debian 12 root'
adds[--package]='
  dpkg-dev file  # the Debian packages (file: to work out their dependencies)
  lintian        # their check'
adds[--python]='
  python3-dev pybind11-dev python3-pytest  # the Python module and its tests
  python3-venv                             # pip install . into a venv, and its test
  python3-fsspec                           # the fsspec file system of the module'
adds[--mount]='
  libfuse3-dev fuse3  # sheafmount and its tests
  pkg-config          # how the build finds libfuse 3'
adds[--web]='
  emscripten       # the library compiled to WebAssembly (cmake --preset wasm)
  nodejs npm       # the JavaScript module, its tests and its package (not when node and npm
                   # are there already, from elsewhere)
  chromium         # the headless browser the page is tested in'
adds[--bench]='
  libarchive-tools  # bsdtar
  zip
  fuse-zip          # what sheafmount is compared with
  stress-ng         # the load beside which scripts/repeat-test.sh runs a test'
# CI builds and checks everything, so it takes these forms too.
ci_also=(--package --python --mount --web)

# The packages of a form, one a line, comments left out.
packages_of() {
  sed 's/#.*//' <<<"${adds[$1]}" | tr -s ' \n' '\n' | sed '/^$/d'
}

chosen=(default)
print=0
for argument in "$@"; do
  case $argument in
    --ci) chosen+=(--ci "${ci_also[@]}") ;;
    --bench | --package | --python | --mount | --web) chosen+=("$argument") ;;
    --print) print=1 ;;
    *)
      echo "usage: scripts/setup.sh [--print] [--ci] [--bench] [--package] [--python] [--mount] [--web]" >&2
      exit 2
      ;;
  esac
done

if ((print)) && [ $# -eq 1 ]; then
  for form in "${forms[@]}"; do
    if [ "$form" = default ]; then
      echo "scripts/setup.sh:"
    elif [ "$form" = --ci ]; then
      echo "scripts/setup.sh --ci (and all of ${ci_also[*]}):"
    else
      echo "scripts/setup.sh $form:"
    fi
    sed '/^$/d' <<<"${adds[$form]}"
  done
  exit 0
fi

packages=()
for form in "${forms[@]}"; do
  for c in "${chosen[@]}"; do
    if [ "$c" = "$form" ]; then
      for p in $(packages_of "$form"); do
        [[ " ${packages[*]} " == *" $p "* ]] || packages+=("$p")
      done
      break
    fi
  done
done

if ((print)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# A package that a command of another origin stands for is not needed (a Node of its own, say).
declare -A stands_for=([nodejs]=node [npm]=npm)
missing=()
for p in "${packages[@]}"; do
  if [ -n "${stands_for[$p]:-}" ] && command -v "${stands_for[$p]}" >/dev/null; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

# A build folder configured before these packages came does not know of them (no Python module,
# no page test) until it is configured again.
top=$(cd "$(dirname "$0")/.." && pwd)
for cache in "$top"/build/*/CMakeCache.txt; do
  [ -f "$cache" ] || continue
  preset=$(basename "$(dirname "$cache")")
  echo "setup: build/$preset was configured before these packages came: run cmake --preset $preset again to build and test with them"
done
