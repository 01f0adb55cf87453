#!/usr/bin/env bash
# The Windows programs under Wine, against what a hostile archive or folder holds there: links
# made by the host (which Wine follows without marking them as links), names that Windows
# folds together, 8.3 aliases, arguments outside the code page, read-only and busy archives,
# long paths. One row a case: each builds its archive and folders in a scratch folder, runs
# the programs, and compares their status, their output and every file left, outside the
# folder written to as well.
#
#   windows.sh WINE SHEAF.EXE UNSHEAF.EXE HOLD_OPEN.EXE
set -uo pipefail

WINE=$1 SHEAF=$(realpath "$2") UNSHEAF=$(realpath "$3") HOLD_OPEN=$(realpath "$4")
# Wine reads the command line and file names as UTF-8; its ANSI code page stays 1252.
export LC_ALL=C.UTF-8
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

# ---- An archive from its members, byte by byte: grp FILE NAME DATA [NAME DATA]... ----------
# NAME and DATA take printf %b escapes (\xe9).
little_endian_32() {
    printf '%b' "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
        $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}
entry() { # NAME OFFSET: 13 bytes of name and NULs, an ignored byte, the offset, 4 ignored
    local len
    len=$(printf '%b' "$1" | wc -c)
    printf '%b' "$1"
    head -c $((14 - len)) /dev/zero
    little_endian_32 "$2"
    head -c 4 /dev/zero
}
grp() {
    local out=$1 names=() contents=()
    shift
    while (($#)); do
        names+=("$1") contents+=("$2")
        shift 2
    done
    local n=$((${#names[@]} + 1))
    local pos=$((2 + 22 * n))
    {
        printf '%b' "$(printf '\\x%02x\\x%02x' $((n & 255)) $((n >> 8)))"
        for i in "${!names[@]}"; do
            entry "${names[$i]}" "$pos"
            pos=$((pos + $(printf '%b' "${contents[$i]}" | wc -c)))
        done
        entry '!SENTINEL!' "$pos"
        for d in "${contents[@]}"; do printf '%b' "$d"; done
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
# members ARCHIVE: the archive's members, one a line, in its order.
members() { "$WINE" "$SHEAF" -t "$1" 2>&1 | tr -d '\r'; }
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
            read_only=""
            [ $((0$(stat -c %a "$p") & 0222)) -eq 0 ] && read_only=" (lecture seule)"
            echo "$p$read_only: $(cat "$p")"
        fi
    done)
}

# shellcheck source=expect.sh
. "$(dirname "$0")/expect.sh"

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
! Erreur d'ecriture du fichier lnk/f : fichier introuvable !!!" ;;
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
! Erreur d'ecriture du fichier A.TXT : acces refuse !!!
! Erreur d'ecriture du fichier $(printf '\xc9').TXT : acces refuse !!!" ;;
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
! Erreur d'ecriture du fichier VERY~VR4.DAT : acces refuse !!!
! Erreur d'ecriture du fichier ABCD~WLL.TX : acces refuse !!!" ;;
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

# hold ARG...: hold_open in the background, once it has its hold; its process in holder.
hold() {
    "$WINE" "$HOLD_OPEN" "$@" >"$SCRATCH/hold_open.out" 2>/dev/null &
    holder=$!
    for _ in $(seq 100); do
        grep -q ouvert "$SCRATCH/hold_open.out" 2>/dev/null && break
        sleep 0.1
    done
}
unhold() {
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
}

# An archive that another program holds open: --no-wait says the file is in use before anything
# is written; a change that waits says so, and is made once the other program is gone.
row
echo f >f
grp u.grp 'old' 'vieux'
cp u.grp avant.grp
hold u.grp
got=$(sheaf --no-wait -u u.grp f)
expect "archive in use, --no-wait: the reason told" "status 1
! Erreur d'acces au fichier u.grp : fichier utilise par un autre programme !!!" "$got"
cmp -s u.grp avant.grp
expect "archive in use, --no-wait: unchanged, nothing left aside" "0
f: f" "$?
$(tree .)"
rm -f "$SCRATCH/waiting"
"$WINE" "$SHEAF" -u u.grp f >/dev/null 2>"$SCRATCH/waiting" &
changer=$!
for _ in $(seq 100); do
    grep -q attente "$SCRATCH/waiting" 2>/dev/null && break
    sleep 0.1
done
told=$(tr -d '\r' <"$SCRATCH/waiting")
unhold
wait "$changer"
expect "archive in use, waited for: told, then changed once it is free" "status 0
L'archive u.grp est tenue par un autre programme : attente (Ctrl-C pour arreter)...
old
f" "status $?
$told
$(members u.grp)"

# The same while sheaf itself reads the archive (-xO into a FIFO whose reader takes nothing):
# -u waits, says so, and Ctrl-C ends the wait by the signal, the archive unchanged, nothing
# aside.
row
echo f >f
grp u.grp 'old' "$(head -c 300000 /dev/zero | tr '\0' 'x')"
cp u.grp avant.grp
mkfifo fifo
sleep 60 <fifo &
stalled=$!
"$WINE" "$SHEAF" -xO u.grp old >fifo 2>/dev/null &
reader=$!
sleep 2
rm -f "$SCRATCH/waiting"
"$WINE" "$SHEAF" -u u.grp f >/dev/null 2>"$SCRATCH/waiting" &
changer=$!
for _ in $(seq 100); do
    grep -q attente "$SCRATCH/waiting" 2>/dev/null && break
    sleep 0.1
done
kill -INT "$changer"
wait "$changer"
status=$?
kill "$reader" "$stalled" 2>/dev/null
wait "$reader" "$stalled" 2>/dev/null
cmp -s u.grp avant.grp
expect "archive read by sheaf -x: -u waits, says so, Ctrl-C ends it" "3 0
L'archive u.grp est tenue par un autre programme : attente (Ctrl-C pour arreter)...
avant.grp f fifo u.grp" "$status $?
$(tr -d '\r' <"$SCRATCH/waiting")
$(echo $(ls -A))"

# A reader that comes while -u writes the new archive (a thousand files, seconds under Wine):
# the rename waits for it rather than failing, and Ctrl-C ends that wait, nothing aside.
row
mkdir d
for i in $(seq 1000); do echo "$i" >"d/$i"; done
grp u.grp 'old' "$(head -c 300000 /dev/zero | tr '\0' 'x')"
cp u.grp avant.grp
mkfifo fifo
sleep 60 <fifo &
stalled=$!
"$WINE" "$SHEAF" -u u.grp d >/dev/null 2>"$SCRATCH/waiting" &
changer=$!
for _ in $(seq 600); do
    [ -n "$(ls -A | grep '^\.u\.grp\.')" ] && break
    sleep 0.05
done
"$WINE" "$SHEAF" -xO u.grp old >fifo 2>/dev/null &
reader=$!
# Past the end of the packing, which the rename then waits at: the file written aside stops
# growing.
size=-1
for _ in $(seq 120); do
    sleep 0.5
    now=$(cat .u.grp.* 2>/dev/null | wc -c)
    [ "$now" = "$size" ] && break
    size=$now
done
kill -0 "$changer" 2>/dev/null
waiting=$?
kill -INT "$changer"
wait "$changer"
status=$?
kill "$reader" "$stalled" 2>/dev/null
wait "$reader" "$stalled" 2>/dev/null
cmp -s u.grp avant.grp
expect "a reader during -u: the rename waits, Ctrl-C ends it, the archive unchanged" "0 3 0
avant.grp d fifo u.grp" "$waiting $status $?
$(echo $(ls -A))"

# A stranger who knows only the archive's path, not its bytes, holds the pipe named from that
# path, as its one instance: no change waits for it.
row
echo f >f
grp s.grp 'old' 'vieux'
hold -pipe s.grp
got=$(timeout 60 "$WINE" "$SHEAF" --no-wait -u s.grp f 2>&1 | tr -d '\r' | head -1; members s.grp)
unhold
expect "the lock's old name held by a stranger: the change made" "Ajout fichier f	Position: 49	Taille: 2 octets
old
f" "$got"

# ---- Names that Windows folds beyond ASCII; -T lists as Windows editors and shells write them

# A file whose name is a member's but for the case of an accented letter: -u replaces that
# member where it stands, under the file's name, rather than adding a second one.
row
echo nouveau >CAFÉ.TXT
grp a.grp 'caf\xe9.txt' 'vieux' 'b' 'B'
expect "non-ASCII case, -u: the member replaced" "status 0
Remplacement fichier CAF$(printf '\xc9').TXT	Position: 44	Taille: 8 octets

Total:2 fichiers 	9 octets " "$(sheaf -u a.grp CAFÉ.TXT)"
expect "non-ASCII case, -u: one member of that name" "status 0
CAF$(printf '\xc9').TXT
b" "$(sheaf -t a.grp)"

# Two files of one such name: refused before anything is written.
row
mkdir d1 d2
echo un >d1/ÿz
echo deux >d2/ŸZ
expect "non-ASCII case, packing two: refused" "status 1
! Nom de membre en double : $(printf '\x9f')Z (fichiers d1/$(printf '\xff')z et d2/$(printf '\x9f')Z) !!!" "$(sheaf p.grp d1/ÿz d2/ŸZ)"
expect "non-ASCII case, packing two: no archive" "" "$(ls ./*.grp 2>/dev/null)"

# --check: each pair that Windows folds is an error; the division and multiplication signs
# and the sharp s are no letters' cases.
row
grp c.grp '\xe9.txt' 1 '\xc9.TXT' 2 '\xffz' 3 '\x9fZ' 4 '\x9a' 5 '\x8a' 6 '\x9c' 7 '\x8c' 8 \
    '\x9e' 9 '\x8e' a '\xf7' b '\xd7' c '\xdf' d
dup() { echo "Erreur, entree $1 \"$(printf "$2")\" a l'octet $3 : deux membres d'un meme nom sous Windows (avec l'entree $(($1 - 1)))"; }
expect "non-ASCII case, --check: each pair an error" "status 1
$(dup 2 '\xc9.TXT' 24)
$(dup 4 '\x9fZ' 68)
$(dup 6 '\x8a' 112)
$(dup 8 '\x8c' 156)
$(dup 10 '\x8e' 200)
c.grp : 5 erreurs, 0 remarque" "$(sheaf --check c.grp)"

# Extraction agrees with the check: the file system takes each pair for one file, and the
# later member is reported, not written over the first.
row
grp x.grp '\xffz' 'un' '\x9fZ' 'deux' '\x9a' 'trois' '\x8a' 'quatre' '\x9c' 'cinq' '\x8c' 'six' \
    '\x9e' 'sept' '\x8e' 'huit' '\xf7' 'div' '\xd7' 'mul'
expect "non-ASCII case, -x: the later of each pair reported" "status 1
! Erreur d'ecriture du fichier $(printf '\x9f')Z : acces refuse !!!
! Erreur d'ecriture du fichier $(printf '\x8a') : acces refuse !!!
! Erreur d'ecriture du fichier $(printf '\x8c') : acces refuse !!!
! Erreur d'ecriture du fichier $(printf '\x8e') : acces refuse !!!" "$(sheaf -x x.grp)"
expect "non-ASCII case, -x: the first of each pair kept" "$(printf '%s\n' '×: mul' '÷: div' 'ÿz: un' 'œ: cinq' 'š: trois' 'ž: sept' | LC_ALL=C sort)" "$(tree .)"

# -T lists: packed from each encoding, then listed. listed LIST [< STDIN]: the members packed.
row
echo un >é.txt
echo deux >b.txt
echo trois >'Ã©.txt'
echo virgule >'‚.txt'
packed() {
    local got
    got=$(sheaf -c l.grp -T "$@" | head -1)
    echo "$got"
    [ "$got" = "status 0" ] && sheaf -t l.grp | tail -n +2
    rm -f l.grp
}
printf '\xef\xbb\xbf\xc3\xa9.txt\r\nb.txt\r\n' >utf8.lst
expect "-T, UTF-8 with a byte order mark (Notepad): every line" "status 0
$(printf '\xe9').txt
b.txt" "$(packed utf8.lst)"
{ printf '\xff\xfe'; printf 'é.txt\r\nb.txt\r\n' | iconv -f UTF-8 -t UTF-16LE; } >le.lst
expect "-T, UTF-16 LE (PowerShell 5 >): every line" "status 0
$(printf '\xe9').txt
b.txt" "$(packed le.lst)"
{ printf '\xfe\xff'; printf 'b.txt\né.txt' | iconv -f UTF-8 -t UTF-16BE; } >be.lst
expect "-T, UTF-16 BE: every line" "status 0
b.txt
$(printf '\xe9').txt" "$(packed be.lst)"
# U+201A is 1A 20 in UTF-16 LE: 0x1A would end standard input read as text.
{ printf '\xff\xfe'; printf '‚.txt\r\nb.txt\r\n' | iconv -f UTF-8 -t UTF-16LE; } >stdin.lst
expect "-T -, UTF-16 LE on standard input: every line" "status 0
$(printf '\x82').txt
b.txt" "$(packed - <stdin.lst)"
# No mark, and one line that is not UTF-8: the whole list is in the code page, the line whose
# bytes happen to be UTF-8 too included.
printf '\xc3\xa9.txt\r\n\xe9.txt\r\n' >cp1252.lst
expect "-T, code page 1252 without a mark: decided for the whole list" "status 0
$(printf '\xc3\xa9').txt
$(printf '\xe9').txt" "$(packed cp1252.lst)"
printf '\xc3\xa9.txt\nb.txt\n' >utf8sans.lst
expect "-T, UTF-8 without a mark: read as UTF-8" "status 0
$(printf '\xe9').txt
b.txt" "$(packed utf8sans.lst)"

# A console whose code page is 850, as cmd's is in Western Europe: names are shown as the
# letters they are. Only where script(1) gives Wine a terminal, and so a console. Wine's own C
# runtime converts bytes for the console too, so this row holds with bytes written as they
# are; on Windows a console shows those bytes in its own code page (0xE9 as U+00DA).
if command -v script >/dev/null; then
    row
    grp k.grp 'caf\xe9.txt' 'un' '\xffz' 'deux'
    cp "$SHEAF" sheaf.exe
    got=$(LC_ALL=C.UTF-8 timeout 60 script -qc "\"$WINE\" cmd /c \"chcp 850 >NUL & sheaf.exe -t k.grp & sheaf.exe -d k.grp ŸZ.txt\"" /dev/null |
        sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r')
    expect "a console in code page 850: names as their letters" "café.txt
ÿz
Membre absent de l'archive : ŸZ.txt !!!" "$got"
fi

# ==== Changes and extraction against the Windows system layer: the lock on a change, links as
# archives, drive-relative archives, read-only files, list files in long paths ===========


# Changes at once: each waits for the one before it and none is lost, with every status 0.
# Each round starts two additions and a deletion together on one archive; then a creation
# onto the archive and an addition, which may end in either order but never with the addition
# made to the archive that the creation replaced.
row
grp r.grp 'd1' 'x' 'd2' 'x' 'd3' 'x' 'd4' 'x' 'd5' 'x' 'd6' 'x' 'd7' 'x' 'd8' 'x'
statuses="" wanted="" refused=""
for k in 1 2 3 4 5 6 7 8; do
    echo "$k" >"a$k"
    echo "$k" >"b$k"
    "$WINE" "$SHEAF" -u r.grp "a$k" >"$SCRATCH/race1" 2>&1 &
    one=$!
    "$WINE" "$SHEAF" -u r.grp "b$k" >"$SCRATCH/race2" 2>&1 &
    two=$!
    "$WINE" "$SHEAF" -d r.grp "d$k" >"$SCRATCH/race3" 2>&1 &
    three=$!
    for p in $one $two $three; do
        wait "$p"
        statuses+=" $?"
    done
    refused+=$(cat "$SCRATCH"/race[123] | tr -d '\r' | grep -v -e '^Ajout' -e '^Suppression' \
        -e '^Total' -e '^$')
    wanted+=" 0 0 0"
done
expect "changes at once: every one exits 0, none refused" "$wanted" "$statuses$refused"
expect "changes at once: every change kept" "$(printf '%s\n' a{1..8} b{1..8} | LC_ALL=C sort)" \
    "$(members r.grp | LC_ALL=C sort)"
statuses="" wanted="" outcomes=""
for k in 1 2 3 4 5 6 7 8; do
    echo "$k" >"c$k"
    echo "$k" >"u$k"
    "$WINE" "$SHEAF" -c r.grp "c$k" >/dev/null 2>&1 &
    one=$!
    "$WINE" "$SHEAF" -u r.grp "u$k" >/dev/null 2>&1 &
    two=$!
    wait "$one"
    statuses+=" $?"
    wait "$two"
    statuses+=" $?"
    wanted+=" 0 0"
    got=$(members r.grp | LC_ALL=C sort | tr '\n' ' ')
    case $got in
    "c$k " | "c$k u$k ") ;;
    *) outcomes+="round $k: $got" ;;
    esac
done
expect "creation and addition at once: both exit 0, in one order or the other" \
    "$wanted" "$statuses$outcomes"

# An archive given as a host link: the change goes to the file it names, and the link stays.
row
mkdir real
echo f >f
echo g >g
grp real/a.grp 'old' 'vieux'
ln -s real/a.grp l.grp
expect "archive as a link: -u changes the file it names" "status 0
Ajout fichier f	Position: 49	Taille: 2 octets

Total:2 fichiers 	7 octets 
old
f" "$(sheaf -u l.grp f; members real/a.grp)"
expect "archive as a link: -d changes the file it names" "status 0
Suppression fichier old	Position: 44	Taille: 5 octets

Total:1 fichiers 	2 octets 
f" "$(sheaf -d l.grp old; members real/a.grp)"
expect "archive as a link: -c replaces the file it names" "status 0
Ajout fichier g	Position: 2E	Taille: 2 octets

Total:1 fichiers 	2 octets 
g" "$(sheaf -c l.grp g; members real/a.grp)"
expect "archive as a link: still the link" "real/a.grp" "$(readlink l.grp)"

# An archive named relative to a drive's current folder, or in any other spelling: the
# temporary file goes beside the archive, never into the current folder under a name holding
# ':'. The current folder is on another file system where one is at hand, so that a temporary
# file made there cannot be renamed onto the archive. C: has its root as its current folder.
drive_c=${WINEPREFIX:-$HOME/.wine}/drive_c
elsewhere=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
folder_on_c=$(mktemp -d "$drive_c/sheafXXXXXX")
trap 'rm -rf "$SCRATCH" "$elsewhere" "$folder_on_c" "$folder_on_c.grp"' EXIT
cd "$elsewhere" || exit 1
echo f >f
folder_name=${folder_on_c##*/}
for spelling in "C:$folder_name.grp" "C:$folder_name\\a.grp" "C:\\$folder_name\\.\\b.grp" "\\\\?\\C:\\$folder_name\\c.grp" \
    "//./C:/$folder_name/d.grp" "//?/C:/$folder_name/e.grp"; do
    case $spelling in
    "C:$folder_name.grp") target=$folder_on_c.grp ;;
    *) target=$folder_on_c/${spelling: -5} ;;
    esac
    grp "$target" 'old' 'vieux'
    got=$(sheaf -u "$spelling" f | head -1; members "$target"; ls -A . "$folder_on_c" | grep -v '\.grp$')
    expect "archive spelt $spelling: changed, no file left aside" "status 0
old
f
.:
f

$folder_on_c:" "$got"
done
rm "$folder_on_c.grp"
got=$(sheaf -c "C:$folder_name.grp" f | head -1; members "$folder_on_c.grp"; ls -A .)
expect "archive spelt relative to C:, created" "status 0
f
f" "$got"

# A read-only file where a member goes: Windows writes it for no user, so both programs take it
# for one that cannot be written (Wine would let root write it), keep it, and go on.
for how in "sheaf -x" "unsheaf"; do
    row
    echo ancien >f
    chmod a-w f
    grp a.grp 'f' 'nouveau' 'g' 'deux'
    case $how in
    unsheaf) got=$(unsheaf a.grp) want="status 0
Unsheaf V0.91 (12/01/2003)
By the unsheaf developers; to report a problem, see README.md

Erreur d'ecriture du fichier f !!!
Extraction fichier g	Position: 4B	Taille: 4 octets

Total:2 fichiers 	11 octets " ;;
    *) got=$(sheaf -x a.grp) want="status 1
! Erreur d'ecriture du fichier f : acces refuse !!!" ;;
    esac
    expect "read-only file, $how: refused, the run goes on" "$want" "$got"
    expect "read-only file, $how: kept" "f (lecture seule): ancien
g: deux" "$(tree .)"
done

# A read-only archive that a creation would replace: Windows renames nothing onto it, whoever
# the user (Wine would let root), so it is refused before anything is written.
row
echo f >f
grp u.grp 'old' 'vieux'
chmod a-w u.grp
cp -p u.grp avant.grp
expect "read-only archive: -c refused" "status 1
! Erreur d'ecriture du fichier u.grp : acces refuse !!!" "$(sheaf -c u.grp f)"
cmp -s u.grp avant.grp
expect "read-only archive: -c leaves it unchanged and read-only, nothing aside" "0 444
f: f" "$? $(stat -c %a u.grp)
$(tree .)"

# A list of files in a folder past MAX_PATH, opened in the form that the library opens paths in.
row
deep=$(printf 'h%.0s' {1..150})/$(printf 'i%.0s' {1..122})
mkdir -p "$deep"
echo f >f
echo f >"$deep/liste"
expect "a list in a 273-character folder: read" "status 0
Ajout fichier f	Position: 2E	Taille: 2 octets

Total:1 fichiers 	2 octets " "$(sheaf -c t.grp -T "$deep/liste")"
# Two packings with no mode into one absent archive at once, ten times: exactly one makes it,
# whole, and the other keeps it and says so (the rename replaces no file that came meanwhile).
row
head -c $((8 << 20)) /dev/urandom >big
echo s >small
"$WINE" "$SHEAF" seul-big.grp big >/dev/null 2>&1
"$WINE" "$SHEAF" seul-small.grp small >/dev/null 2>&1
exists_message="L'archive a.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!"
for round in $(seq 10); do
    rm -f a.grp
    "$WINE" "$SHEAF" a.grp big >/dev/null 2>"$SCRATCH/e1" &
    first_pid=$!
    "$WINE" "$SHEAF" a.grp small >/dev/null 2>"$SCRATCH/e2"
    second_status=$?
    wait "$first_pid"
    first_status=$?
    case "$first_status $second_status" in
    "0 1") winner=big loser=e2 ;;
    "1 0") winner=small loser=e1 ;;
    *) winner=aucun loser=e1 ;;
    esac
    cmp -s a.grp "seul-$winner.grp"
    got="$? $(tr -d '\r' <"$SCRATCH/$loser")"
    [ "$got" = "0 $exists_message" ] || break
done
expect "two packings at once: one archive, whole, the other refused (round $round)" "0 $exists_message" "$got"
expect "two packings at once: nothing left aside" "a.grp
big
seul-big.grp
seul-small.grp
small" "$(ls -A | LC_ALL=C sort)"

# Two creations of one absent archive at once, through two spellings of it (the folder and a
# host link to it; C: and the drive of the host's root, Z:), and through one: each replacing one (-c) is made, one after the other; a
# creation with no mode beside a -c is made or finds the archive there, never a refusal.
row
mkdir real
ln -s real l
echo 1 >one
echo 2 >two
outcomes="" wanted=""
for round in $(seq 8); do
    rm -f real/n.grp
    "$WINE" "$SHEAF" -c real/n.grp one >/dev/null 2>"$SCRATCH/e1" &
    first_pid=$!
    "$WINE" "$SHEAF" -c l/n.grp two >/dev/null 2>"$SCRATCH/e2"
    second_status=$?
    wait "$first_pid"
    outcomes+=" $? $second_status$(tr -d '\r' <"$SCRATCH/e1")$(tr -d '\r' <"$SCRATCH/e2")"
    rm -f "$folder_on_c/n.grp"
    "$WINE" "$SHEAF" -c "C:\\$folder_name\\n.grp" one >/dev/null 2>"$SCRATCH/e1" &
    first_pid=$!
    "$WINE" "$SHEAF" -c "Z:$(echo "$folder_on_c" | tr / '\\')\\n.grp" two >/dev/null 2>"$SCRATCH/e2"
    second_status=$?
    wait "$first_pid"
    outcomes+=" $? $second_status$(tr -d '\r' <"$SCRATCH/e1")$(tr -d '\r' <"$SCRATCH/e2")"
    rm -f real/n.grp "$folder_on_c/n.grp"
    "$WINE" "$SHEAF" real/n.grp one >/dev/null 2>"$SCRATCH/e1" &
    first_pid=$!
    "$WINE" "$SHEAF" -c real/n.grp two >/dev/null 2>"$SCRATCH/e2"
    second_status=$?
    wait "$first_pid"
    first_status=$?
    # The creation with no mode may come second and find the archive: its status is 1 then.
    case "$first_status $(tr -d '\r' <"$SCRATCH/e1")" in
    "0 " | "1 L'archive real/n.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!") ;;
    *) outcomes+=" [$first_status $(tr -d '\r' <"$SCRATCH/e1")]" ;;
    esac
    outcomes+=" $second_status$(tr -d '\r' <"$SCRATCH/e2")"
    wanted+=" 0 0 0 0 0"
done
expect "two creations of one absent archive at once: each made or told it is there" \
    "$wanted" "$outcomes"
expect "two creations of one absent archive at once: nothing left aside" "l -> real
one: 1
real/
two: 2" "$(tree .)"

# The lock of a creation of an absent archive, held while a thousand files are packed into it:
# a creation through another spelling of the same path finds it held.
row
mkdir real d
ln -s real l
for i in $(seq 1000); do echo "$i" >"d/$i"; done
echo 1 >one
for spelling in "l/n.grp" "Z:$(pwd | tr / '\\')\\real\\N.GRP" "C:\\$folder_name\\n.grp"; do
    case $spelling in
    C:*) first="Z:$(echo "$folder_on_c" | tr / '\\')\\n.grp" aside=$folder_on_c ;;
    *) first=real/n.grp aside=real ;;
    esac
    rm -f real/n.grp "$folder_on_c/n.grp"
    "$WINE" "$SHEAF" -c "$first" d >/dev/null 2>&1 &
    first_pid=$!
    for _ in $(seq 600); do
        [ -n "$(ls -A "$aside" | grep '^\.n\.grp\.')" ] && break
        sleep 0.05
    done
    got=$(sheaf --no-wait -c "$spelling" one)
    wait "$first_pid"
    expect "a creation's lock, held through $first: held through $spelling" "status 1
! L'archive $spelling est en cours de changement par un autre programme !!!" "$got"
done
rm -f "$folder_on_c/n.grp"

# A run killed outright while it writes the new archive (TerminateProcess, kill -9): the system
# removes what it was writing aside. A thousand files to pack, which under Wine takes seconds.
row
mkdir d
for i in $(seq 1000); do echo "$i" >"d/$i"; done
grp a.grp 'old' 'vieux'
for how in "-c" "-u"; do
    "$WINE" "$SHEAF" "$how" a.grp d >/dev/null 2>&1 &
    run_pid=$!
    for _ in $(seq 600); do
        [ -n "$(ls -A | grep '^\.a\.grp\.')" ] && break
        sleep 0.05
    done
    kill -9 "$run_pid"
    wait "$run_pid" 2>/dev/null
    # The system's own clean-up of the process's handles comes a moment after it ends.
    for _ in $(seq 100); do
        [ -z "$(ls -A | grep '^\.a\.grp\.')" ] && break
        sleep 0.1
    done
    expect "$how killed outright: the archive as it was, nothing left aside" "old
a.grp d" "$(members a.grp; echo $(ls -A))"
done

# ==== Attacks on the change lock, the spellings of a path, long names and the console ========

# An archive whose name is near the longest a file may have (251 of 255): its temporary file,
# which adds 14 characters, still gets a name that the system takes.
row
echo f >f
long_grp=$(printf 'n%.0s' {1..247}).grp
got=$(sheaf -c "$long_grp" f | head -1; sheaf -u "$long_grp" f | head -1; members "$long_grp"; ls -A | grep -v '\.grp$')
expect "an archive of a 251-character name: created and changed, nothing left aside" "status 0
status 0
f
f" "$got"

# A list named as a device path spelt with '/', which the system takes as it takes the same path
# with backslashes: read, not taken for a server's share.
row
echo f >f
echo f >liste
expect "a list spelt //?/Z:/...: read" "status 0
f" "$(sheaf -c t.grp -T "//?/Z:$(pwd)/liste" | head -1; members t.grp)"

# Bytes that code page 1252 makes C1 controls, in names listed to a console: each shown as '?',
# as the console would otherwise pass them on to the terminal as controls (U+008D moves up a
# line, U+009D and U+0090 start a command string). Only where script(1) gives Wine a terminal.
if command -v script >/dev/null; then
    row
    grp k.grp 'a\x8db' 'un' 'c\x9dd' 'deux' 'e\x90f' 'trois' 'g\x81\x8fh' 'quatre'
    cp "$SHEAF" sheaf.exe
    got=$(LC_ALL=C.UTF-8 timeout 60 script -qc "\"$WINE\" cmd /c \"sheaf.exe -t k.grp\"" /dev/null |
        sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r')
    expect "C1 controls in names, listed to a console: shown as ?" "a?b
c?d
e?f
g??h" "$got"
fi

# A device as the archive (NUL, which the system names \\.\NUL): no regular file, as /dev/null
# is none on POSIX, for a listing, a change and a creation alike.
row
echo f >f
expect "NUL as the archive: not a regular file" "status 1
! Le fichier NUL n'est pas un fichier ordinaire !!!
status 1
! Le fichier NUL n'est pas un fichier ordinaire !!!
status 1
! Erreur d'ecriture du fichier NUL : ce n'est pas un fichier ordinaire !!!" \
    "$(sheaf -t NUL; sheaf -u NUL f; sheaf -c NUL f)"

# Standard input and output as the archive ("-"): bytes as they are (CR LF, Ctrl-Z), no text
# mode either way; through a pipe, listed and extracted as the file is; -c - writes the file's
# bytes.
row
grp a.grp 'crlf' 'a\r\nb\x1a\nc' 'b' 'B'
expect "a pipe as the archive: listed" "status 0
         7  00000044  crlf
         1  0000004B  b" "$(cat a.grp | sheaf -tv -)"
expect "a pipe as the archive: extracted" "status 0" "$(cat a.grp | sheaf -x -)"
printf 'a\r\nb\x1a\nc' | cmp -s - crlf
expect "a pipe as the archive: the bytes as they are" "0" "$?"
"$WINE" "$SHEAF" -c - crlf b 2>/dev/null | cat >p.grp
cmp -s p.grp a.grp
expect "-c - into a pipe: the bytes of the archive" "0" "$?"

# Ctrl-C (SIGINT, which Wine hands to the console's handler) while a run waits on a pipe: it
# ends the run by the signal (status 3, the C runtime's for it), while the pipe's other end is
# still there, and leaves nothing aside. A pipe whose writer sends nothing, or a FIFO whose
# reader takes nothing.
row
grp x.grp 'x' "$(head -c 4096 /dev/zero | tr '\0' 'x')"
head -c $((8 << 20)) /dev/urandom >big
for how in "sheaf -x -" "sheaf -t -" "sheaf -c - big" "sheaf -xO x.grp"; do
    rm -f fifo
    mkfifo fifo
    case $how in
    "sheaf -x -" | "sheaf -t -") # reading from a writer that sends nothing
        sleep 60 >fifo &
        other=$!
        "$WINE" "$SHEAF" ${how#sheaf } <fifo >/dev/null 2>&1 &
        ;;
    *) # writing to a reader that takes nothing
        sleep 60 <fifo &
        other=$!
        # -xO writes what the pipe takes, then waits: the member is bigger than that.
        [ "$how" = "sheaf -xO x.grp" ] && grp x.grp 'x' "$(head -c 300000 /dev/zero | tr '\0' 'x')"
        "$WINE" "$SHEAF" ${how#sheaf } >fifo 2>/dev/null &
        ;;
    esac
    run_pid=$!
    # Once the program runs: its DLL mapped, then a moment for main to start.
    for _ in $(seq 100); do
        grep -q libsheaf.dll "/proc/$run_pid/maps" 2>/dev/null && break
        sleep 0.1
    done
    sleep 1
    kill -INT "$run_pid"
    wait "$run_pid"
    status=$?
    kill -0 "$other" 2>/dev/null
    expect "Ctrl-C while $how waits on a pipe: ended by it, the other end still there" "3 0" \
        "$status $?"
    kill "$other" 2>/dev/null
    wait "$other" 2>/dev/null
    expect "Ctrl-C while $how waits on a pipe: nothing left aside" "big fifo x.grp" "$(echo $(ls -A))"
done

# NUL as standard output: a device, no console, that takes an archive as a file does.
row
echo f >f
cp "$SHEAF" sheaf.exe
expect "-c - to NUL: written" "status 0
! Ajout fichier f	Position: 2E	Taille: 2 octets
! 
! Total:1 fichiers 	2 octets " "$(run cmd /c 'sheaf.exe -c - f > NUL')"

# Data that go back in a pipe, past what the reader keeps of the stream: read through a spool
# in the folder, which goes with the run.
row
mkdir out
{
    printf '\x04\x00'
    entry one 90
    entry two 100090
    entry three 50090
    entry '!SENTINEL!' 150090
    head -c 150000 /dev/zero | tr '\0' 'x'
} >o.grp
expect "data going back in a pipe: written from the spool" "status 1
! Erreur d'ecriture du fichier two : taille repliee, l'entree suivante commence avant ce membre !!!" "$(cat o.grp | sheaf -x --overlap -C out -)"
expect "data going back in a pipe: the members whole, and no spool left" "o.grp out / one three
100000 100000" "$(echo $(ls -A) / $(ls -A out) && echo $(wc -c <out/one) $(wc -c <out/three))"

# --progress where standard error is a file: the totals reached, after the run's own lines; a
# file is no console, so the line is never drawn there unasked.
row
grp p.grp 'a' 'un' 'b' 'deux'
expect "--progress to a file: the totals last" "status 0
a
b
! 6 o sur 6 o (100 %) - 2 fichiers sur 2
status 0
a
b" "$(sheaf -x -v --progress p.grp; sheaf -x -v p.grp)"

echo "$failures failed"
[ "$failures" -eq 0 ]
