# bash completion for pelquin                              -*- shell-script -*-
#
# Completes the options and command words, service names for check and call
# (asked of the running service manager with `pelquin list`), the argument
# words of call after its CODE, and the intent keys after "intent".
# The names come from `pelquin list`, which prints them narrowed to 8-bit
# text, so a name with characters outside ASCII completes to its narrowed
# form, which is not the registered name; ASCII names complete exactly.

# Splits the line as pelquin will see it. bash breaks words at "=" and ":"
# too, so "action=VIEW" arrives as three words; words that touch without
# white space between them are joined again. Sets `words` and `cword`.
_pelquin_words()
{
    local line=$COMP_LINE word rest i
    words=()
    cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:space:]]*}"}
        if [[ $rest != "$word"* ]]; then
            # The line does not read as the words do; take bash's split.
            words=("${COMP_WORDS[@]}")
            cword=$COMP_CWORD
            return
        fi
        if ((i > 0 && ${#rest} == ${#line})); then
            words[${#words[@]} - 1]+=$word
        else
            words+=("$word")
        fi
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
        line=${rest#"$word"}
    done
}

# Offers the candidates that start with the word under the cursor. Readline
# replaces only the text after the last word break ("x:y" -> "y", "x:" -> ""),
# so that part of each candidate is what goes into COMPREPLY.
_pelquin_offer()
{
    local cur=$1 candidate
    shift
    local broken=${COMP_WORDS[COMP_CWORD]}
    [[ -n $broken && -z ${broken//[=:]/} ]] && broken=
    local before=${cur:0:${#cur}-${#broken}}
    for candidate in "$@"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate#"$before"}")
    done
}

# The names that `pelquin list` prints as "N<tab>NAME: [INTERFACE]". Nothing
# when no service manager answers (pelquin then prints only to standard
# error), and never more than two seconds, so that a service that does not
# answer cannot hang the shell.
_pelquin_services()
{
    local program=$1 line name
    local -a bound=()
    command -v timeout >/dev/null 2>&1 && bound=(timeout 2)
    while IFS= read -r line; do
        [[ $line =~ ^[0-9]+$'\t'(.*)$ ]] || continue
        name=${BASH_REMATCH[1]}
        printf '%s\n' "${name%%: \[*}"
    done < <("${bound[@]}" "$program" list 2>/dev/null </dev/null)
}

_pelquin()
{
    local -a words
    local cword
    _pelquin_words
    local cur=${words[cword]} program=${1:-pelquin}
    COMPREPLY=()

    # Options come only before the command word.
    local at=1
    while ((at < cword)) && [[ ${words[at]} == -* ]]; do
        ((at++))
        [[ ${words[at - 1]} == -- ]] && break
    done
    if ((at == cword)); then
        if [[ $cur == -* ]]; then
            _pelquin_offer "$cur" -h '-?'
        else
            _pelquin_offer "$cur" check list call
        fi
        return
    fi

    local -a services
    case ${words[at]} in
    check)
        ((cword == at + 1)) || return
        mapfile -t services < <(_pelquin_services "$program")
        _pelquin_offer "$cur" "${services[@]}"
        ;;
    call)
        if ((cword == at + 1)); then
            mapfile -t services < <(_pelquin_services "$program")
            _pelquin_offer "$cur" "${services[@]}"
            return
        fi
        # CODE is a number of the user's choosing.
        ((cword == at + 2)) && return
        local i
        for ((i = at + 3; i < cword; i++)); do
            case ${words[i]} in
            i32 | s16)
                # The operand under the cursor is the user's to type.
                ((i + 1 == cword)) && return
                ((i++))
                ;;
            intent)
                # Every later argument is a KEY=VALUE of the record; only a
                # key is completed, never its value.
                [[ $cur == *=* ]] && return
                compopt -o nospace 2>/dev/null
                _pelquin_offer "$cur" action= data= type= launchFlags= component= categories=
                return
                ;;
            esac
        done
        _pelquin_offer "$cur" i32 s16 null intent
        ;;
    esac
} &&
    complete -F _pelquin pelquin
