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

# complete COMMAND WORD...: the completions of the last word, one a line, sorted.
complete_words() {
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
for option in -u --update -d --delete -t -x -T -C --exclude= --ignore-case --overlap -h; do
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
exit $fail
