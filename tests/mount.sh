#!/usr/bin/env bash
# sheafmount, mounted for real: ls, stat, every member byte for byte, reads at offsets and past
# the end, a cut member, refused names left out and named, duplicates, EROFS on writes, a
# replaced archive still served as it was, and an unmount that leaves no process and no mount.
# Exits 77 (skipped) where FUSE cannot be used here. Usage: mount.sh SHEAFMOUNT
set -uo pipefail
mount_tool=$1
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skipped: no /dev/fuse or no fusermount3 here"
  exit 77
fi
work=$(mktemp -d)
pid=
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail=0
check() { # check DESCRIPTION COMMAND...: the command must succeed
  if ! "${@:2}"; then
    echo "FAILED: $1" >&2
    fail=1
  fi
}

le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
entry() { # entry NAME OFFSET: one 22-byte entry
  printf '%s' "$1"
  head -c $((13 - ${#1})) /dev/zero
  printf '\0'
  le32 "$2"
  head -c 4 /dev/zero
}
# The archive: a.txt, sub/b.bin (100,000 random bytes), ../up and /abs (refused), two dup
# (the second is shown), and cut, whose data runs past the end of the file.
head -c 100000 /dev/urandom >big
n=7
start=$((2 + 22 * (n + 1)))
{
  printf "\\x$(printf %02x $((n + 1)))\\x00"
  entry a.txt $start
  entry sub/b.bin $((start + 5))
  entry ../up $((start + 100005))
  entry /abs $((start + 100006))
  entry dup $((start + 100007))
  entry dup $((start + 100008))
  entry cut $((start + 100010))
  entry '!SENTINEL!' $((start + 100020))
  printf 'alpha'
  cat big
  printf 'UAD22'
  printf 'cutcut'
} >g.grp
mkdir mnt
"$mount_tool" -f g.grp mnt 2>mount.err &
pid=$!
for _ in $(seq 100); do
  mountpoint -q mnt && break
  sleep 0.1
done
if ! mountpoint -q mnt; then
  if grep -qiE 'fuse: device not found|permission denied|operation not permitted|failed to open /dev/fuse' mount.err; then
    echo "skipped: FUSE cannot be mounted here: $(cat mount.err)"
    exit 77
  fi
  echo "FAILED: sheafmount did not mount: $(cat mount.err)" >&2
  exit 1
fi

check "the files shown" test "$(cd mnt && find . | sort | tr '\n' ' ')" = ". ./a.txt ./cut ./dup ./sub ./sub/b.bin "
# Each refused name once (libfuse may add lines of its own).
check "../up named once" test "$(grep -c "^Membre \.\./up laisse de cote : nom refuse a l'extraction !!!$" mount.err)" -eq 1
check "/abs named once" test "$(grep -c "^Membre /abs laisse de cote : nom refuse a l'extraction !!!$" mount.err)" -eq 1
check "a.txt" test "$(cat mnt/a.txt)" = alpha
check "sub/b.bin byte for byte" cmp mnt/sub/b.bin big
check "the later dup" test "$(cat mnt/dup)" = 22
check "the cut member's present bytes" test "$(cat mnt/cut)" = cutcut
check "sizes" test "$(stat -c %s mnt/a.txt mnt/sub/b.bin mnt/cut | tr '\n' ' ')" = "5 100000 6 "
check "read permission bits" test "$(stat -c %A mnt/a.txt)" = "-r--r--r--"
ino=$(stat -c %i mnt/sub/b.bin)
check "stable inode numbers" test "$(stat -c %i mnt/sub/b.bin)" = "$ino"
check "a read at an offset" test "$(dd if=mnt/sub/b.bin bs=1 skip=99990 count=10 status=none | od -An -tx1)" = "$(dd if=big bs=1 skip=99990 count=10 status=none | od -An -tx1)"
check "a read past the end" test "$(dd if=mnt/a.txt bs=1 skip=10 count=10 status=none | wc -c)" -eq 0
for write in "touch mnt/new" "rm mnt/a.txt" "mv mnt/a.txt mnt/b" "mkdir mnt/d" "sh -c 'echo x >>mnt/a.txt'"; do
  out=$(sh -c "$write" 2>&1)
  check "EROFS: $write" grep -q 'Read-only file system' <<<"$out"
done
# Replaced under the mount, as sheaf -u does: the mount goes on serving what it opened.
cp g.grp g.new && printf 'other' | dd of=g.new bs=1 seek=$start conv=notrunc status=none
mv g.new g.grp
sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
check "a replaced archive still served whole" test "$(cat mnt/a.txt)" = alpha
check "still whole" cmp mnt/sub/b.bin big

kill -TERM "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
check "SIGTERM ends sheafmount" sh -c "! kill -0 $pid 2>/dev/null"
check "and unmounts" sh -c "! mountpoint -q mnt"
pid=

# Refusals before mounting.
mkdir empty
printf '\x05\x00abc' >cut.grp
for args in "absent.grp mnt" "cut.grp mnt" "g.grp absent"; do
  # shellcheck disable=SC2086
  "$mount_tool" $args 2>err.txt
  status=$?
  check "refused: $args" test "$status" -eq 1 -a -s err.txt
done
# A file that is not a group file: one line, with the rule it breaks.
{ printf '\x03\x00'; head -c 3000 /dev/zero | tr '\0' A; } >notgroup.bin
"$mount_tool" notgroup.bin mnt 2>err.txt
status=$?
check "not a group file refused" test "$status" -eq 1 -a "$(cat err.txt)" = "Le fichier notgroup.bin n'est pas un fichier group : aucune sentinelle dans les 3 entrees, et 3 ont leurs donnees apres la fin du fichier (3002 octets) !!!"
check "nothing mounted" sh -c "! mountpoint -q mnt"
if [ $fail -eq 0 ]; then echo "sheafmount: every check passed"; fi
exit $fail
