#!/usr/bin/env bash
# sheafmount, mounted for real: ls, stat, every member byte for byte, reads at offsets and past
# the end, a cut member, refused names left out and named, duplicates, EROFS on writes, a
# replaced archive still served as it was, and an unmount that leaves no process and no mount.
# The tree's rules: paths spelled two ways, files and folders in one another's way, folder names,
# wrapped sizes and a last member past 4 GiB.
# Then the hostile cases: other users with allow_other, archive paths that would add mount
# options, an archive cut while mounted, control bytes in names on a terminal, the signals that
# unmount, --help and --version, the refusals before mounting word for word.
# Exits 77 (skipped) where FUSE cannot be used here. Usage: mount.sh SHEAFMOUNT
set -uo pipefail
mount_tool=$1
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skipped: no /dev/fuse or no fusermount3 here"
  exit 77
fi
work=$(mktemp -d)
# Other users must reach the mount points for the permission rows.
chmod 755 "$work"
pid=
mpid=
cleanup() {
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | while read -r d; do
    fusermount3 -u "$d" 2>/dev/null
  done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$mpid" ] && kill "$mpid" 2>/dev/null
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

little_endian_32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
entry() { # entry NAME OFFSET: one 22-byte entry
  printf '%s' "$1"
  head -c $((13 - ${#1})) /dev/zero
  printf '\0'
  little_endian_32 "$2"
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
cp g.grp g.orig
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
# Each: the arguments | the one line on standard error, with sheaf's words and reasons.
while IFS='|' read -r args line; do
  # shellcheck disable=SC2086
  "$mount_tool" $args </dev/null >out.txt 2>err.txt
  status=$?
  check "refused: $args" test "$status" -eq 1 -a -s err.txt
  check "refused, the line: $args" test "$(cat out.txt err.txt)" = "$line"
done <<'ROWS'
absent.grp mnt|Erreur d'acces au fichier absent.grp : fichier introuvable !!!
cut.grp mnt|Le fichier cut.grp finit dans son repertoire : archive illisible !!!
g.grp absent|Le point de montage absent n'existe pas ou n'est pas un dossier !!!
empty mnt|Le fichier empty n'est pas un fichier ordinaire !!!
g.grp/x mnt|Erreur d'acces au fichier g.grp/x : fichier introuvable !!!
ROWS
check "nothing mounted" sh -c "! mountpoint -q mnt"

# A file that is not a group file: one line, with the rule it breaks.
{ printf '\x03\x00'; head -c 3000 /dev/zero | tr '\0' A; } >notgroup.bin
"$mount_tool" notgroup.bin mnt 2>err.txt
status=$?
check "not a group file refused" test "$status" -eq 1 -a "$(cat err.txt)" = "Le fichier notgroup.bin n'est pas un fichier group : aucune sentinelle dans les 3 entrees, et 3 ont leurs donnees apres la fin du fichier (3002 octets) !!!"

# mount_fg ARCHIVE DIR [OPTION...]: sheafmount -f in the background (SIGINT not ignored, as a
# script's background jobs have it; at most fd_limit descriptors when that is set), its pid in
# mpid, its standard error in DIR.err; fails when it has not mounted within 10 s.
mount_fg() {
  mkdir -p "$2"
  (
    exec 2>"$2.err"
    if [ -n "${fd_limit:-}" ]; then
      # Nothing inherited past standard error, so that the limit counts sheafmount's own.
      for f in /proc/$BASHPID/fd/*; do
        f=${f##*/}
        [ "$f" -gt 2 ] && eval "exec $f>&-"
      done
      ulimit -n "$fd_limit"
    fi
    exec env --default-signal=INT "$mount_tool" -f "${@:3}" "$1" "$2"
  ) &
  mpid=$!
  for _ in $(seq 100); do
    mountpoint -q "$2" && return 0
    kill -0 "$mpid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAILED: $1 not mounted on $2: $(cat "$2.err")" >&2
  fail=1
  return 1
}
# unmount DIR: fusermount3 -u, and sheafmount's status.
unmount() {
  fusermount3 -u "$1"
  wait "$mpid"
  local status=$?
  mpid=
  return $status
}
# The line of /proc/mounts for DIR: source, type and options.
mounted_as() { awk -v d="$1" '$2 == d { print $1, $3, $4 }' /proc/mounts; }
lacks() { ! grep -qE "$1" <<<"$2"; }
no_esc() { ! grep -q $'\e' "$1"; }

# The signals that unmount: each leaves nothing mounted and sheafmount ends with 0, as after
# fusermount3 -u.
for sig in TERM HUP INT; do
  mount_fg g.grp "$work/sig" || continue
  kill -"$sig" "$mpid"
  wait "$mpid"
  status=$?
  mpid=
  check "SIG$sig: status 0" test "$status" -eq 0
  check "SIG$sig: unmounted" sh -c "! mountpoint -q '$work/sig'"
done

# SIGTERM while 16 readers read a 32 MiB member: sheafmount ends with 0, unmounted, and each
# reader has the whole member with status 0 or fails; none has a short file with status 0.
# Three rounds.
head -c $((32 << 20)) /dev/urandom >busy
{
  printf '\x02\x00'
  entry busy 46
  entry '!SENTINEL!' $((46 + (32 << 20)))
  cat busy
} >busy.grp
for round in 1 2 3; do
  mount_fg busy.grp "$work/busymnt" || continue
  for r in $(seq 16); do
    (cat "$work/busymnt/busy" >"reader$r" 2>/dev/null; echo $? >"reader$r.status") &
  done
  sleep 0.0$round
  kill -TERM "$mpid"
  wait "$mpid"
  status=$?
  mpid=
  wait
  check "SIGTERM during reads, round $round: status 0" test "$status" -eq 0
  check "SIGTERM during reads, round $round: unmounted" sh -c "! mountpoint -q '$work/busymnt'"
  for r in $(seq 16); do
    if [ "$(cat "reader$r.status")" -eq 0 ]; then
      check "SIGTERM during reads, round $round, reader $r: whole" cmp -s "reader$r" busy
    fi
  done
done

# Archive paths that FUSE's option parser would split: the mount keeps its own options, no
# more, and the path as the source. Each: the archive's name | the source /proc/mounts shows.
while IFS='|' read -r name source; do
  cp g.grp "$name"
  mount_fg "$name" "$work/opt" || continue
  read -r got_source got_type got_options <<<"$(mounted_as "$work/opt")"
  check "fsname $name: the source" test "$got_source" = "$source"
  check "fsname $name: the type" test "$got_type" = fuse.sheaf
  check "fsname $name: no option added" lacks 'allow_other|allow_root' "$got_options"
  check "fsname $name: status 0" unmount "$work/opt"
done <<'ROWS'
x,allow_other|x,allow_other
y\|y\134
z\,allow_root|z\134,allow_root
ROWS

# An archive whose name starts with '-', after "--": mounted, with the mount's own options.
cp g.grp ./-x.grp
if mount_fg -x.grp "$work/opt" --; then
  read -r got_source got_type got_options <<<"$(mounted_as "$work/opt")"
  check "-- -x.grp: the source and type" test "$got_source $got_type" = "-x.grp fuse.sheaf"
  check "-- -x.grp: read-only" grep -q '^ro,' <<<"$got_options"
  check "-- -x.grp: status 0" unmount "$work/opt"
fi

# Options given do not undo the mount's own: -o rw is sheafmount's (a writable mount, see
# mount_rw.sh), never passed to FUSE, and an archive that the folder shows only in part (../up
# and /abs are left out) is refused it, with nothing mounted.
mkdir -p "$work/opt"
"$mount_tool" -o rw g.grp "$work/opt" >out.txt 2>err.txt
status=$?
check "-o rw: refused" test "$status" -eq 1 -a ! -s out.txt
check "-o rw: the line" test "$(tail -n 1 err.txt)" = "Le fichier g.grp a des erreurs ou des membres laisses de cote (sheaf --check les montre) : pas de montage en ecriture !!!"
check "-o rw: nothing mounted" sh -c "! mountpoint -q '$work/opt'"

# Reads of a 3 MiB member, and of the archive cut while it is mounted: a read of the bytes it
# lost fails with EIO, never a short file with status 0, never other bytes. Each: the
# descriptors sheafmount may hold (5: none left for a pipe, the bytes go through memory) |
# where b.txt starts (95: off a page's edge; 4096: on one, after a member pad) | the archive's size once cut (END:
# where b.txt ends) | the read | ok or EIO.
head -c $((3 << 20)) /dev/urandom >big3
while IFS='|' read -r limit b_start size read outcome; do
  [ "$limit" = - ] && limit=
  b_end=$((b_start + (3 << 20)))
  size=$((${size//END/$b_end}))
  {
    printf '\x04\x00'
    entry a.txt 90
    entry pad 95
    entry b.txt "$b_start"
    entry '!SENTINEL!' $b_end
    printf alpha
    head -c $((b_start - 95)) /dev/zero
    cat big3
  } >shrink.grp
  fd_limit=$limit mount_fg shrink.grp "$work/shrink" || continue
  truncate -s "$size" shrink.grp
  out=$(cd "$work/shrink" && sh -c "$read" 2>&1 </dev/null >"$work/read.out")
  status=$?
  row="b.txt at $b_start, cut to $size, $read${limit:+, $limit descriptors}"
  if [ "$outcome" = ok ]; then
    check "$row: succeeds" test "$status" -eq 0 -a -z "$out"
  else
    check "$row: fails" test "$status" -ne 0
    check "$row: EIO" grep -q 'Input/output error' <<<"$out"
  fi
  # What did come out is the member's own bytes.
  got=$(stat -c %s "$work/read.out")
  skip=$(sed -n 's/.*skip=\([0-9]*\).*/\1/p' <<<"$read")
  check "$row: no other bytes" cmp -s "$work/read.out" <(tail -c +$((${skip:-0} * 4096 + 1)) big3 | head -c "$got")
  [ "$size" -ge 95 ] && check "$row: a.txt still read" test "$(cat "$work/shrink/a.txt")" = alpha
  unmount "$work/shrink"
done <<'ROWS'
-|95|END|cat b.txt|ok
-|4096|END|cat b.txt|ok
5|95|END|cat b.txt|ok
-|95|END|dd if=b.txt bs=4096 skip=300 count=200 status=none|ok
-|95|50000|cat b.txt|EIO
-|95|95|cat b.txt|EIO
-|95|0|cat b.txt|EIO
-|95|END-1|cat b.txt|EIO
-|4096|END-1|cat b.txt|EIO
-|95|2<<20|cat b.txt|EIO
-|4096|2<<20|cat b.txt|EIO
5|95|2<<20|cat b.txt|EIO
-|95|50000|dd if=b.txt bs=4096 skip=20 count=1 status=none|EIO
ROWS

# The tree: names that spell one path two ways, later members of a path, files and folders in
# one another's way, folder names and wrapped sizes. Each: the member names (member k's data is
# the k-th letter of abcdefgh; NAME@J: its data starts at the J-th letter instead, so that an
# offset can run backwards) | what the mount shows (folders with a '/', files with their bytes)
# | the lines that name what is left out, in order, ';' between.
shown() { # shown DIR: every path beneath DIR as the rows spell it
  (cd "$1" && find . -mindepth 1 | sort | while read -r p; do
    if [ -d "$p" ]; then printf '%s/ ' "${p#./}"; else printf '%s=%s ' "${p#./}" "$(cat "$p")"; fi
  done)
}
while IFS='|' read -r names expected lines; do
  read -ra members <<<"$names"
  n=${#members[@]}
  start=$((2 + 22 * (n + 1)))
  {
    printf "\\x$(printf %02x $((n + 1)))\\x00"
    for k in "${!members[@]}"; do
      name=${members[$k]%@*}
      at=$k
      [ "$name" != "${members[$k]}" ] && at=${members[$k]##*@}
      entry "$name" $((start + at))
    done
    entry '!SENTINEL!' $((start + n))
    printf abcdefgh | head -c "$n"
  } >tree.grp
  mount_fg tree.grp "$work/tree" || continue
  check "the tree of $names: shown" test "$(shown "$work/tree")" = "$expected"
  check "the tree of $names: left out" test "$(grep 'laisse de cote' "$work/tree.err" | paste -sd ';')" = "$lines"
  check "the tree of $names: status 0" unmount "$work/tree"
done <<'ROWS'
a//b a/./c ./d|a/ a/b=a a/c=b d=c |
x/y x/y|x/ x/y=b |
x//y x/y|x/ x/y=b |
x/y x//y|x/ x/y=b |
f f/g|f=a |Membre f/g laisse de cote : un fichier se trouve sur son chemin !!!
d/e d|d/ d/e=a |Membre d laisse de cote : un dossier porte son nom !!!
d/e d/e/f|d/ d/e=a |Membre d/e/f laisse de cote : un fichier se trouve sur son chemin !!!
d/ d/. e|e=c |Membre d/ laisse de cote : nom de dossier !!!;Membre d/. laisse de cote : nom de dossier !!!
w@1 v@0|v=ab |Membre w laisse de cote : taille repliee !!!
w@0 w@2 x@1|w=ab x=bc |Membre w laisse de cote : taille repliee !!!
w@2 w@1|w=b |Membre w laisse de cote : taille repliee !!!
ROWS

# A last member whose data lies past 4 GiB, in a file with no sentinel: its size runs to the
# end of the file, which sheaf -x writes, and is no wrapped size.
{ printf '\x01\x00'; entry last $((0xFFFFFF00)); } >past4g.grp
if truncate -s $((0x100000100)) past4g.grp 2>/dev/null && mount_fg past4g.grp "$work/past4g"; then
  check "past 4 GiB: shown" test "$(stat -c %s "$work/past4g/last")" = 512
  check "past 4 GiB: its bytes" cmp -s "$work/past4g/last" <(head -c 512 /dev/zero)
  check "past 4 GiB: nothing left out" sh -c "! grep -q 'laisse de cote' '$work/past4g.err'"
  check "past 4 GiB: status 0" unmount "$work/past4g"
else
  echo "not checked here: a sparse file of 4 GiB cannot be made in $work"
fi
rm -f past4g.grp

# Names with control bytes, on a terminal: '?' in their place, as the tools show them. Each:
# the arguments (ARCH: an archive whose member names hold ESC) | the line expected.
printf '\x03\x00' >esc.grp
entry $'\e[2J/' 68 >>esc.grp
entry $'../\e]0;x\a' 68 >>esc.grp
entry '!SENTINEL!' 68 >>esc.grp
mkdir esc
while IFS='|' read -r args line; do
  args=${args//ARCH/esc.grp}
  SHELL=$BASH script -qec "$mount_tool $args" /dev/null </dev/null >tty.out 2>&1
  fusermount3 -u esc 2>/dev/null
  check "a terminal, $args: $line" grep -qF "$line" tty.out
  check "a terminal, $args: no ESC byte" no_esc tty.out
done <<'ROWS'
ARCH esc|Membre ?[2J/ laisse de cote : nom de dossier !!!
ARCH esc|Membre ../?]0;x? laisse de cote : nom refuse a l'extraction !!!
$'\e[2Jabsent' esc|Erreur d'acces au fichier ?[2Jabsent : fichier introuvable !!!
ARCH esc extra$'\e[2J'|Argument de trop : extra?[2J !!!
ROWS

# Help and version: on standard output, status 0, nothing on standard error. Each: the
# arguments | what standard output starts with.
while IFS='|' read -r args first; do
  # shellcheck disable=SC2086
  "$mount_tool" $args </dev/null >out.txt 2>err.txt
  status=$?
  check "$args: status 0" test "$status" -eq 0
  check "$args: standard error empty" test ! -s err.txt
  check "$args: $first" test "$(head -n 1 out.txt)" = "$first"
done <<'ROWS'
--help|sheafmount montre les membres d'un fichier group comme les fichiers d'un dossier,
-h|sheafmount montre les membres d'un fichier group comme les fichiers d'un dossier,
--version|sheafmount 0.94
g.grp mnt --version|sheafmount 0.94
ROWS
"$mount_tool" --help >out.txt
check "--help: the syntax" grep -q '^Syntaxe : sheafmount \[-f\]' out.txt
check "--help: nothing mounted" sh -c "! mountpoint -q mnt"
# What is missing is named above the usage, status 1.
while IFS='|' read -r args first; do
  # shellcheck disable=SC2086 # the arguments are words
  "$mount_tool" $args >out.txt 2>err.txt && status=0 || status=$?
  check "'$args': status 1" test "$status" -eq 1
  check "'$args': $first" test "$(head -n 1 err.txt)" = "$first"
  check "'$args': then the usage" grep -q '^Syntaxe : sheafmount \[-f\]' err.txt
done <<'ROWS'
|Syntaxe incomplete : archive manquante !!!
g.grp|Syntaxe incomplete : point de montage manquant !!!
ROWS

# Other users, with allow_other (which root may give): the kernel checks the archive's modes
# and owners. Each: the archive's mode | its group | the reader, as uid:gid | what cat gives.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  while IFS='|' read -r mode group reader expected; do
    cp g.orig perm.grp
    chown "0:$group" perm.grp
    chmod "$mode" perm.grp
    mount_fg perm.grp "$work/perm" -o allow_other || continue
    got=$(setpriv --reuid "${reader%:*}" --regid "${reader#*:}" --clear-groups cat "$work/perm/a.txt" 2>&1)
    check "mode $mode group $group, read by $reader: $expected" grep -q "$expected" <<<"$got"
    got=$(setpriv --reuid "${reader%:*}" --regid "${reader#*:}" --clear-groups ls "$work/perm" 2>&1)
    [ "$expected" = alpha ] && check "mode $mode, listed by $reader" test "$got" = "$(printf 'a.txt\ncut\ndup\nsub')"
    [ "$expected" = alpha ] || check "mode $mode, not listed by $reader" grep -q 'Permission denied' <<<"$got"
    unmount "$work/perm"
  done <<'ROWS'
0600|0|65534:65534|Permission denied
0640|0|65534:65534|Permission denied
0640|65534|65534:65534|alpha
0644|0|65534:65534|alpha
0600|0|0:0|alpha
ROWS
  # An archive that only its owner may read: refused to another user before mounting.
  cp g.grp secret.grp && chmod 600 secret.grp
  got=$(setpriv --reuid 65534 --regid 65534 --clear-groups "$mount_tool" "$work/secret.grp" "$work/mnt" 2>&1)
  check "an unreadable archive, as uid 65534" test "$got" = "Erreur d'acces au fichier $work/secret.grp : acces refuse !!!"
else
  echo "not checked here: the rows of other users need root (allow_other and setpriv)"
fi

if [ $fail -eq 0 ]; then echo "sheafmount: every check passed"; fi
exit $fail
