#!/usr/bin/env bash
# The desktop files as installed: both entries valid under desktop-file-validate; the type of
# group files named by xdg-mime (and mimetype) from a MIME database made of the install, for
# *.grp in either case and for no other file, however group-file-like its bytes (there is no
# content rule); the entries as the handlers of that type. With "mount": sheaf-open-folder mounts an
# archive in the runtime folder, hands the folder to xdg-open, opens it again as it stands, and
# unmounts it with --close, leaving nothing.
# Exits 77 (skipped) where the tools it needs (or, for "mount", FUSE) are missing.
# Usage: desktop.sh BUILD_DIR [mount SHEAFMOUNT]
set -uo pipefail
build=$(realpath "$1")
for tool in desktop-file-validate update-mime-database update-desktop-database xdg-mime mimetype; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: no $tool here (desktop-file-utils, shared-mime-info, xdg-utils, libfile-mimeinfo-perl: scripts/setup.sh --ci)"
    exit 77
  fi
done
if [ "${2:-}" = mount ] && { [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; }; then
  echo "skipped: no /dev/fuse or no fusermount3 here"
  exit 77
fi
work=$(mktemp -d)
trap 'fusermount3 -u "$work/run/sheaf/"* 2>/dev/null; rm -rf "$work"' EXIT
fail=0
check() { # check DESCRIPTION EXPECTED GOT
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: expected '$2', got '$3'" >&2
    fail=1
  fi
}
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component tools >/dev/null || exit 1
entries=$prefix/share/applications

if [ "${2:-}" != mount ]; then
  for entry in "$entries"/*.desktop; do
    check "desktop-file-validate $(basename "$entry")" "" "$(desktop-file-validate "$entry" 2>&1)"
    check "its program" "$prefix/libexec/sheaf/sheaf-open-folder" \
      "$(sed -n 's/^Exec=\([^ ]*\) .*/\1/p' "$entry" | sort -u)"
  done
  # Installs at once into other prefixes (as ctest runs these tests): each entry names its own.
  for round in 1 2 3 4 5 6 7 8; do
    for p in one two three; do
      cmake --install "$build" --prefix "$work/$p" --component tools >/dev/null &
    done
    wait
    for p in one two three; do
      check "the entry of an install at once with others" "$work/$p/libexec/sheaf/sheaf-open-folder" \
        "$(sed -n 's/^Exec=\([^ ]*\) .*/\1/p' "$work/$p/share/applications/"*.desktop | sort -u)"
    done
  done
  # No desktop session: xdg-mime's generic route, which reads the database through mimetype.
  export XDG_DATA_DIRS=$prefix/share:/usr/share XDG_DATA_HOME=$work/home XDG_CONFIG_HOME=$work/home
  update-mime-database "$prefix/share/mime" || exit 1
  update-desktop-database "$entries" || exit 1
  unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
  cd "$work"
  printf '\2\0lisezmoi.txt\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' >x.grp
  cp x.grp X.GRP
  cp x.grp x.bin
  echo texte >x.txt
  for file in x.grp X.GRP; do
    check "xdg-mime query filetype $file" application/x-sheaf-group "$(xdg-mime query filetype $file)"
    check "mimetype $file" application/x-sheaf-group "$(mimetype --brief $file)"
  done
  check "xdg-mime query filetype x.bin" application/octet-stream "$(xdg-mime query filetype x.bin)"
  check "xdg-mime query filetype x.txt" text/plain "$(xdg-mime query filetype x.txt)"
  check "the handlers of the type" "sheaf-open-folder-writable.desktop;sheaf-open-folder.desktop;" \
    "$(sed -n 's/^application\/x-sheaf-group=//p' "$entries/mimeinfo.cache")"
  exit $fail
fi

# The mount: xdg-open stands in for the desktop, noting the folder it is given.
mkdir "$work/bin" "$work/run" && chmod 700 "$work/run"
printf '#!/bin/sh\necho "$1" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
ln -s "$(realpath "$3")" "$work/bin/sheafmount"
export PATH=$work/bin:$PATH XDG_RUNTIME_DIR=$work/run
cd "$work"
"$build/sheaf" -c jeu.grp "$prefix/share/mime/packages/sheaf.xml" >/dev/null || exit 1
opener=$prefix/libexec/sheaf/sheaf-open-folder
"$opener" jeu.grp
check "status of the opening" 0 $?
point=$(cat opened)
check "the folder" "$work/run/sheaf/jeu.grp-" "${point%????????}"
check "what it shows" sheaf.xml "$(ls "$point")"
"$opener" jeu.grp
check "opened again, as it stands" "$point $point" "$(echo $(cat opened))"
check "one sheafmount" 1 "$(pgrep -c -f -- "sheafmount .*$point")"
# A mount whose sheafmount died is made anew.
kill -9 "$(pgrep -f -- "sheafmount .*$point")"
while ls "$point" >/dev/null 2>&1; do sleep 0.1; done
"$opener" jeu.grp
check "opened anew after its sheafmount died" "sheaf.xml" "$(ls "$point")"
"$opener" --close jeu.grp
check "status of the closing" 0 $?
check "nothing left" "" "$(ls "$work/run/sheaf")"
check "no mount left" "" "$(awk -v w="$work/" 'index($2, w) == 1' /proc/mounts)"
# Writable: a file written into the folder is in the archive once the closing's commit is done
# (the mount's process ends after it).
"$opener" --writable jeu.grp
check "status of the writable opening" 0 $?
echo neuf >"$point/neuf.txt"
check "written into the folder" 0 $?
mounter=$(pgrep -f -- "sheafmount .*$point")
"$opener" --close jeu.grp
check "status of the writable closing" 0 $?
while kill -0 "$mounter" 2>/dev/null; do sleep 0.1; done
check "the archive after the commit" "neuf.txt sheaf.xml" "$(echo $("$build/sheaf" -t jeu.grp | awk '/\.(txt|xml)/ { print $NF }' | sort))"
# Three openings at once: one mount, and the closing leaves none.
"$opener" jeu.grp & "$opener" jeu.grp & "$opener" jeu.grp & wait
check "one mount of three openings at once" 1 "$(awk -v p="$point" '$2 == p' /proc/mounts | wc -l)"
"$opener" --close jeu.grp
check "none left after the closing" "" "$(awk -v w="$work/" 'index($2, w) == 1' /proc/mounts)"
# A link planted where the folder goes, or a folder of another user's: refused, nothing mounted.
mkdir victim && touch victim/kept
link=$work/run/sheaf/$(basename "$point")
ln -s "$work/victim" "$link"
"$opener" jeu.grp 2>err
check "a planted link" "1 sheaf-open-folder : $link : pas un dossier de l'utilisateur" "$? $(cat err)"
check "its folder as it was" kept "$(ls victim)"
rm "$link"
if [ "$(id -u)" = 0 ]; then # only root can give a folder to another user
  mkdir "$link" && chown nobody "$link"
  "$opener" jeu.grp 2>err
  check "another user's folder" "1 sheaf-open-folder : $link : pas un dossier de l'utilisateur" "$? $(cat err)"
  rmdir "$link"
fi
# A runtime folder where sheaf/ cannot be made, even by root.
XDG_RUNTIME_DIR=/proc "$opener" jeu.grp 2>err
check "no sheaf/ made" "1 sheaf-open-folder : /proc/sheaf : pas un dossier de l'utilisateur" "$? $(cat err)"
check "no mount left by them" "" "$(awk -v w="$work/" 'index($2, w) == 1' /proc/mounts)"
# "--" before an archive named as an option.
cp jeu.grp ./--close
"$opener" -- --close
check "an archive named --close, after --" "0 $work/run/sheaf/--close-" "$? $(tail -n 1 opened | cut -c1-$((${#work} + 19)))"
"$opener" --close -- --close
check "closed, after --" "" "$(ls "$work/run/sheaf")"
"$opener" absent.grp 2>err
check "an absent archive" "1 sheaf-open-folder : absent.grp : fichier introuvable" "$? $(cat err)"
exit $fail
