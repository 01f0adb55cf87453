#!/usr/bin/env bash
# The Windows programs under Wine, against what a hostile archive or folder holds there: links
# made by the host (which Wine follows without marking them as links), names that Windows
# folds together, 8.3 aliases, arguments outside the code page, read-only and busy archives,
# long paths. One row a case: each builds its archive and folders in a scratch folder, runs
# the programs, and compares their status, their output and every file left, outside the
# folder written to as well.
#
#   windows.sh WINE SHEAF.EXE UNSHEAF.EXE TIENS.EXE
set -uo pipefail

WINE=$1 SHEAF=$(realpath "$2") UNSHEAF=$(realpath "$3") TIENS=$(realpath "$4")
# Wine reads the command line and file names as UTF-8; its ANSI code page stays 1252.
export LC_ALL=C.UTF-8
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
failures=0

# ---- An archive from its members, byte by byte: grp FILE NAME DATA [NAME DATA]... ----------
# NAME and DATA take printf %b escapes (\xe9).
le32() {
    printf '%b' "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
        $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}
entry() { # NAME OFFSET: 13 bytes of name and NULs, an ignored byte, the offset, 4 ignored
    local len
    len=$(printf '%b' "$1" | wc -c)
    printf '%b' "$1"
    head -c $((14 - len)) /dev/zero
    le32 "$2"
    head -c 4 /dev/zero
}
grp() {
    local out=$1 names=() datas=()
    shift
    while (($#)); do
        names+=("$1") datas+=("$2")
        shift 2
    done
    local n=$((${#names[@]} + 1))
    local pos=$((2 + 22 * n))
    {
        printf '%b' "$(printf '\\x%02x\\x%02x' $((n & 255)) $((n >> 8)))"
        for i in "${!names[@]}"; do
            entry "${names[$i]}" "$pos"
            pos=$((pos + $(printf '%b' "${datas[$i]}" | wc -c)))
        done
        entry '!SENTINEL!' "$pos"
        for d in "${datas[@]}"; do printf '%b' "$d"; done
    } >"$out"
}

# ---- Running and comparing -------------------------------------------------------------------
# run TOOL ARG...: the tool under Wine, from the current folder; its status, then standard
# output and standard error, CR LF read back as LF.
run() {
    local tool=$1
    shift
    "$WINE" "$tool" "$@" >"$SCRATCH/out" 2>"$SCRATCH/err"
    echo "status $?"
    tr -d '\r' <"$SCRATCH/out"
    tr -d '\r' <"$SCRATCH/err" | sed 's/^/! /'
}
sheaf() { run "$SHEAF" "$@"; }
unsheaf() { run "$UNSHEAF" "$@"; }

# Every entry below the folder but the archives, sorted: a link and its target, a folder, a
# file and its text (marked when it is read-only).
tree() {
    (cd "$1" && find . -mindepth 1 ! -name '*.grp' | LC_ALL=C sort | while read -r p; do
        p=${p#./}
        if [ -L "$p" ]; then
            echo "$p -> $(readlink "$p")"
        elif [ -d "$p" ]; then
            echo "$p/"
        else
            ro=""
            [ $((0$(stat -c %a "$p") & 0222)) -eq 0 ] && ro=" (lecture seule)"
            echo "$p$ro: $(cat "$p")"
        fi
    done)
}

# expect NAME EXPECTED ACTUAL
expect() {
    if [ "$2" != "$3" ]; then
        echo "FAIL $1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

# A fresh folder for a row, made the current one.
row() {
    rm -rf "${SCRATCH:?}/row"
    mkdir -p "$SCRATCH/row"
    cd "$SCRATCH/row" || exit 1
}

# ---- The rows --------------------------------------------------------------------------------

# A link to a folder outside: no member reaches through it, whoever extracts and from where.
for how in "sheaf -x -C in" "sheaf -x inside" "unsheaf inside"; do
    row
    mkdir in out
    ln -s ../out in/lnk
    grp a.grp 'lnk/f' 'F'
    case $how in
    "sheaf -x -C in") got=$(sheaf -x -C in a.grp) ;;
    "sheaf -x inside") got=$(cd in && sheaf -x ../a.grp) ;;
    "unsheaf inside") got=$(cd in && unsheaf ../a.grp) ;;
    esac
    case $how in
    unsheaf*) want="status 0
Unsheaf V0.91 (12/01/2003)
By the unsheaf developers; to report a problem, see README.md

Erreur d'ecriture du fichier lnk/f !!!

Total:1 fichiers 	1 octets " ;;
    *) want="status 1
! Erreur d'ecriture du fichier lnk/f !!!" ;;
    esac
    expect "folder link, $how: refused" "$want" "$got"
    expect "folder link, $how: nothing outside" "in/
in/lnk -> ../out
out/" "$(tree .)"
done

# A link to a file outside, as the member's name: the link is replaced, its target untouched.
for how in "unsheaf" "sheaf -x"; do
    row
    mkdir in out
    echo cible >out/target
    ln -s ../out/target in/flink
    grp a.grp 'flink' 'membre'
    case $how in
    unsheaf) got=$(cd in && unsheaf ../a.grp) want="status 0
Unsheaf V0.91 (12/01/2003)
By the unsheaf developers; to report a problem, see README.md

Extraction fichier flink	Position: 2E	Taille: 6 octets

Total:1 fichiers 	6 octets " ;;
    *) got=$(cd in && sheaf -x ../a.grp) want="status 0" ;;
    esac
    expect "file link, $how: extracted" "$want" "$got"
    expect "file link, $how: the link replaced, its target kept" "in/
in/flink: membre
out/
out/target: cible" "$(tree .)"
done

# Names that Windows takes for one file: the first member is written, the second reported
# rather than written over it; exact duplicates still replace one another, as on Linux.
for how in "sheaf -x" "unsheaf"; do
    row
    grp a.grp 'a.txt' 'un' 'A.TXT' 'deux' '\xe9.txt' 'trois' '\xc9.TXT' 'quatre' 'b' 'cinq' 'b' 'six'
    case $how in
    unsheaf) got=$(unsheaf a.grp) want="status 0
Unsheaf V0.91 (12/01/2003)
By the unsheaf developers; to report a problem, see README.md

Extraction fichier a.txt	Position: 9C	Taille: 2 octets
Erreur d'ecriture du fichier A.TXT !!!
Extraction fichier $(printf '\xe9').txt	Position: A2	Taille: 5 octets
Erreur d'ecriture du fichier $(printf '\xc9').TXT !!!
Extraction fichier b	Position: AD	Taille: 4 octets
Extraction fichier b	Position: B1	Taille: 3 octets

Total:6 fichiers 	24 octets " ;;
    *) got=$(sheaf -x a.grp) want="status 1
! Erreur d'ecriture du fichier A.TXT !!!
! Erreur d'ecriture du fichier $(printf '\xc9').TXT !!!" ;;
    esac
    expect "one name for Windows, $how: the later one reported" "$want" "$got"
    expect "one name for Windows, $how: the first one kept" "a.txt: un
b: six
é.txt: trois" "$(tree .)"
done

# 8.3 aliases: a member whose name is another file's short name does not reach that file.
for how in "sheaf -x" "unsheaf"; do
    row
    echo long >verylongfilename.dat
    grp a.grp 'VERY~VR4.DAT' 'alias' 'abcdefghi.tx' 'un' 'ABCD~WLL.TX' 'deux'
    case $how in
    unsheaf) got=$(unsheaf a.grp | grep -v '^Extraction') want="status 0
Unsheaf V0.91 (12/01/2003)
By the unsheaf developers; to report a problem, see README.md

Erreur d'ecriture du fichier VERY~VR4.DAT !!!
Erreur d'ecriture du fichier ABCD~WLL.TX !!!

Total:3 fichiers 	11 octets " ;;
    *) got=$(sheaf -x a.grp) want="status 1
! Erreur d'ecriture du fichier VERY~VR4.DAT !!!
! Erreur d'ecriture du fichier ABCD~WLL.TX !!!" ;;
    esac
    expect "8.3 alias, $how: refused" "$want" "$got"
    expect "8.3 alias, $how: the long names kept" "abcdefghi.tx: un
verylongfilename.dat: long" "$(tree .)"
done

# Arguments as typed: a character that the code page lacks is never fitted to a near one.
row
mkdir pd
echo a >pd/a.txt
echo macron >pd/ā.txt
echo aigu >pd/é.txt
grp d.grp 'a.txt' 'garde'
cp d.grp avant.grp
expect "argument outside the code page: -d refused" "status 1
! Le nom ?.txt n'a pas de forme exacte dans la page de code des archives !!!" "$(sheaf -d d.grp ā.txt)"
expect "argument outside the code page: -u refused" "status 1
! Nom de membre refuse pour le fichier pd/?.txt : pas de forme exacte dans la page de code des archives !!!" "$(sheaf -u d.grp pd/ā.txt)"
expect "argument outside the code page: -x refused" "status 1
! Le nom ?.txt n'a pas de forme exacte dans la page de code des archives !!!" "$(sheaf -x d.grp ā.txt)"
cmp -s d.grp avant.grp
expect "argument outside the code page: the archive unchanged" "0" "$?"
expect "argument in the code page: packed under its byte" "status 0
Ajout fichier $(printf '\xe9').txt	Position: 2E	Taille: 5 octets

Total:1 fichiers 	5 octets " "$(sheaf -c e.grp pd/é.txt)"
expect "argument in the code page: listed and chosen by its byte" "status 0
$(printf '\xe9').txt" "$(sheaf -t e.grp é.txt)"

# Packing a folder: a host link inside it is a link, refused, not packed as what it points to.
row
mkdir dir outside
echo dehors >outside/secret
echo dedans >dir/a
ln -s ../outside/secret dir/lnk
expect "packing a folder holding a host link: refused" "status 1
! Le dossier dir contient le lien lnk : une archive ne tient que des fichiers du dossier !!!" "$(sheaf -c p.grp dir)"
expect "packing a folder holding a host link: no archive" "" "$(ls ./*.grp 2>/dev/null)"

# A read-only archive is not changed, and stays read-only.
row
echo f >f
grp u.grp 'old' 'vieux'
chmod a-w u.grp
cp u.grp avant.grp
expect "read-only archive: -u refused" "status 1
! Erreur d'acces au fichier u.grp : acces refuse !!!" "$(sheaf -u u.grp f)"
expect "read-only archive: -d refused" "status 1
! Erreur d'acces au fichier u.grp : acces refuse !!!" "$(sheaf -d u.grp old)"
cmp -s u.grp avant.grp
expect "read-only archive: unchanged and still read-only" "0 444" "$? $(stat -c %a u.grp)"

# Long paths: any folder that exists takes members, in the \\?\ form too.
row
long=$(printf 'd%.0s' {1..120})/$(printf 'e%.0s' {1..114})
longer=$(printf 'f%.0s' {1..150})/$(printf 'g%.0s' {1..122})
mkdir -p "$long" "$longer/sub"
grp a.grp 'abcdefghijkl' 'douze'
grp s.grp 'sub/f' 'dessous'
expect "a 235-character folder: extracted" "status 0" "$(sheaf -x -C "$long" a.grp)"
expect "a 273-character folder: extracted" "status 0" "$(sheaf -x -C "$longer" a.grp)"
windows='\\?\Z:'$(pwd | tr / '\\')'\'$(echo "$longer" | tr / '\\')
expect "a \\\\?\\ folder, a member in a subfolder: extracted" "status 0" "$(sheaf -x -C "$windows" s.grp)"
expect "long paths: every member where its name says" "$long/abcdefghijkl: douze
$longer/abcdefghijkl: douze
$longer/sub/f: dessous" "$(tree . | grep -v '/$')"

# An archive that another program holds open: the change says the file is in use.
row
echo f >f
grp u.grp 'old' 'vieux'
cp u.grp avant.grp
"$WINE" "$TIENS" u.grp >"$SCRATCH/tiens.out" 2>/dev/null &
holder=$!
for _ in $(seq 100); do
    grep -q ouvert "$SCRATCH/tiens.out" 2>/dev/null && break
    sleep 0.1
done
got=$(sheaf -u u.grp f)
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
expect "archive in use: the reason told" "status 1
! Erreur d'ecriture du fichier u.grp : fichier utilise par un autre programme !!!" "$got"
cmp -s u.grp avant.grp
expect "archive in use: unchanged, nothing left aside" "0
f: f" "$?
$(tree .)"

# Two packings with no mode into one absent archive at once, ten times: exactly one makes it,
# whole, and the other keeps it and says so (the rename replaces no file that came meanwhile).
row
head -c $((8 << 20)) /dev/urandom >big
echo s >small
"$WINE" "$SHEAF" seul-big.grp big >/dev/null 2>&1
"$WINE" "$SHEAF" seul-small.grp small >/dev/null 2>&1
existe="L'archive a.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!"
for tour in $(seq 10); do
    rm -f a.grp
    "$WINE" "$SHEAF" a.grp big >/dev/null 2>"$SCRATCH/e1" &
    premier=$!
    "$WINE" "$SHEAF" a.grp small >/dev/null 2>"$SCRATCH/e2"
    s2=$?
    wait "$premier"
    s1=$?
    case "$s1 $s2" in
    "0 1") gagnant=big perdant=e2 ;;
    "1 0") gagnant=small perdant=e1 ;;
    *) gagnant=aucun perdant=e1 ;;
    esac
    cmp -s a.grp "seul-$gagnant.grp"
    got="$? $(tr -d '\r' <"$SCRATCH/$perdant")"
    [ "$got" = "0 $existe" ] || break
done
expect "two packings at once: one archive, whole, the other refused (round $tour)" "0 $existe" "$got"
expect "two packings at once: nothing left aside" "a.grp
big
seul-big.grp
seul-small.grp
small" "$(ls -A | LC_ALL=C sort)"

echo "$failures failed"
[ "$failures" -eq 0 ]
