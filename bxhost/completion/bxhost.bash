# bash completion for bxhost: commands, each command's options, --format's words, and files or
# folders for the options that take a path and for record's folder.
_bxhost() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    local commands="list watch capture view check record help"
    local global="--reader-library --plugin -q --quiet -v --verbose -h --help --version"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case " $commands " in
            *" ${words[i]} "*) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --reader-library|--plugin|--token-file)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -o|--out)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur") $(compgen -W "-" -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W "png pgm raw" -- "$cur"))
            return ;;
        --name)
            COMPREPLY=($(compgen -W "'{reader}-{seq}.{ext}' '{reader}-{time}.{ext}'" -- "$cur"))
            return ;;
        -c|--count|-r|--reader|--seconds|--wait|--listen|--images|--timeout|--mode)
            return ;;
    esac

    local options
    case $command in
        list) options="-l --long --wait --json" ;;
        watch) options="--start --seconds --json" ;;
        capture) options="-c --count -r --reader -o --out --name --format --seconds --wait --mode --json" ;;
        view) options="--listen --token-file --start" ;;
        check) options="-r --reader --images -i --interactive --timeout --json" ;;
        record)
            options="-c --count -r --reader --seconds --replace --mode"
            if [[ $cur != -* ]]; then
                # The session's folder.
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -d -- "$cur"))
                return
            fi ;;
        help)
            COMPREPLY=($(compgen -W "list watch capture view check record" -- "$cur"))
            return ;;
        *)
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$commands" -- "$cur"))
                return
            fi ;;
    esac
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}
complete -F _bxhost bxhost
