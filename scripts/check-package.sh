#!/usr/bin/env bash
# Installs a build into a scratch prefix and packages it, then checks that both hold exactly
# both tools, their man pages, their bash completion and the licence.
# Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . -type f | sort)
expected=$'./bin/sheaf\n./bin/unsheaf\n./share/bash-completion/completions/sheaf\n./share/bash-completion/completions/unsheaf\n./share/doc/unsheaf/LICENSE\n./share/man/man1/sheaf.1\n./share/man/man1/unsheaf.1'
if [ "$installed" != "$expected" ]; then
  printf 'check-package: cmake --install gave:\n%s\n' "$installed" >&2
  exit 1
fi

(cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null 2>&1)
deb=$(ls "$scratch"/deb/*.deb)
echo "check-package: $(basename "$deb")"
for field in Package Version Architecture Maintainer Depends Description; do
  value=$(dpkg-deb --field "$deb" "$field")
  [ -n "$value" ] || { echo "check-package: no $field in the package" >&2; exit 1; }
  echo "$field: $value"
done
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./usr/bin/unsheaf ./usr/bin/sheaf ./usr/share/man/man1/unsheaf.1 \
  ./usr/share/man/man1/sheaf.1 ./usr/share/doc/unsheaf/LICENSE \
  ./usr/share/bash-completion/completions/sheaf ./usr/share/bash-completion/completions/unsheaf; do
  grep -q " $f\$" <<<"$contents" || { echo "check-package: $f missing from the package" >&2; exit 1; }
done
