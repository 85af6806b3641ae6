# bash completion for tolv
_tolv() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
    }
    local commands="jobs show tail runs checks check alerts producers"
    local common="--servlet --user --json --utc --help --version"
    local command="" word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case " $commands " in *" $word "*) command=$word; break;; esac
    done
    case $prev in
        --state)
            if [[ $command == checks ]]; then
                COMPREPLY=($(compgen -W "up running failed lost late overdue new" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "running finished lost" -- "$cur"))
            fi
            return;;
        --outcome) COMPREPLY=($(compgen -W "ok failed requeued" -- "$cur")); return;;
        --servlet|--user|--name|--host|--since|--limit) return;;
    esac
    local options=""
    case $command in
        jobs) options="--state --outcome --name --host --since --limit";;
        tail) options="-f --follow";;
        runs) options="--host --limit";;
        checks) options="--state";;
        check) options="--nagios";;
        alerts) options="--undelivered";;
        producers) options="--limit";;
        "") COMPREPLY=($(compgen -W "$commands $common" -- "$cur")); return;;
    esac
    COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
}
complete -F _tolv tolv
