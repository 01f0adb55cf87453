#!/usr/bin/env bash
# Runs the README's package lines (between <!-- package --> and <!-- /package -->) as a user
# would, as root from the top of the clone, then checks that the package installed both tools
# and removes it again. Usage: scripts/check-readme-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
lines=$(sed -n '/^<!-- package -->$/,/^<!-- \/package -->$/p' README.md | sed -n 's/^    //p')
[ -n "$lines" ] || { echo "check-readme-package: no package lines in the README" >&2; exit 1; }
printf 'check-readme-package: running\n%s\n' "$lines"
bash -euo pipefail -c "$lines"
trap 'apt-get remove -y -qq sheaf >/dev/null 2>&1 || true' EXIT
dpkg-query -W -f='${Status}' sheaf | grep -q 'install ok installed' ||
  { echo "check-readme-package: sheaf is not installed" >&2; exit 1; }
version=$(/usr/bin/sheaf --version)
[ "$version" = "sheaf $(sed -n 's/^project(sheaf VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
  { echo "check-readme-package: /usr/bin/sheaf --version said '$version'" >&2; exit 1; }
/usr/bin/unsheaf examples/example.grp /L >/dev/null
# The banner sends users to the README, which the package puts where Debian keeps a package's
# documents.
[ -f /usr/share/doc/sheaf/README.md ] ||
  { echo "check-readme-package: no /usr/share/doc/sheaf/README.md" >&2; exit 1; }
echo "check-readme-package: $version installed from the README's lines, and removed"
