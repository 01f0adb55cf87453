# Bash completion for sheaf and unsheaf: modes and options, group files by their .grp suffix,
# folders after -C, and, in list and extract modes, the members of the archive named.

_sheaf_archives() {
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -X '!*.[gG][rR][pP]' -- "$1") $(compgen -d -- "$1"))
}

_sheaf() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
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
    esac

    # The mode, and the archive: the first word that is neither an option nor its value.
    local i word mode=create archive= options=1
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((options)); then
            case $word in
            --) options=0 ;;
            -C | --directory | -T | --files-from) ((i++)) ;;
            --list) mode=list ;;
            --extract) mode=extract ;;
            --check) mode=check ;;
            --create) mode=create ;;
            --*) ;;
            -*t*) mode=list ;;
            -*x*) mode=extract ;;
            -*) ;;
            *) archive=$word && break ;;
            esac
        else
            archive=$word && break
        fi
    done

    if [[ -z $archive ]]; then
        if ((options)) && [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '-c --create -t --list -x --extract --check -T
                --files-from= -C --directory= -O --to-stdout -k --keep-old-files -v --verbose
                --help --version --' -- "$cur"))
        else
            _sheaf_archives "$cur"
        fi
        return
    fi
    case $mode in
    list | extract)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(sheaf -t -- "$archive" 2>/dev/null)" -- "$cur"))
        ;;
    create)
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
