#!/usr/bin/env bash
# The Python module's tests under AddressSanitizer: the module built with -fsanitize=address
# (preset python-asan) and loaded into Debian's own interpreter, which is not built with it,
# so the sanitizer's runtime is preloaded to come first, and the C++ runtime with it (the
# sanitizer looks for the C++ runtime's throw when it starts, and aborts at the first throw if
# it was not loaded yet). Leak detection is off: the interpreter keeps what it allocates until
# exit, which is not the module's to answer for.
# Usage: scripts/python-asan.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset python-asan >/dev/null
cmake --build --preset python-asan
runtime=$(gcc -print-file-name=libasan.so)
cxx=$(gcc -print-file-name=libstdc++.so)
[ -f "$runtime" ] && [ -f "$cxx" ] || { echo "python-asan: no libasan.so beside gcc" >&2; exit 1; }
LD_PRELOAD="$runtime $cxx" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  PYTHONPATH="$PWD/build/python-asan/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" tests/python
