# Bash completion for sheaf and unsheaf: modes and options, group files by their .grp suffix
# (and after -f), folders after -C, files after -T, and, in list, extract and delete modes, the
# members of the archive named. An option's value may follow it after "=" (--directory=out),
# which bash splits into words of their own.

_sheaf_archives() {
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -X '!*.[gG][rR][pP]' -- "$1") $(compgen -d -- "$1"))
}

# One group of short options (-xvk, -Tlist.txt, -xfjeu.grp): sets mode, and archive for an f
# with its value in the group; answers the option whose value is the next word (C, T or f), or
# nothing when the value is in the group itself or none is taken.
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
        C | T | f)
            if ((k == ${#group} - 1)); then
                printf %s "$c"
            elif [[ $c == f ]]; then
                archive=${group:k+1}
            fi
            return
            ;;
        esac
    done
}

_sheaf() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    # The mode, the archive (named by -f, or else the first word that is neither an option nor
    # its value), and whether the word being completed is an option's value.
    local i word mode=create archive= file_archive= options=1 value_option= prefix= v
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((options)); then
            case $word in
            --) options=0 ;;
            --directory | --files-from | --exclude | --file)
                # The value is the next word, or the one after an "=" word.
                [[ ${COMP_WORDS[i + 1]-} == = ]] && ((i++))
                if ((i + 1 == COMP_CWORD)); then
                    value_option=$word
                elif [[ $word == --file ]]; then
                    file_archive=${COMP_WORDS[i + 1]-}
                fi
                ((i++))
                ;;
            --file=*) file_archive=${word#--file=} ;;
            --list) mode=list ;;
            --extract) mode=extract ;;
            --check) mode=check ;;
            --create) mode=create ;;
            --update) mode=update ;;
            --delete) mode=delete ;;
            --*) ;;
            -?*)
                v=$(_sheaf_short "$word")
                # _sheaf_short ran in a subshell: the mode and archive are read again here.
                local before=$archive
                _sheaf_short "$word" >/dev/null
                [[ $archive != "$before" ]] && file_archive=$archive archive=$before
                if [[ -n $v ]]; then
                    if ((i + 1 == COMP_CWORD)); then
                        value_option=-$v
                    elif [[ $v == f ]]; then
                        file_archive=${COMP_WORDS[i + 1]-}
                    fi
                    ((i++))
                fi
                ;;
            *) [[ -z $archive ]] && archive=$word ;;
            esac
        elif [[ -z $archive ]]; then
            archive=$word
        fi
    done
    # With -f, every other word is a file or a member.
    if [[ -n $file_archive ]]; then
        archive=$file_archive
    fi
    # The value of an option written with "=": after the "=" word, or, where "=" does not
    # split words, in the word itself.
    if [[ $cur == = ]] && ((options)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == --* ]]; then
        value_option=${COMP_WORDS[COMP_CWORD - 1]}
        cur=
    elif [[ $cur == --*=* ]] && ((options)); then
        value_option=${cur%%=*}
        cur=${cur#*=}
        prefix=$value_option=
    fi

    case $value_option in
    -C | --directory)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
    -T | --files-from)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    -f | --file)
        _sheaf_archives "$cur"
        ;;
    --exclude)
        return
        ;;
    esac
    if [[ -n $value_option ]]; then
        if [[ -n $prefix ]]; then
            # The word holds the option too: so must each completion.
            COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
        fi
        return
    fi

    if ((options)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-c --create -u --update -d --delete -t --list -x --extract
            --check -T --files-from= -C --directory= -f --file= -O --to-stdout -k
            --keep-old-files -v --verbose --no-wait --dereference --exclude= --ignore-case --overlap
            --overwrite --name=
            --progress --no-progress -h --help --version --' -- "$cur"))
        # An option that takes its value after "=" is completed with no space after it.
        if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return
    fi
    if [[ -z $archive ]]; then
        _sheaf_archives "$cur"
        return
    fi
    # "-" is standard input, which a completion must not read: no members to offer.
    if [[ $archive == - ]]; then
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
