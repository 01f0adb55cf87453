# Bash completion for sheaf and unsheaf: modes and options, group files by their .grp suffix,
# folders after -C, files after -T, and, in list, extract and delete modes, the members of the
# archive named.

_sheaf_archives() {
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -X '!*.[gG][rR][pP]' -- "$1") $(compgen -d -- "$1"))
}

# One group of short options (-xvk, -Tlist.txt): sets mode; answers the option whose value is
# the next word (C or T), or nothing when the value is in the group itself or none is taken.
_sheaf_short() {
    local group=${1#-} k c
    for ((k = 0; k < ${#group}; k++)); do
        c=${group:k:1}
        case $c in
        c) mode=create ;;
        u) mode=update ;;
        d) mode=delete ;;
        t) mode=list ;;
        x) mode=extract ;;
        C | T)
            ((k == ${#group} - 1)) && printf %s "$c"
            return
            ;;
        esac
    done
}

_sheaf() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    # The mode, the archive (the first word that is neither an option nor its value), and
    # whether the word being completed is an option's value.
    local i word mode=create archive= options=1 valeur= v
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((options)); then
            case $word in
            --) options=0 ;;
            --directory | --files-from | --exclude)
                ((i + 1 == COMP_CWORD)) && valeur=$word
                ((i++))
                ;;
            --list) mode=list ;;
            --extract) mode=extract ;;
            --check) mode=check ;;
            --create) mode=create ;;
            --update) mode=update ;;
            --delete) mode=delete ;;
            --*) ;;
            -?*)
                v=$(_sheaf_short "$word")
                # _sheaf_short ran in a subshell: the mode is read again here.
                _sheaf_short "$word" >/dev/null
                if [[ -n $v ]]; then
                    ((i + 1 == COMP_CWORD)) && valeur=-$v
                    ((i++))
                fi
                ;;
            *) [[ -z $archive ]] && archive=$word ;;
            esac
        elif [[ -z $archive ]]; then
            archive=$word
        fi
    done

    case $valeur in
    -C | --directory)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    -T | --files-from)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --exclude)
        return
        ;;
    esac

    if ((options)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-c --create -u --update -d --delete -t --list -x --extract
            --check -T --files-from= -C --directory= -O --to-stdout -k --keep-old-files
            -v --verbose --no-wait --dereference --exclude= --ignore-case --overlap -h --help
            --version
            --' -- "$cur"))
        return
    fi
    if [[ -z $archive ]]; then
        _sheaf_archives "$cur"
        return
    fi
    case $mode in
    list | extract | delete)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(sheaf -t -- "$archive" 2>/dev/null)" -- "$cur"))
        ;;
    create | update)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    esac
}

_unsheaf() {
    case $COMP_CWORD in
    1) _sheaf_archives "${COMP_WORDS[1]}" ;;
    2) COMPREPLY=($(compgen -W '/L' -- "${COMP_WORDS[2]}")) ;;
    esac
}

complete -F _sheaf sheaf
complete -F _unsheaf unsheaf
