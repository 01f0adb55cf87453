#!/usr/bin/env bash
# sheafmount -o rw, mounted for real: each change an editor or a shell makes (cp, echo >>,
# truncate, sed -i, mv over a name, rm), committed at unmount, gives the archive that sheaf -c
# makes of the same files in plain folder, byte for byte; the packer's refusals at the moment
# of the call; --commit, twice; a commit refused by a lock and done again; the archive changed
# behind the mount; a kill at each system call of the commit; -o recover; the refusals before
# mounting.
# Exits 77 (skipped) where FUSE cannot be used here. Usage: mount_rw.sh SHEAFMOUNT SHEAF
# [SECTION...] (every section when none is named; the list is at the end).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mount_tool=$1
packer=$2
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skipped: no /dev/fuse or no fusermount3 here"
  exit 77
fi
work=$(mktemp -d)
mpid=
cleanup() {
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | while read -r d; do
    fusermount3 -u "$d" 2>/dev/null
  done
  [ -n "$mpid" ] && kill "$mpid" 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
fail=0
check() { # check DESCRIPTION COMMAND...: the command must succeed
  if ! "${@:2}"; then
    echo "FAILED: $1" >&2
    fail=1
  fi
}

# mount_rw ARCHIVE [OPTION...]: sheafmount -f -o rw on mnt in the background, its pid in mpid,
# its standard error in mnt.err; fails when it has not mounted within 10 s.
mount_rw() {
  mkdir -p mnt
  # At most 256 descriptors, whatever the machine allows: fewer than the files some rows stage.
  (ulimit -n 256 && exec env --default-signal=INT "$mount_tool" -f -o "rw${opts:+,$opts}" "${@:2}" "$1" mnt) 2>mnt.err &
  mpid=$!
  for _ in $(seq 100); do
    mountpoint -q mnt && return 0
    kill -0 "$mpid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -qiE 'fuse: device not found|failed to open /dev/fuse' mnt.err; then
    echo "skipped: FUSE cannot be mounted here: $(cat mnt.err)"
    exit 77
  fi
  echo "FAILED: $1 not mounted: $(cat mnt.err)" >&2
  fail=1
  mpid=
  return 1
}
# unmount: fusermount3 -u, then sheafmount's status, once its commit is done.
unmount() {
  fusermount3 -u mnt
  wait "$mpid"
  local status=$?
  mpid=
  return $status
}
# The archive of a.txt (alpha) and b.txt (beta), and the same two files in src.
fresh() {
  rm -rf src ref g.grp .g.grp.sheafmount
  mkdir src
  printf alpha >src/a.txt
  printf beta >src/b.txt
  (cd src && "$packer" -c ../g.grp a.txt b.txt >/dev/null)
  cp -r src ref
  cp g.grp old.grp
}
head -c 100000 /dev/urandom >big.bin

# Each: commands run in the mount, and the same in a plain folder holding the same files | the
# members expected, in order, as sheaf -c packs them from that folder. A file open while removed
# or renamed over is read whole, as there.
section_edits() {
while IFS='|' read -r commands members; do
  fresh
  mount_rw g.grp || continue
  (cd mnt && eval "$commands") >/dev/null 2>row.err
  check "$commands: no error in the mount: $(cat row.err)" test ! -s row.err
  (cd ref && eval "$commands") >/dev/null 2>&1
  check "$commands: the folder shows the files" test "$(cd mnt && ls | paste -sd' ')" = "$(cd ref && ls | paste -sd' ')"
  for f in ref/*; do
    check "$commands: ${f#ref/} read back" cmp -s "$f" "mnt/${f#ref/}"
  done
  check "$commands: staged beside the archive, mode 0700" test "$(stat -c %a .g.grp.sheafmount)" = 700
  check "$commands: status 0" unmount
  (cd ref && eval "\"\$packer\" -c ../want.grp $members" >/dev/null)
  check "$commands: the archive, byte for byte" cmp -s g.grp want.grp
  check "$commands: sheaf -tv" test "$("$packer" -tv g.grp)" = "$("$packer" -tv want.grp)"
  check "$commands: sheaf -xO" test "$("$packer" -xO g.grp | od -An -tx1)" = "$("$packer" -xO want.grp | od -An -tx1)"
  check "$commands: the staging folder removed" test ! -e .g.grp.sheafmount
done <<'ROWS'
cp ../big.bin .|a.txt b.txt big.bin
echo more >>a.txt|a.txt b.txt
truncate -s 2 b.txt; truncate -s 9 a.txt|a.txt b.txt
truncate -s 0 a.txt|a.txt b.txt
sed -i s/al/AL/ a.txt|a.txt b.txt
mv a.txt c.txt|b.txt c.txt
mv b.txt a.txt|a.txt
mv a.txt A.txt|b.txt A.txt
rm b.txt|a.txt
rm a.txt b.txt; echo x >n|n
cp a.txt d; rm a.txt; mv d a.txt; echo y >>a.txt|a.txt b.txt
touch e; echo 1 >f; rm e; mv f g; echo 2 >>g|a.txt b.txt g
echo new >c.txt; mv c.txt b.txt|a.txt b.txt
cat ../big.bin >>b.txt; truncate -s 50000 b.txt|a.txt b.txt
mv a.txt c; echo n >a.txt|a.txt b.txt c
cp ../big.bin a.txt|a.txt b.txt
touch $(seq -f f%g 1100); for i in $(seq 1100); do echo $i >>f$i; done|a.txt b.txt $(seq -f f%g 1100)
exec 3>>a.txt; rm a.txt; echo lost >&3; truncate -s 1 /dev/fd/3; : >/dev/fd/3; exec 3>&-; echo n >a.txt|a.txt b.txt
echo x >abcdefghijkl; dd if=../big.bin of=a.txt bs=1000 seek=5 count=3 conv=notrunc status=none|a.txt b.txt abcdefghijkl
echo hello >x; exec 5<x; echo other >y; mv y x; cat <&5 >seen; exec 5<&-|a.txt b.txt x seen
echo more >>a.txt; exec 5<a.txt; rm a.txt; cat <&5 >seen; exec 5<&-|b.txt seen
exec 5<a.txt; rm a.txt; "$mount_tool" --commit .; cat <&5 >seen; exec 5<&-|b.txt seen
ROWS
}

# Through a symbolic link: the file it names is changed, the link stays, the staging folder is
# beside the file. SIGTERM to -f commits as an unmount does.
section_link() {
fresh
mkdir real && mv g.grp real/ && ln -s real/g.grp link.grp
if mount_rw link.grp; then
  check "a link: staged beside the file" test -d real/.g.grp.sheafmount
  echo z >mnt/c
  kill -TERM "$mpid"
  wait "$mpid"
  check "SIGTERM: status 0" test $? -eq 0
  mpid=
  check "SIGTERM: unmounted" sh -c "! mountpoint -q mnt"
  check "a link: still one" test -L link.grp
  check "a link: the file changed" test "$("$packer" -t real/g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "a link: no staging folder" test ! -e real/.g.grp.sheafmount
fi
rm -rf real link.grp
}

# SIGTERM while a file is open for writing: refused as fusermount3 -u refuses a busy mount, the
# mount serving on, said, nothing committed; once the file is closed, SIGTERM commits it whole.
section_busy() {
fresh
if mount_rw g.grp; then
  exec 3>mnt/c
  printf half >&3
  kill -TERM "$mpid"
  until grep -q occupe mnt.err || ! kill -0 "$mpid" 2>/dev/null; do sleep 0.05; done
  check "SIGTERM, a file open: the line" test "$(cat mnt.err)" = "Le point de montage $work/mnt est occupe : il reste monte, rien n'est valide !!!"
  check "SIGTERM, a file open: still mounted" mountpoint -q mnt
  check "SIGTERM, a file open: the archive as it was" cmp -s g.grp old.grp
  printf ' whole' >&3
  exec 3>&-
  kill -TERM "$mpid"
  wait "$mpid"
  check "SIGTERM, the file closed: status 0" test $? -eq 0
  mpid=
  check "SIGTERM, the file closed: unmounted" sh -c "! mountpoint -q mnt"
  check "SIGTERM, the file closed: committed whole" test "$("$packer" -xO g.grp c)" = "half whole"
fi
}

# A full disk: in the staging folder, the write fails with ENOSPC; at the commit, the archive
# stays as it was, and what is staged too, said. Root only: a small file system of its own.
section_full_disk() {
if [ "$(id -u)" -eq 0 ] && mkdir small && mount -t tmpfs -o size=1m tmpfs small 2>/dev/null; then
  fresh
  cp g.grp old.grp small/
  (
    cd small || exit
    mount_rw g.grp || exit
    head -c 200000 /dev/urandom >mnt/a
    out=$(for _ in $(seq 12); do cat ../big.bin; done 2>&1 >mnt/b)
    check "full disk: the write fails" grep -q 'No space left on device' <<<"$out"
    check "full disk: the size as written" test "$(stat -c %s mnt/b)" = "$(stat -c %s .g.grp.sheafmount/2)"
    rm mnt/b
    head -c 200000 /dev/urandom >mnt/c
    head -c 500000 /dev/zero >filler
    unmount
    check "full disk at commit: status 1" test $? -eq 1
    check "full disk at commit: said" grep -q "non validees : disque plein !!!$" mnt.err
    check "full disk at commit: the archive as it was" cmp -s g.grp old.grp
    check "full disk at commit: staged kept" test -e .g.grp.sheafmount/journal
    rm filler
    if opts=recover mount_rw g.grp; then
      check "room again: the files" test "$(cd mnt && ls | paste -sd' ')" = "a a.txt b.txt c"
      check "room again: status 0" unmount
      check "room again: committed" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt a c"
    fi
    exit $fail
  ) || fail=1
  umount small
else
  echo "not checked here: a full disk needs root, for a small file system of its own"
fi
}

# A full disk under the journal: a change whose journal write fails leaves no part of it, so
# that the changes journaled once there is room again are read back whole after a kill. Root
# only: a small file system of its own.
section_full_journal() {
if [ "$(id -u)" -eq 0 ] && mkdir jsmall && mount -t tmpfs -o size=256k tmpfs jsmall 2>/dev/null; then
  fresh
  cp g.grp jsmall/
  (
    cd jsmall || exit
    mount_rw g.grp || exit
    head -c 1000000 /dev/zero >filler 2>/dev/null
    made=
    for i in $(seq 2000); do
      touch "mnt/f$i" 2>/dev/null || break
      made="$made f$i"
    done
    check "full journal: a file refused" test "$i" -lt 2000
    rm filler
    check "room again: a file made" touch mnt/zz
    kill -KILL "$mpid"
    wait "$mpid"
    mpid=
    fusermount3 -u mnt 2>/dev/null
    if opts=recover mount_rw g.grp; then
      check "full journal, recovered: the files" test "$(cd mnt && ls | sort | paste -sd' ')" = "$(printf '%s\n' a.txt b.txt $made zz | sort | paste -sd' ')"
      unmount
    fi
    exit $fail
  ) || fail=1
  umount jsmall
else
  echo "not checked here: a full journal needs root, for a small file system of its own"
fi
}

# What the format does not keep is accepted and leaves the archive as it was, the same file.
section_unkept() {
fresh
ino=$(stat -c %i g.grp)
if mount_rw g.grp; then
  check "chmod accepted" chmod 600 mnt/a.txt
  check "touch -d accepted" touch -d 2000-01-01 mnt/b.txt
  check "fsync accepted" python3 -c 'import os; f = os.open("mnt/a.txt", os.O_RDONLY); os.fsync(f)'
  check "nothing to commit: status 0" unmount
  check "nothing to commit: the same archive" test "$(stat -c %i g.grp)" = "$ino"
  check "nothing to commit: no staging folder" test ! -e .g.grp.sheafmount
fi
}

# The packer's rules, at the call. Each: a command in the mount | what it fails with. A rename
# onto a case variant of another name is made by os.rename: mv, told EEXIST by a rename that
# must not replace, looks the name up, which the mount calls absent, and what it then says
# depends on what the kernel kept of that lookup.
section_refusals() {
fresh
if mount_rw g.grp; then
  while IFS='|' read -r command error; do
    out=$(cd mnt && eval "$command" 2>&1)
    check "$command: $error (it said: $out)" grep -q "$error" <<<"$out"
  done <<'ROWS'
touch abcdefghijklm|File name too long
mv a.txt abcdefghijklm|File name too long
touch 'a b'|Invalid argument
touch '!SENTINEL!'|Invalid argument
touch CON|Invalid argument
touch A.TXT|File exists
python3 -c 'import os; os.rename("a.txt", "B.TXT")'|File exists
mkdir d|Invalid argument
ln -s a.txt l|Operation not permitted
ln a.txt l|Operation not permitted
mkfifo p|Operation not permitted
truncate -s 4294967296 b.txt|File too large
ROWS
  check "refusals: the files as they were" test "$(cd mnt && ls | paste -sd' ')" = "a.txt b.txt"
  check "refusals: the sizes as they were" test "$(stat -c %s mnt/a.txt mnt/b.txt | paste -sd' ')" = "5 4"
  check "refusals: status 0" unmount
  check "refusals: the archive as it was" cmp -s g.grp old.grp
fi
}

# The 65,535th member: ENOSPC; the 65,534th goes in.
section_many() {
mkdir many
(cd many && seq -f 'm%05g' 1 65533 | xargs touch && ls >../many.list && "$packer" -c -T ../many.list ../many.grp >/dev/null)
if mount_rw many.grp; then
  check "the 65,534th member" touch mnt/x1
  check "the 65,535th: ENOSPC" grep -q 'No space left on device' <<<"$(touch mnt/x2 2>&1)"
  check "65,534 members: status 0" unmount
  check "65,534 members in the archive" test "$("$packer" -t many.grp | grep -c .)" -eq 65534
fi
rm -rf many many.grp
}

# --commit: now, and again with nothing new, then once more after another change; the folder
# goes on showing the files, and reads come from the new archive.
section_commit_now() {
fresh
if mount_rw g.grp; then
  echo one >mnt/c
  check "--commit: status 0" "$mount_tool" --commit mnt
  check "--commit: the archive" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "--commit: nothing staged" test "$(ls .g.grp.sheafmount)" = journal
  ino=$(stat -c %i g.grp)
  check "--commit again, nothing new: status 0" "$mount_tool" --commit mnt
  check "--commit again: the same archive" test "$(stat -c %i g.grp)" = "$ino"
  check "--commit: still read" test "$(cat mnt/c)" = one
  echo two >>mnt/c
  check "--commit, a second change: status 0" "$mount_tool" --commit mnt
  check "--commit, a second change: the bytes" test "$("$packer" -xO g.grp c)" = "$(printf 'one\ntwo')"
  check "--commit then unmount: status 0" unmount
  check "--commit then unmount: no staging folder" test ! -e .g.grp.sheafmount
fi
check "--commit of a folder not mounted" test "$("$mount_tool" --commit src 2>&1; echo $?)" = "Le dossier src n'est pas un montage de sheafmount !!!
1"
}

# --commit of a read-only mount: refused, said.
section_commit_read_only() {
fresh
mkdir -p mnt
"$mount_tool" -f g.grp mnt 2>mnt.err &
mpid=$!
until mountpoint -q mnt || ! kill -0 "$mpid" 2>/dev/null; do sleep 0.05; done
check "--commit of a read-only mount" test "$("$mount_tool" --commit mnt 2>&1; echo $?)" = "Le dossier mnt est un montage en lecture seule !!!
1"
check "--commit of a read-only mount: status 0 at unmount" unmount
check "--commit of a read-only mount: the archive as it was" cmp -s g.grp old.grp
}

# A commit refused while another change holds the lock (--no-wait), then done once it is gone.
section_held_lock() {
fresh
mkfifo release
if mount_rw g.grp --no-wait; then
  echo held >mnt/c
  flock g.grp sh -c 'echo locked >locked; read -r _ <release' &
  holder=$!
  until [ -s locked ]; do sleep 0.05; done
  out=$("$mount_tool" --commit mnt 2>&1)
  status=$?
  check "a held lock: status 1" test "$status" -eq 1
  check "a held lock: said" test "$out" = "La validation des modifications de mnt a echoue : un autre changement tient l'archive !!!"
  check "a held lock: the daemon says where the changes are" grep -q "^Elles sont gardees dans $work/.g.grp.sheafmount" mnt.err
  check "a held lock: the archive as it was" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt"
  echo >release
  wait "$holder"
  check "the lock gone: --commit" "$mount_tool" --commit mnt
  check "the lock gone: the archive" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "the lock gone: status 0" unmount
fi
}

# Another program that changes the archive while holding the lock that a --commit waits for:
# once it lets go, the commit refuses, as the archive is not the one mounted any more.
section_changed_under_lock() {
fresh
rm -f release locked
mkfifo release
if mount_rw g.grp; then
  echo mine >mnt/c
  printf 'theirs!' >src/b.txt
  (cd src && "$packer" -c ../theirs.grp a.txt b.txt >/dev/null)
  flock g.grp sh -c 'echo locked >locked; read -r _ <release; cat theirs.grp >g.grp' &
  holder=$!
  until [ -s locked ]; do sleep 0.05; done
  "$mount_tool" --commit mnt >commit.out 2>&1 &
  committer=$!
  echo >release
  wait "$holder"
  wait "$committer"
  check "changed under the lock: --commit status 1" test $? -eq 1
  check "changed under the lock: said" test "$(cat commit.out)" = "La validation des modifications de mnt a echoue : l'archive a change depuis le montage, et ce changement serait perdu !!!"
  check "changed under the lock: theirs kept" cmp -s g.grp theirs.grp
  unmount
  check "changed under the lock: status 1 at unmount" test $? -eq 1
  check "changed under the lock: still theirs" cmp -s g.grp theirs.grp
fi
}

# The archive changed by sheaf -u while mounted: the commit refuses, the other change stays, the
# staged changes are kept and said; mounted again, they are neither taken nor lost.
section_changed_behind() {
local ways="Sur l'archive telle qu'elle est : sheafmount -o view,replay g.grp POINT les montre, en lecture seule ; sheafmount -o rw,replay g.grp POINT les y reprend, et les valide au demontage ; sheafmount --drop g.grp les abandonne !!!"
fresh
if mount_rw g.grp; then
  echo mine >mnt/c
  printf theirs >src/b.txt
  (cd src && "$packer" -u ../g.grp b.txt >/dev/null)
  cp g.grp theirs.grp
  unmount
  check "changed behind: status 1" test $? -eq 1
  check "changed behind: said" grep -q "^Modifications de g.grp non validees : l'archive a change depuis le montage, et ce changement serait perdu !!!$" mnt.err
  check "changed behind: where, and the ways that work" test "$(tail -n 2 mnt.err)" = "Elles sont gardees dans $work/.g.grp.sheafmount !!!
$ways"
  check "changed behind: their archive kept" cmp -s g.grp theirs.grp
  check "changed behind: staged kept" test -d .g.grp.sheafmount
  out=$("$mount_tool" -o rw g.grp mnt 2>&1)
  check "changed behind, mounted again: refused, said" test "$?:$out" = "1:Des modifications non validees de g.grp sont gardees dans $work/.g.grp.sheafmount : sheafmount -o rw,recover les reprend !!!"
  out=$("$mount_tool" -o rw,recover g.grp mnt 2>&1)
  check "changed behind, -o recover: refused, said, and the ways that work" test "$?:$out" = "1:Les modifications gardees dans $work/.g.grp.sheafmount ont ete faites sur une autre version de g.grp (validees deja, ou l'archive a change depuis) : elles ne sont pas reprises !!!
$ways"
  check "changed behind: nothing mounted" sh -c "! mountpoint -q mnt"
  # Each way, as printed: the changes shown by name over the archive as it is, read-only and
  # committing nothing; then taken up over it and committed; and, another time, dropped.
  if opts=view,replay mount_rw g.grp; then
    check "-o view,replay: the changes by name, over theirs" test "$(cd mnt && ls | paste -sd' '):$(cat mnt/c):$(cat mnt/b.txt)" = "a.txt b.txt c:mine:theirs"
    check "-o view,replay: read-only" sh -c "! echo x >>mnt/a.txt" 2>/dev/null
    check "-o view,replay: --commit refused" sh -c "! \"\$0\" --commit mnt" "$mount_tool" 2>/dev/null
    check "-o view,replay: status 0" unmount
    check "-o view,replay: their archive kept" cmp -s g.grp theirs.grp
    check "-o view,replay: the changes still kept" test -e .g.grp.sheafmount/journal
  fi
  if opts=replay mount_rw g.grp; then
    check "-o rw,replay: status 0" unmount
    check "-o rw,replay: theirs and mine" test "$("$packer" -t g.grp | paste -sd' '):$("$packer" -xO g.grp b.txt c)" = "a.txt b.txt c:theirs$(printf 'mine\n')"
    check "-o rw,replay: no staging folder" test ! -e .g.grp.sheafmount
  fi
fi
fresh
if mount_rw g.grp; then
  echo mine >mnt/c
  (cd src && "$packer" -u ../g.grp b.txt >/dev/null)
  unmount
  check "changed behind, then --drop: the ways said" grep -qxF "$ways" mnt.err
  out=$("$mount_tool" --drop g.grp 2>&1)
  check "--drop: status 0, nothing said" test "$?:$out" = "0:"
  check "--drop: no staging folder" test ! -e .g.grp.sheafmount
  out=$("$mount_tool" --drop g.grp 2>&1)
  check "--drop, nothing kept: said" test "$?:$out" = "1:Aucune modification de g.grp n'est gardee !!!"
  check "--drop: mounted again" mount_rw g.grp
  out=$("$mount_tool" --drop g.grp 2>&1)
  check "--drop while mounted: refused" test "$?:$out" = "1:Le fichier g.grp est deja monte en ecriture (modifications dans $work/.g.grp.sheafmount) !!!"
  unmount
fi
}

# Killed before the commit: the archive as it was; mounted again with -o recover, the changes
# are back, and committed at unmount.
section_killed() {
fresh
if mount_rw g.grp; then
  echo kept >mnt/c
  echo more >>mnt/a.txt
  mv mnt/b.txt mnt/d
  # A file made and removed: the journal holds both, and its staged file is gone. A file
  # removed while open and truncated through its descriptor: nothing of it in the journal.
  echo gone >mnt/e
  rm mnt/e
  exec 3>>mnt/d
  rm mnt/d
  : >/dev/fd/3
  exec 3>&-
  printf beta >mnt/d
  kill -KILL "$mpid"
  wait "$mpid"
  mpid=
  fusermount3 -u mnt 2>/dev/null
  check "killed: the archive as it was" cmp -s g.grp old.grp
  (cd ref && echo kept >c && echo more >>a.txt && mv b.txt d && "$packer" -c ../want.grp a.txt c d >/dev/null)
  if opts=recover mount_rw g.grp; then
    check "recovered: the files" test "$(cd mnt && ls | paste -sd' ')" = "a.txt c d"
    check "recovered: a.txt" cmp -s mnt/a.txt ref/a.txt
    check "recovered: status 0" unmount
    check "recovered: the archive" cmp -s g.grp want.grp
  fi
fi
}

# The staging folder changed after a kill. Each: what is done to it | the line of -o recover
# (none: it mounts) | the files then shown | the members once one more file, d, is made, the
# mount killed again, and -o recover and an unmount commit. A staged file gone must not become
# an empty member; a journal cut inside a change must not be read with the changes after it.
section_tampered() {
while IFS='|' read -r tamper line files members; do
  fresh
  mount_rw g.grp || continue
  echo more >>mnt/a.txt
  echo new >mnt/c
  kill -KILL "$mpid"
  wait "$mpid"
  mpid=
  fusermount3 -u mnt 2>/dev/null
  eval "$tamper"
  if [ -n "$line" ]; then
    out=$("$mount_tool" -o rw,recover g.grp mnt 2>&1)
    check "$tamper: refused, said" test "$?:$out" = "1:$(eval "echo \"$line\"")"
    check "$tamper: nothing mounted" sh -c "! mountpoint -q mnt"
    check "$tamper: the archive as it was" cmp -s g.grp old.grp
    continue
  fi
  opts=recover mount_rw g.grp || continue
  check "$tamper: the files" test "$(cd mnt && ls | paste -sd' ')" = "$files"
  check "$tamper: a new file" sh -c 'echo d >mnt/d'
  kill -KILL "$mpid"
  wait "$mpid"
  mpid=
  fusermount3 -u mnt 2>/dev/null
  opts=recover mount_rw g.grp || continue
  check "$tamper: recovered again: status 0" unmount
  check "$tamper: recovered again: the members" test "$("$packer" -t g.grp | paste -sd' ')" = "$members"
  check "$tamper: recovered again: a.txt" test "$("$packer" -xO g.grp a.txt)" = "$(printf 'alphamore')"
done <<'ROWS'
:||a.txt b.txt c|a.txt b.txt c d
rm .g.grp.sheafmount/1|Des modifications de g.grp sont dans $work/.g.grp.sheafmount, mais leur fichier 1 manque : elles ne sont pas reprises !!!||
truncate -s -3 .g.grp.sheafmount/journal||a.txt b.txt|a.txt b.txt d
truncate -s 10 .g.grp.sheafmount/journal|Des modifications de g.grp sont dans $work/.g.grp.sheafmount, sans journal lisible : elles ne sont pas reprises !!!||
ROWS
}

# A kill at each system call of the commit at unmount: the archive is the old one or the new
# one, whole; what is staged stays while the old one does, and -o recover then commits it.
section_kill_each_call() {
if grep -qa __asan_init "$mount_tool" && [[ "${ASAN_OPTIONS:-}" != *detect_leaks=0* ]]; then
  echo "not checked here: the leak checker cannot run under strace, and fails every run"
elif command -v strace >/dev/null; then
  killed=0
  for call in flock openat newfstatat mmap pread64 write copy_file_range fsync fchmod linkat renameat unlink rmdir close; do
    for n in $(seq 60); do
      fresh
      mount_rw g.grp || break
      cp big.bin mnt/big
      echo more >>mnt/a.txt
      rm -f traced
      strace -f -p "$mpid" -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$n" 2>traced &
      tracer=$!
      until grep -q attached traced 2>/dev/null; do sleep 0.02; done
      fusermount3 -u mnt
      wait "$mpid"
      status=$?
      mpid=
      wait "$tracer"
      (cd ref && cp ../big.bin big && echo more >>a.txt && "$packer" -c ../want.grp a.txt b.txt big >/dev/null)
      (cd src && "$packer" -c ../old.grp a.txt b.txt >/dev/null)
      if [ "$status" -eq 0 ]; then
        check "$call $n: not killed, the new archive" cmp -s g.grp want.grp
        check "$call $n: not killed, no staging folder" test ! -e .g.grp.sheafmount
        break
      fi
      killed=$((killed + 1))
      if cmp -s g.grp want.grp; then
        continue
      fi
      check "killed at $call $n: the old archive" cmp -s g.grp old.grp
      check "killed at $call $n: staged kept" test -e .g.grp.sheafmount/journal
      if opts=recover mount_rw g.grp; then
        check "killed at $call $n: recovered and committed" unmount
        check "killed at $call $n: then the new archive" cmp -s g.grp want.grp
      fi
    done
  done
  check "kills during the commit ($killed)" test "$killed" -gt 10
  echo "killed at $killed system calls of the commit"
else
  echo "not checked here: the kills at each system call need strace"
fi
}

# Refused before mounting. Each: how the case is made (the archive in $archive, g.grp when
# unset; $as: run as that user) | the line.
section_refused_before() {
little_endian_32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
entry() { # entry NAME OFFSET: one 22-byte entry
  printf '%s' "$1"
  head -c $((13 - ${#1})) /dev/zero
  printf '\0'
  little_endian_32 "$2"
  head -c 4 /dev/zero
}
# Another user where root runs this, so that a folder's mode holds it back.
other=
[ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && other="setpriv --reuid 65534 --regid 65534 --clear-groups"
other_only() { :; } # marks a row that needs $other
chmod 755 "$work"
mkdir -p mnt
while IFS='|' read -r make line; do
  fresh
  archive=g.grp
  as=
  if [[ $make == other_only* ]] && [ -z "$other" ]; then
    echo "skipped, $make: needs root and setpriv, to be another user"
    continue
  fi
  eval "$make"
  # shellcheck disable=SC2086
  out=$($as "$mount_tool" -o rw "$archive" "$work/mnt" 2>&1)
  status=$?
  check "refused, $make: status 1" test "$status" -eq 1
  # The last line: a member left out is named before it.
  check "refused, $make: the line ($out)" test "$(tail -n 1 <<<"$out")" = "$(eval "echo \"$line\"")"
  check "refused, $make: nothing mounted" sh -c "! mountpoint -q mnt"
done <<'ROWS'
chmod 444 g.grp|Le fichier g.grp est en lecture seule : pas de montage en ecriture !!!
archive=src|Le fichier src n'est pas un fichier ordinaire !!!
mkdir ro && cp g.grp ro/ && chmod 666 ro/g.grp && chmod 555 ro && archive=$work/ro/g.grp && as=$other|Le dossier $work/ro/.g.grp.sheafmount ne peut recevoir les modifications : acces refuse !!!
{ printf '\x03\x00'; entry f 68; entry f/g 69; entry '!SENTINEL!' 70; printf ab; } >g.grp|Le fichier g.grp a des erreurs ou des membres laisses de cote (sheaf --check les montre) : pas de montage en ecriture !!!
{ printf '\x03\x00'; entry a 68; entry sub/b 69; entry '!SENTINEL!' 70; printf ab; } >g.grp|Le fichier g.grp a des erreurs ou des membres laisses de cote (sheaf --check les montre) : pas de montage en ecriture !!!
{ printf '\x03\x00'; entry a 68; entry a 69; entry '!SENTINEL!' 70; printf ab; } >g.grp|Le fichier g.grp a des erreurs ou des membres laisses de cote (sheaf --check les montre) : pas de montage en ecriture !!!
ln -s src .g.grp.sheafmount|Le dossier $work/.g.grp.sheafmount n'est pas un dossier de modifications de sheafmount a vous seul : rien n'est monte !!!
mkdir -m 755 .g.grp.sheafmount|Le dossier $work/.g.grp.sheafmount n'est pas un dossier de modifications de sheafmount a vous seul : rien n'est monte !!!
mkdir -m 700 .g.grp.sheafmount && touch .g.grp.sheafmount/1|Des modifications de g.grp sont dans $work/.g.grp.sheafmount, sans journal lisible : elles ne sont pas reprises !!!
other_only; mkdir -m 1777 sticky && cp g.grp sticky/ && chmod 666 sticky/g.grp && archive=$work/sticky/g.grp && as=$other|Le fichier $work/sticky/g.grp ne peut etre remplace dans son dossier (sticky bit, ni le dossier ni le fichier a vous) : pas de montage en ecriture !!!
other_only; mkdir ro2 && cp g.grp ro2/ && chmod 666 ro2/g.grp && mkdir -m 700 ro2/.g.grp.sheafmount && chown 65534:65534 ro2/.g.grp.sheafmount && chmod 555 ro2 && archive=$work/ro2/g.grp && as=$other|Le fichier $work/ro2/g.grp ne peut etre remplace dans son dossier (acces refuse) : pas de montage en ecriture !!!
mkdir -p mnt/in && cp g.grp mnt/in/ && archive=mnt/in/g.grp|Le point de montage $work/mnt contient l'archive mnt/in/g.grp : pas de montage en ecriture !!!
ROWS
rm -rf mnt/in sticky ro2
[ -n "$other" ] || [ "$(id -u)" -ne 0 ] || echo "not checked here: a folder's mode holds root back from nothing, and there is no setpriv"
}

# A second mount of an archive mounted for writing: refused, as both would commit.
section_second_mount() {
fresh
if mount_rw g.grp; then
  mkdir mnt2
  out=$("$mount_tool" -o rw,recover g.grp mnt2 2>&1)
  check "a second rw mount: refused" test "$?:$out" = "1:Le fichier g.grp est deja monte en ecriture (modifications dans $work/.g.grp.sheafmount) !!!"
  check "a second rw mount: status 0" unmount
fi
# Through a hard link: the same file, refused too, and the first mount's commit whole.
fresh
ln g.grp hard.grp
if mount_rw g.grp; then
  echo one >mnt/c
  mkdir -p mnt2
  out=$("$mount_tool" -o rw hard.grp mnt2 2>&1)
  check "a second rw mount through a hard link: refused" test "$?:$out" = "1:Le fichier hard.grp est deja monte en ecriture, sous un autre nom (un lien dur) !!!"
  check "a second rw mount through a hard link: nothing mounted" sh -c "! mountpoint -q mnt2"
  check "a second rw mount through a hard link: no staging folder left" test ! -e .hard.grp.sheafmount
  check "through a hard link: status 0" unmount
  check "through a hard link: the first mount's commit" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  if mount_rw g.grp; then
    check "through a hard link: the committed archive mounted again" unmount
  fi
fi
rm -f hard.grp
}

# The archive cut by another program during a --commit, once the commit has read what it
# needs of it (stopped, by strace, at its journal's record of the commit): the commit fails
# with its line (EIO), what is staged stays, and the mount serves on; never a SIGBUS.
section_cut_during_commit() {
if ! command -v strace >/dev/null; then
  echo "not checked here: stopping the commit at one system call needs strace"
  return
fi
fresh
if mount_rw g.grp; then
  mv mnt/a.txt mnt/c.txt
  mv mnt/b.txt mnt/d.txt
  echo new >mnt/e
  rm -f traced
  strace -f -p "$mpid" -o /dev/null -P "$work/.g.grp.sheafmount/journal" -e trace=write -e inject=write:signal=STOP:when=1 2>traced &
  tracer=$!
  until grep -q attached traced 2>/dev/null; do sleep 0.02; done
  "$mount_tool" --commit mnt >commit.out 2>&1 &
  committer=$!
  until grep -q '^State:[[:space:]]*[tT]' "/proc/$mpid/status" 2>/dev/null; do sleep 0.02; done
  truncate -s 0 g.grp
  kill "$tracer"
  wait "$tracer"
  kill -CONT "$mpid"
  wait "$committer"
  check "cut during --commit: status 1" test $? -eq 1
  check "cut during --commit: said" test "$(cat commit.out)" = "La validation des modifications de mnt a echoue : erreur d'entree-sortie !!!"
  check "cut during --commit: the mount says where the changes are" grep -q "^Elles sont gardees dans $work/.g.grp.sheafmount" mnt.err
  check "cut during --commit: still mounted" mountpoint -q mnt
  check "cut during --commit: still served" test "$(cd mnt && ls | paste -sd' ')" = "c.txt d.txt e"
  check "cut during --commit: a staged file still read" test "$(cat mnt/e)" = new
  check "cut during --commit: staged kept" test -s .g.grp.sheafmount/journal
  check "cut during --commit: the archive as cut" test ! -s g.grp
  unmount
  check "cut during --commit: status 1 at unmount" test $? -eq 1
  # The journal tells of a commit that failed: not taken for one done, though the archive is
  # another, written since.
  cp old.grp g.grp
  out=$("$mount_tool" -o rw g.grp mnt 2>&1)
  check "cut during --commit, mounted again: the changes said, not dropped" test "$?:$out" = "1:Des modifications non validees de g.grp sont gardees dans $work/.g.grp.sheafmount : sheafmount -o rw,recover les reprend !!!"
fi
}

# Every member of a full archive changed: 65,534 staged files, committed at unmount, with a
# quarter of the descriptors the mount may have (ulimit -n 256).
section_many_changed() {
mkdir many
(cd many && seq -f 'm%05g' 1 65534 | xargs touch && ls >../many.list && "$packer" -c -T ../many.list ../many.grp >/dev/null)
if mount_rw many.grp; then
  check "65,534 changed: each appended to" python3 -c '
import os, sys
for name in sorted(os.listdir("mnt")):
    with open(os.path.join("mnt", name), "ab") as f:
        f.write(name[-1:].encode())
'
  check "65,534 changed: status 0" unmount
  check "65,534 changed: said nothing" test ! -s mnt.err
  check "65,534 changed: in the archive" test "$("$packer" -t many.grp | grep -c .)" -eq 65534
  check "65,534 changed: the bytes" test "$("$packer" -xO many.grp m00007 m65534)" = "74"
fi
rm -rf many many.grp
}

# Reads and listings go on while a member is copied into staging and while a --commit writes
# the new archive: each copy is held for 4 s by strace once it has started (its first
# copy_file_range, seen returning), and a file never read before is looked up, read and listed
# while the change is still under way.
section_read_during_copy() {
if ! command -v strace >/dev/null; then
  echo "not checked here: holding a copy back needs strace"
  return
fi
local change
while IFS='|' read -r what change; do
  fresh
  mount_rw g.grp || continue
  [ "$what" = commit ] && echo new >mnt/c
  rm -f traced traced.log
  strace -f -p "$mpid" -o traced.log -e trace=copy_file_range -e inject=copy_file_range:delay_exit=4000000:when=1 2>traced &
  tracer=$!
  until grep -q attached traced 2>/dev/null; do sleep 0.02; done
  (cd mnt && eval "$change") &
  changer=$!
  until grep -q copy_file_range traced.log 2>/dev/null; do sleep 0.02; done
  check "during a $what: a file read" test "$(cat mnt/b.txt)" = beta
  check "during a $what: the folder listed" test -n "$(ls mnt)"
  check "during a $what: still under way once read" kill -0 "$changer"
  wait "$changer"
  check "during a $what: the change made" test $? -eq 0
  kill "$tracer" 2>/dev/null
  wait "$tracer"
  check "during a $what: status 0" unmount
done <<'ROWS'
staging copy|echo more >>a.txt
commit|"$mount_tool" --commit .
ROWS
}

# sheafmount -u: unmounts, waits for the commit, and ends with its status and its lines, so
# that the archive read at once is the new one; a read-only mount is unmounted; a busy one or
# a folder not mounted is said.
section_unmount_and_wait() {
fresh
if mount_rw g.grp; then
  echo x >mnt/c
  out=$("$mount_tool" -u mnt 2>&1)
  check "-u: status 0, nothing said ($out)" test "$?:$out" = "0:"
  check "-u: committed once it returns" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "-u: no staging folder once it returns" test ! -e .g.grp.sheafmount
  check "-u: unmounted" sh -c "! mountpoint -q mnt"
  wait "$mpid"
  mpid=
fi
fresh
if mount_rw g.grp; then
  echo mine >mnt/c
  (cd src && "$packer" -u ../g.grp b.txt >/dev/null)
  out=$("$mount_tool" -u mnt 2>&1)
  check "-u, changed behind: status 1 and the lines" test "$?:$out" = "1:Modifications de g.grp non validees : l'archive a change depuis le montage, et ce changement serait perdu !!!
Elles sont gardees dans $work/.g.grp.sheafmount !!!
Sur l'archive telle qu'elle est : sheafmount -o view,replay g.grp POINT les montre, en lecture seule ; sheafmount -o rw,replay g.grp POINT les y reprend, et les valide au demontage ; sheafmount --drop g.grp les abandonne !!!"
  wait "$mpid"
  mpid=
fi
fresh
if mount_rw g.grp; then
  exec 3>mnt/c
  out=$("$mount_tool" -u mnt 2>&1)
  check "-u, busy: status 1, said" test "$?:$out" = "1:Le point de montage mnt est occupe : il reste monte, rien n'est valide !!!"
  check "-u, busy: still mounted" mountpoint -q mnt
  exec 3>&-
  check "-u, closed: status 0" "$mount_tool" -u mnt
  wait "$mpid"
  mpid=
fi
"$mount_tool" g.grp mnt
check "-u, a read-only mount: status 0" "$mount_tool" -u mnt
check "-u, a read-only mount: unmounted" sh -c "! mountpoint -q mnt"
check "-u of a folder not mounted" test "$("$mount_tool" -u src 2>&1; echo $?)" = "Le dossier src n'est pas un montage de sheafmount !!!
1"
}

# Killed once the new archive is in place, before its staging folder is removed (strace kills
# the mount at its first removal of a staged file, once the commit has renamed the new archive
# onto the archive's name): the journal tells of a commit begun and the archive is the new
# one, so the next mount, with -o rw or with -o rw,recover, removes the staging folder and
# mounts. A stray file in the staging folder goes with it after a recovery.
section_killed_after_commit() {
if ! command -v strace >/dev/null; then
  echo "not checked here: killing the mount at one system call needs strace"
  return
fi
local with
for with in "" recover; do
  fresh
  mount_rw g.grp || continue
  echo new >mnt/c
  rm -f traced
  strace -f -p "$mpid" -o /dev/null -e trace=unlink,unlinkat -e inject=unlink,unlinkat:signal=KILL:when=1 2>traced &
  tracer=$!
  until grep -q attached traced 2>/dev/null; do sleep 0.02; done
  fusermount3 -u mnt
  wait "$mpid"
  status=$?
  mpid=
  wait "$tracer"
  check "killed once renamed${with:+, $with}: killed" test "$status" -eq 137
  check "killed once renamed${with:+, $with}: the new archive" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "killed once renamed${with:+, $with}: the staging folder left" test -e .g.grp.sheafmount/journal
  if opts=$with mount_rw g.grp; then
    check "killed once renamed, mounted again${with:+ with $with}: the files" test "$(cd mnt && ls | paste -sd' ')" = "a.txt b.txt c"
    check "killed once renamed, mounted again${with:+ with $with}: said nothing" test ! -s mnt.err
    check "killed once renamed, mounted again${with:+ with $with}: status 0" unmount
    check "killed once renamed, mounted again${with:+ with $with}: no staging folder" test ! -e .g.grp.sheafmount
  fi
done
fresh
if mount_rw g.grp; then
  echo new >mnt/c
  kill -KILL "$mpid"
  wait "$mpid"
  mpid=
  fusermount3 -u mnt 2>/dev/null
  touch .g.grp.sheafmount/stray
  if opts=recover mount_rw g.grp; then
    check "a stray file, recovered: status 0" unmount
    check "a stray file, recovered: no staging folder" test ! -e .g.grp.sheafmount
  fi
fi
}

# A second SIGTERM, SIGHUP or SIGINT during the commit that the first one started: the commit
# is finished, then the mount ends, status 0 (the commit held back by strace once begun).
section_second_signal() {
if ! command -v strace >/dev/null; then
  echo "not checked here: holding the commit back needs strace"
  return
fi
local signal
# LeakSanitizer cannot look at a process that strace holds: a sanitizer build's leak check
# would fail the mount's exit that the row is about.
local ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export ASAN_OPTIONS
for signal in TERM HUP INT; do
  fresh
  mount_rw g.grp || continue
  echo new >mnt/c
  rm -f traced traced.log
  strace -f -p "$mpid" -o traced.log -e trace=copy_file_range -e inject=copy_file_range:delay_exit=1000000:when=1 2>traced &
  tracer=$!
  until grep -q attached traced 2>/dev/null; do sleep 0.02; done
  kill -TERM "$mpid"
  until grep -q copy_file_range traced.log 2>/dev/null; do sleep 0.02; done
  kill -"$signal" "$mpid"
  wait "$mpid"
  check "a second SIG$signal during the commit: status 0" test $? -eq 0
  mpid=
  wait "$tracer"
  check "a second SIG$signal during the commit: committed" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "a second SIG$signal during the commit: no staging folder" test ! -e .g.grp.sheafmount
done
}

# Another user's file where the staging folder goes, in a shared folder with the sticky bit
# (a folder of any mode, or a link), which this user may not remove: never used, and it stops
# nothing; the staging folder is .g.grp.sheafmount.1, found again by -o recover.
section_planted() {
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "not checked here: another user's file needs root and setpriv"
  return
fi
local plant
chmod 755 "$work"
while IFS= read -r plant; do
  fresh
  rm -rf shared
  mkdir -m 1777 shared
  cp g.grp shared/
  setpriv --reuid 65534 --regid 65534 --clear-groups sh -c "cd shared && $plant"
  if mount_rw shared/g.grp; then
    echo new >mnt/c
    check "planted ($plant): staged beside it" test -e shared/.g.grp.sheafmount.1/journal
    kill -KILL "$mpid"
    wait "$mpid"
    mpid=
    fusermount3 -u mnt 2>/dev/null
    if opts=recover mount_rw shared/g.grp; then
      check "planted ($plant): recovered" test "$(cd mnt && ls | paste -sd' ')" = "a.txt b.txt c"
      check "planted ($plant): status 0" unmount
      check "planted ($plant): committed" test "$("$packer" -t shared/g.grp | paste -sd' ')" = "a.txt b.txt c"
      check "planted ($plant): no staging folder of ours" test ! -e shared/.g.grp.sheafmount.1
      check "planted ($plant): theirs untouched" test "$(stat -c %U shared/.g.grp.sheafmount)" = nobody
    fi
  fi
done <<'ROWS'
mkdir -m 777 .g.grp.sheafmount
mkdir -m 700 .g.grp.sheafmount
ln -s / .g.grp.sheafmount
ROWS
rm -rf shared
}

# An fsync of the root folder makes the journal durable and commits nothing (a database in
# the mount syncs its folder at each transaction), unless -o commit_on_fsync asks; statvfs
# tells the room of the archive's own file system and names of 12 bytes at most.
section_fsync_and_statvfs() {
fresh
ino=$(stat -c %i g.grp)
if mount_rw g.grp; then
  echo new >mnt/c
  check "fsync of the root folder: accepted" python3 -c 'import os; f = os.open("mnt", os.O_RDONLY); os.fsync(f)'
  check "fsync of the root folder: nothing committed" test "$(stat -c %i g.grp)" = "$ino"
  check "statvfs: names of 12 bytes" test "$(stat -f -c %l mnt)" = 12
  check "statvfs: the room of the archive's file system" python3 -c '
import os, sys
m, h = os.statvfs("mnt"), os.statvfs(".")
sys.exit(not (m.f_bavail > 0 and abs(m.f_bavail * m.f_frsize - h.f_bavail * h.f_frsize) < (64 << 20)))'
  check "fsync of the root folder: status 0" unmount
  check "fsync of the root folder: committed at unmount" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
fi
fresh
if opts=commit_on_fsync mount_rw g.grp; then
  echo new >mnt/c
  check "-o commit_on_fsync: fsync of the root folder" python3 -c 'import os; f = os.open("mnt", os.O_RDONLY); os.fsync(f)'
  check "-o commit_on_fsync: committed" test "$("$packer" -t g.grp | paste -sd' ')" = "a.txt b.txt c"
  check "-o commit_on_fsync: status 0" unmount
fi
}

# A write that crosses the 4 GiB limit writes what fits (a short write, as at the end of a
# disk); the next one fails with EFBIG. The limit: 2^32 - 1 bytes less the directory (68) and
# a.txt (5).
section_short_write() {
fresh
if mount_rw g.grp; then
  check "short write: the file grown near the limit" truncate -s 4294967200 mnt/b.txt
  check "short write: what fits, then EFBIG" python3 -c '
import errno, os, sys
f = os.open("mnt/b.txt", os.O_WRONLY)
n = os.pwrite(f, b"x" * 100, 4294967200)
try:
    os.pwrite(f, b"y", 4294967200 + n)
    sys.exit("no EFBIG")
except OSError as e:
    sys.exit(0 if n == 22 and e.errno == errno.EFBIG else "%d, %s" % (n, e))'
  check "short write: the size" test "$(stat -c %s mnt/b.txt)" = 4294967222
  truncate -s 4 mnt/b.txt
  check "short write: status 0" unmount
fi
}

# The exerciser (mount_exercise.py): random reads, writes, truncations, renames, removals and
# mapped I/O against a model of the files in memory, with commits, kills and unmounts between;
# a few seeds of 2,000 operations each (bench/mount_soak.sh runs more, longer).
section_exercise() {
local seed
for seed in 1 2 3; do
  rm -rf exercise
  mkdir exercise
  check "the exerciser, seed $seed" python3 "$here/mount_exercise.py" "$mount_tool" "$packer" "$seed" 2000 "$work/exercise"
done
rm -rf exercise
}

# The sections named on the command line, or every one: each is a test of its own, so that a
# failure names where it is.
sections=("${@:3}")
[ ${#sections[@]} -gt 0 ] || sections=(edits link busy full_disk full_journal unkept refusals many commit_now commit_read_only held_lock changed_under_lock changed_behind killed tampered kill_each_call refused_before second_mount cut_during_commit many_changed read_during_copy unmount_and_wait killed_after_commit second_signal planted fsync_and_statvfs short_write exercise)
for section in "${sections[@]}"; do
  if ! declare -F "section_$section" >/dev/null; then
    echo "FAILED: no section $section" >&2
    exit 1
  fi
  "section_$section"
done

if [ $fail -eq 0 ]; then echo "sheafmount -o rw: every check passed"; fi
exit $fail
