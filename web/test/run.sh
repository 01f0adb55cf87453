#!/usr/bin/env bash
# Runs the JavaScript module's tests with node --test: the built module in WEB (the wasm
# preset's web folder) against the built programs in TOOLS (the default preset's folder).
# Status 77, the reason said, where node, the module or the programs are missing.
set -euo pipefail
web=$1 tools=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null; then
  echo "skipped: no node on this machine (scripts/setup.sh --web)"
  exit 77
fi
if [ ! -f "$web/sheaf-core.mjs" ]; then
  echo "skipped: the module is not built in $web (cmake --workflow --preset wasm)"
  exit 77
fi
if [ ! -x "$tools/sheaf" ]; then
  echo "skipped: sheaf is not built in $tools (cmake --build --preset default)"
  exit 77
fi
# The tests import the module by its path: a folder given from here is made absolute.
web=$(cd "$web" && pwd) tools=$(cd "$tools" && pwd)
export SHEAF_WEB=$web SHEAF_TOOLS=$tools
exec node --test "$here"/module/*.test.mjs
