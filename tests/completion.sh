#!/usr/bin/env bash
# The bash completion, run as bash runs it: modes and options, archives by .grp, members of
# the archive in list and extract modes. Usage: completion.sh COMPLETION_FILE SHEAF_BINARY
set -euo pipefail
completion=$(realpath "$1")
export PATH="$(dirname "$2"):$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 1 >'un&fichier' && printf 22 >deux && mkdir dossier && printf x >notes.txt
sheaf jeu.grp 'un&fichier' deux >/dev/null
# shellcheck source=/dev/null
source "$completion"

# What the completion asks of readline (compopt), one call a line, for the last completion.
compopt() {
    printf '%s\n' "$*" >>"$work/compopt"
}

# complete COMMAND WORD...: the completions of the last word, one a line, sorted.
complete_words() {
    : >"$work/compopt"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "_$1"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

fail=0
expect() {
    local got
    got=$(complete_words "${@:2}")
    if [ "$got" != "$1" ]; then
        printf 'completion of "%s": expected\n%s\ngot\n%s\n' "${*:2}" "$1" "$got" >&2
        fail=1
    fi
}

# has COMPLETION WORD...: the completion is among those of the last word.
has() {
    if ! complete_words "${@:2}" | grep -qxF -- "$1"; then
        printf 'completion of "%s": %s missing\n' "${*:2}" "$1" >&2
        fail=1
    fi
}

expect $'--check' sheaf --ch
for option in -u --update -d --delete -t -x -T -C --exclude= --ignore-case --overlap -h \
    --progress --no-progress; do
    has "$option" sheaf -
done
expect $'deux\nun&fichier' sheaf -d jeu.grp ''
expect $'deux\nun&fichier' sheaf -x jeu.grp ''
expect $'deux\nun&fichier' sheaf jeu.grp -x ''
expect $'notes.txt' sheaf -Tliste.txt new.grp no
expect $'notes.txt' sheaf -u -T liste.txt jeu.grp no
expect $'dossier' sheaf -xC ''
expect $'dossier' sheaf -x --directory ''
expect $'--to-stdout' sheaf --extract --to
expect $'dossier\njeu.grp' sheaf -tv ''
expect $'deux\nun&fichier' sheaf -x -C dossier jeu.grp ''
expect $'un&fichier' sheaf --list jeu.grp u
expect $'dossier' sheaf -x -C ''
expect $'notes.txt' sheaf new.grp no
expect $'/L' unsheaf jeu.grp /
# A value after "=": bash makes "=" a word of its own, or, where "=" does not split words,
# leaves it in the word.
expect $'dossier' sheaf -x --directory =
expect $'dossier' sheaf -x --directory = do
expect $'--directory=dossier' sheaf -x --directory=do
expect $'notes.txt' sheaf -c new.grp --files-from = no
# An option completed up to its "=" gets no space after it; one with no value does.
expect $'--directory=' sheaf -x --dire
if ! grep -qx -- '-o nospace' "$work/compopt"; then
    echo 'completion of "sheaf -x --dire": a space after --directory=' >&2
    fail=1
fi
expect $'--verbose' sheaf -x --verb
if grep -q nospace "$work/compopt"; then
    echo 'completion of "sheaf -x --verb": no space after --verbose' >&2
    fail=1
fi
# -f takes the archive, as tar does; every other word is then a file or a member.
expect $'dossier\njeu.grp' sheaf -xf ''
expect $'dossier\njeu.grp' sheaf -t --file ''
expect $'dossier\njeu.grp' sheaf -t --file =
expect $'jeu.grp' sheaf -tvf j
expect $'deux\nun&fichier' sheaf -xf jeu.grp ''
expect $'deux\nun&fichier' sheaf -tvfjeu.grp ''
expect $'deux\nun&fichier' sheaf -d --file = jeu.grp ''
expect $'deux\nun&fichier' sheaf --file=jeu.grp -x ''
expect $'un&fichier' sheaf -x -f jeu.grp u
expect $'notes.txt' sheaf -cf new.grp no
# "-" is standard input: never read for members, whatever it holds.
expect '' sheaf -x - '' <jeu.grp
expect '' sheaf -tf - '' <jeu.grp
exit $fail
