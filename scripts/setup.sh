#!/usr/bin/env bash
# Installs, on a Debian 12 machine and as root, the packages that the project needs:
#   scripts/setup.sh               building both tools and running the default test suite
#   scripts/setup.sh --ci          also what only CI needs: the sanitizers and the fuzzers,
#                                  the formatting check, the Windows build and Wine, packaging
#   scripts/setup.sh --bench       also what the benchmarks compare with: bsdtar and zip
#   scripts/setup.sh --package     also what building the Debian packages needs
#   scripts/setup.sh --python      also the Python module's build and its tests (pybind11, the
#                                  interpreter's headers, pytest)
#   scripts/setup.sh --mount       also sheafmount's build and its tests (libfuse 3, fuse3)
#   scripts/setup.sh --print [--ci] [--bench]  prints every package of that form, one a line,
#                                  installed or not, and installs nothing
# Does nothing (and needs no network) when every package is already there; run as another
# user, it names the missing ones.
set -euo pipefail

ci=0
bench=0
package=0
python=0
mount=0
print=0
for argument in "$@"; do
  case $argument in
    --ci) ci=1 ;;
    --bench) bench=1 ;;
    --package) package=1 ;;
    --python) python=1 ;;
    --mount) mount=1 ;;
    --print) print=1 ;;
    *)
      echo "usage: scripts/setup.sh [--print] [--ci] [--bench] [--package] [--python] [--mount]" >&2
      exit 2
      ;;
  esac
done

paquets=(
  g++ make cmake            # the build
  libgtest-dev googletest   # the tests
  man-db                    # the man-page test
  strace                    # the tests that kill a run at each of its system calls
)
if ((ci)); then
  paquets+=(
    clang libclang-rt-14-dev          # the fuzz targets (libFuzzer and the sanitizers' runtime)
    clang-format                      # the formatting check
    pkg-config                        # the check of a program built against the installed library
    g++-mingw-w64-x86-64 wine64 wine  # the Windows programs and their tests under Wine
  )
fi

if ((ci || package)); then
  paquets+=(dpkg-dev file)  # the Debian packages (file: to work out their dependencies)
fi

if ((ci || python)); then
  paquets+=(python3-dev pybind11-dev python3-pytest)  # the Python module and its tests
fi

if ((ci || mount)); then
  paquets+=(libfuse3-dev fuse3)  # sheafmount and its tests
fi

if ((bench)); then
  paquets+=(
    libarchive-tools  # bsdtar
    zip
    fuse-zip          # sheafmount's peer
  )
fi

if ((print)); then
  printf '%s\n' "${paquets[@]}"
  exit 0
fi

manque=()
for p in "${paquets[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || manque+=("$p")
done
if [ ${#manque[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${manque[*]} (run this script as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${manque[@]}"
