#!/usr/bin/env bash
# Installs what building, testing and packaging unsheaf need on a Debian 12 machine, as root.
# Does nothing (and needs no network) when every package is already there.
set -euo pipefail

paquets=(
  g++ make cmake            # the build
  libgtest-dev googletest   # the tests
  clang-format              # the formatting check
  man-db dpkg-dev file      # the man page check, the Debian package (file: its dependencies)
  clang libclang-rt-14-dev  # the fuzz targets (libFuzzer and the sanitizers' runtime)
  g++-mingw-w64-x86-64 wine64 wine  # the Windows program and its tests under Wine
)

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
