#!/usr/bin/env bash
# Follows a new user's route on a stock Debian 12 (bookworm): a root made with debootstrap from
# the Debian archive this machine's apt uses, a clone of this project in it, the README's two
# "Try it" commands and its install into /usr/local as they stand there (and a program linked
# against what it installed), then scripts/setup.sh --web, the wasm preset and the web tests
# (the module's in Node, the page's in Chromium) with Debian's own Node. Everything after the
# clone runs inside the root through chroot, as root. A test that skips counts as a
# failure here: the route is only checked if every step ran.
# The clone is of what is committed (HEAD of the checkout this script is in), as CI's is.
# The root is made under /var/tmp and removed at the end, whatever the end (an interrupt
# included); what is mounted into it (/proc, /sys, /dev) is unmounted first.
# Usage: scripts/check-fresh.sh (as root; status 77, saying why, where that cannot be)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh: skipped: debootstrap and chroot need root"
  exit 77
fi
if ! command -v debootstrap >/dev/null; then
  echo "check-fresh: debootstrap is missing (bash scripts/setup.sh --ci)" >&2
  exit 1
fi

# The Debian archive of this machine's apt sources, both styles (one-line and deb822): each
# "URI SUITE" pair of a bookworm suite, main component, packages (not sources).
debian_sources() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    function flush(   i, j, nu, ns, u, s) {
      if (types ~ /(^| )deb( |$)/ && (" " comps " ") ~ / main /) {
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
          if (s[j] ~ /^bookworm(-updates|-security)?$/) print u[i], s[j]
      }
      types = uris = suites = comps = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
      if (key == "types") types = $0
      else if (key == "uris") uris = $0
      else if (key == "suites") suites = $0
      else if (key == "components") comps = $0
      else if (key == "enabled" && tolower($0) == "no") types = ""
      next
    }
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      uri = $i; suite = $(i + 1); c = ""
      for (k = i + 2; k <= NF; k++) c = c " " $k
      if ((c " ") ~ / main / && suite ~ /^bookworm(-updates|-security)?$/) print uri, suite
    }
    END { flush() }
  ' "${files[@]}" | awk '!seen[$0]++'
}
sources=$(debian_sources)
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$sources")
if [ -z "$mirror" ]; then
  echo "check-fresh: no bookworm suite of the Debian archive in /etc/apt/sources.list*" >&2
  exit 1
fi

root=$(mktemp -d /var/tmp/sheaf-fresh.XXXXXX)
# The root's / as a machine's is: the tests that run as another user must get through it.
chmod 0755 "$root"
log=$(mktemp /var/tmp/sheaf-fresh-log.XXXXXX)
# Every mount at or below the root, the deepest first: those made here, and any that a package
# installed inside made below or on top of them (a run was seen to leave a second /proc).
unmount_all() {
  local pass target targets
  for pass in 1 2 3 4 5; do
    mapfile -t targets < <(awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' \
      /proc/self/mountinfo | sort -r)
    [ ${#targets[@]} -gt 0 ] || return 0
    for target in "${targets[@]}"; do
      umount "$target" 2>/dev/null || umount --lazy "$target" 2>/dev/null || true
    done
  done
  echo "check-fresh: still mounted below $root:" "${targets[@]}" >&2
  return 1
}
cleanup() {
  local status=$?
  # Never across a mount left behind: the machine's /dev or /proc are not ours to remove.
  if unmount_all; then
    rm -rf --one-file-system "$root"
  else
    status=1
  fi
  rm -f "$log"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

step() { printf '\ncheck-fresh: %s (%ss in)\n' "$1" "$SECONDS"; }

step "making a Debian 12 root from $mirror"
debootstrap bookworm "$root/" "$mirror" >"$log" 2>&1 || {
  tail -n 20 "$log" >&2
  echo "check-fresh: debootstrap failed" >&2
  exit 1
}

# The machine's Debian suites (the security and updates ones too, as a real machine has them),
# its name servers, and the certificate authorities its administrator added: a machine on this
# network needs them to reach the package registries at all.
awk '{ print "deb " $1 " " $2 " main" }' <<<"$sources" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
# Packages installed into the root start no service.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"

mount_in() { # TARGET, then mount's arguments
  local target=$root$1
  shift
  mount "$@" "$target"
}
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
# Chromium keeps its shared memory there: a tmpfs of the root's own, not the machine's.
mount_in /dev/shm -t tmpfs -o mode=1777,size=2g tmpfs

# A command inside the root, from the top of the clone, with a login's plain environment.
# Node is given the system's certificates, which hold the ones added above.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
    /bin/bash -euo pipefail -c "cd /root/sheaf 2>/dev/null || cd /root; $1"
}

step "apt-get install -y git, as the README says"
inside 'apt-get update -qq && apt-get install -y -qq git >/dev/null
  if command -v update-ca-certificates >/dev/null; then update-ca-certificates >/dev/null; fi'

step "cloning $top"
git clone --quiet --no-hardlinks "$top" "$root/root/sheaf"

# A README block after its marker: the indented lines, their indent removed.
readme_block() {
  awk -v marker="<!-- run: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; taken = 1; next }
    found && taken { exit }
  ' "$root/root/sheaf/README.md"
}
for marker in shell ci; do
  command=$(readme_block "$marker")
  [ -n "$command" ] || { echo "check-fresh: the README has no \"run: $marker\" block" >&2; exit 1; }
  step "the README's \"Try it\" command: $command"
  inside "$command"
done

# The README's install into /usr/local, then a program linked against the library installed
# there, which runs only if the linker's cache was brought up to date.
command=$(readme_block install)
[ -n "$command" ] || { echo "check-fresh: the README has no \"run: install\" block" >&2; exit 1; }
step "the README's install: $command, and a program linked against it"
inside "$command >/dev/null"
inside 'cc -o /tmp/list examples/list.c -I/usr/local/include -L/usr/local/lib/x86_64-linux-gnu -lsheaf &&
  /tmp/list examples/example.grp'

step "bash scripts/setup.sh --web"
inside 'bash scripts/setup.sh --web'
inside 'echo "check-fresh: node $(node --version), Debian package nodejs $(dpkg-query -W -f="\${Version}" nodejs)"'
inside 'dpkg-query -W nodejs >/dev/null && node --version | grep -q "^v18\."' || {
  echo "check-fresh: the node in the root is not Debian 12's own Node 18" >&2
  exit 1
}

# The tests that ran, and none skipped: a skip here is a part of the route that did not run.
no_skip() { # LOG
  if grep -E '\*\*\*Skipped|Not Run|No tests were found' "$1"; then
    echo "check-fresh: a test did not run (above)" >&2
    exit 1
  fi
}
step "cmake --preset default (again, so that it finds Node) and the wasm preset"
inside 'cmake --preset default >/dev/null && cmake --workflow --preset wasm' 2>&1 | tee "$log"
no_skip "$log"
step "the page's packages and its tests in Chromium"
inside '(cd web/page && npm ci --ignore-scripts --no-audit --no-fund) &&
  ctest --preset default -R "^Web\.Page\$" --output-on-failure --no-tests=error' 2>&1 |
  tee "$log"
no_skip "$log"

step "done: the route holds on a stock Debian 12"
