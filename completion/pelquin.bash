# bash completion for pelquin and pelquin-sandbox           -*- shell-script -*-
#
# Installed as share/bash-completion/completions/pelquin and, the same file,
# as .../pelquin-sandbox, where the bash-completion package loads it on
# demand; `source` it to use it without that package.
#
# pelquin: its options and command words, the live service names for check
# and call (from `pelquinctl names -0`, so every name is exact), the
# argument words after CODE and the intent keys after "intent".
# pelquin-sandbox: its options, then after "--" the command it wraps; for
# pelquin, the names that this sandbox will host instead of the live ones.
#
# The line is read as the shell will read it (quotes and backslashes
# removed), and every candidate goes in quoted for the shell, continuing
# whatever quote the word under the cursor has open. Everything is done in
# the C locale, where lengths and COMP_POINT both count bytes.

# Splits TEXT, the line up to the cursor, into the words that the command
# will get, without expansion. Sets _pelquin_args (the last one is the word
# under the cursor, empty after white space) and _pelquin_quote, the quote
# left open at the end: "", "'", '"' or "$'".
_pelquin_lex()
{
    local text=$1 c word='' raw='' state='' started=0 i n=${#1}
    _pelquin_args=()
    for ((i = 0; i < n; i++)); do
        c=${text:i:1}
        case $state in
        "'")
            if [[ $c == "'" ]]; then state=; else word+=$c; fi
            ;;
        '"')
            # Inside double quotes $ ` " \ and ! are special: the quote is
            # closed, REST goes in single quotes, and an empty "" ends it
            # so that readline finds its closing quote there.
            if [[ $c == '"' ]]; then
                state=
            elif [[ $c == "\\" && ${text:i+1:1} == [\$\`\"\\] ]]; then
                word+=${text:i+1:1}
                ((i++))
            else
                word+=$c
            fi
            ;;
        "\$'")
            if [[ $c == "'" ]]; then
                _pelquin_ansi "$raw"
                word+=$_pelquin_decoded
                state=
            elif [[ $c == "\\" ]]; then
                raw+=${text:i:2}
                ((i++))
            else
                raw+=$c
            fi
            ;;
        *)
            case $c in
            [$' \t\n'])
                if ((started)); then
                    _pelquin_args+=("$word")
                    word='' started=0
                fi
                ;;
            "\\")
                word+=${text:i+1:1}
                ((i++, started = 1))
                ;;
            "'" | '"')
                state=$c started=1
                ;;
            '$')
                if [[ ${text:i+1:1} == "'" ]]; then
                    state="\$'" raw=
                    ((i++))
                else
                    word+=$c
                fi
                started=1
                ;;
            *)
                word+=$c
                started=1
                ;;
            esac
            ;;
        esac
    done
    if [[ $state == "\$'" ]]; then
        _pelquin_ansi "$raw"
        word+=$_pelquin_decoded
    fi
    _pelquin_args+=("$word")
    _pelquin_quote=$state
}

# Decodes the inside of $'...' into _pelquin_decoded; a backslash left
# alone at the end is dropped. The text holds no unescaped quote, so the
# shell's own decoding cannot run anything.
_pelquin_ansi()
{
    local raw=$1
    [[ $raw =~ (^|[^\\])(\\\\)*\\$ ]] && raw=${raw%?}
    eval "_pelquin_decoded=\$'$raw'"
}

# The live service names, decoded from pelquinctl's escaping, into
# _pelquin_names; none when no service manager answers, and never more than
# two seconds of waiting at a TAB. A name with a lone surrogate cannot be
# passed as an argument, so it is left out.
_pelquin_live_names()
{
    local escaped name rest code
    local -a bound=()
    _pelquin_names=()
    command -v timeout >/dev/null 2>&1 && bound=(timeout 2)
    while IFS= read -r -d '' escaped; do
        name='' rest=$escaped
        while [[ $rest == *\\* ]]; do
            name+=${rest%%\\*}
            rest=${rest#*\\}
            if [[ $rest == \\* ]]; then
                name+=\\
                rest=${rest:1}
            elif [[ $rest =~ ^u00([89][0-9A-F]) ]]; then
                # A C1 control, U+0080 to U+009F, is two bytes in UTF-8.
                # shellcheck disable=SC2059 # two hexadecimal digits
                printf -v code "\\xC2\\x${BASH_REMATCH[1]}"
                name+=$code
                rest=${rest:5}
            else
                continue 2
            fi
        done
        _pelquin_names+=("$name$rest")
    done < <("${bound[@]}" pelquinctl names -0 2>/dev/null </dev/null)
}

# The candidates for pelquin's arguments in _pelquin_args (the first is the
# command itself), into _pelquin_offer. The names are the live ones, or
# _pelquin_hosted when _pelquin_hosting is set.
_pelquin_candidates()
{
    local -i cword=$((${#_pelquin_args[@]} - 1)) at=1 i
    local cur=${_pelquin_args[cword]}
    _pelquin_offer=()

    # Options come only before the command word.
    while ((at < cword)) && [[ ${_pelquin_args[at]} == -* ]]; do
        ((at++))
        [[ ${_pelquin_args[at - 1]} == -- ]] && break
    done
    if ((at == cword)); then
        if [[ $cur == -* ]]; then
            _pelquin_offer=(-h '-?')
        else
            _pelquin_offer=(check list call)
        fi
        return
    fi

    case ${_pelquin_args[at]} in
    check | call)
        if ((cword == at + 1)); then
            if [[ -n ${_pelquin_hosting-} ]]; then
                _pelquin_offer=("${_pelquin_hosted[@]}")
            else
                _pelquin_live_names
                _pelquin_offer=("${_pelquin_names[@]}")
            fi
            return
        fi
        # After check's SERVICE, nothing; CODE is a number of the user's.
        [[ ${_pelquin_args[at]} == call ]] && ((cword > at + 2)) || return
        for ((i = at + 3; i < cword; i++)); do
            case ${_pelquin_args[i]} in
            i32 | s16)
                # The operand under the cursor is the user's to type.
                ((i + 1 == cword)) && return
                ((i++))
                ;;
            intent)
                # Every later argument is a KEY=VALUE of the record; only a
                # key is completed, never its value.
                [[ $cur == *=* ]] && return
                _pelquin_offer=(action= data= type= launchFlags= component= categories=)
                return
                ;;
            esac
        done
        _pelquin_offer=(i32 s16 null intent)
        ;;
    esac
}

# Puts into COMPREPLY the candidates in _pelquin_offer that start with the
# word under the cursor, each as the text that replaces readline's own word
# (WORD, the part after the last word break or open quote) so that the
# shell reads the candidate exactly. TEXT is the line up to the cursor.
_pelquin_reply()
{
    local text=$1 word=$2 candidate rest quoted kept state add
    local cur=${_pelquin_args[${#_pelquin_args[@]} - 1]}
    # What readline keeps of the word under the cursor, as the command
    # will read it, and the quote it leaves open.
    [[ $text == *"$word" ]] || word=
    _pelquin_lex "${text:0:${#text}-${#word}}"
    kept=${_pelquin_args[${#_pelquin_args[@]} - 1]} state=$_pelquin_quote
    COMPREPLY=()
    for candidate in "${_pelquin_offer[@]}"; do
        [[ $candidate == "$cur"* && $candidate == "$kept"* ]] || continue
        rest=${candidate:${#kept}}
        quoted=${rest//\'/\'\\\'\'}
        # Readline adds the open quote's closing one to a single match
        # unless the text ends with it, and a text that starts with the
        # open quote replaces the typed one.
        case $state in
        "'")
            if [[ $rest == \'* ]]; then
                add="'$quoted'"
            else
                add=$quoted
                [[ $add == *\' ]] && add+="'"
            fi
            ;;
        "\$'")
            # An empty $'' and REST in single quotes.
            add="'''$quoted'"
            ;;
        '"')
            # Inside double quotes $ ` " \ and ! are special: then an
            # empty "", REST in single quotes and another "".
            if [[ $rest == *[\$\`\"\\!]* ]]; then
                add="\"\"'$quoted'\"\""
            else
                add=$rest
            fi
            ;;
        *)
            # Plain characters go in as they are, anything else in single
            # quotes.
            if [[ $rest == *[!A-Za-z0-9_./:@%+,=$'\x80'-$'\xff'-]* ]]; then
                add="'$quoted'"
            else
                add=$rest
            fi
            ;;
        esac
        COMPREPLY+=("$add")
    done
    # A key such as "action=" is followed by its value, not by a space.
    [[ ${#COMPREPLY[@]} -gt 0 && ${_pelquin_offer[0]} == *= ]] &&
        compopt -o nospace 2>/dev/null
    return 0
}

_pelquin()
{
    local LC_ALL=C
    local text=${COMP_LINE:0:COMP_POINT}
    local -a _pelquin_args _pelquin_offer _pelquin_names
    local _pelquin_quote _pelquin_decoded
    _pelquin_lex "$text"
    _pelquin_candidates
    _pelquin_reply "$text" "$2"
}

# For pelquin-sandbox: reads its options and fills _pelquin_offer for an
# option or, for a wrapped pelquin, for pelquin's arguments with the names
# that this sandbox hosts. Sets _pelquin_action to "files" for --log's FILE
# and to "wrapped" for a wrapped command other than pelquin.
_pelquin_sandbox_candidates()
{
    local -i cword=$((${#_pelquin_args[@]} - 1)) i=1 wrapped
    local demo=0 empty=0 none=0
    local -a _pelquin_hosted=() services=()
    _pelquin_offer=()
    for ((; i < cword; i++)); do
        case ${_pelquin_args[i]} in
        --) break ;;
        --service | --wait-for)
            # NAME=INTERFACE is split at the first "="; the sandbox will
            # host NAME, and COMMAND starts once a --wait-for NAME is there.
            ((i + 1 < cword)) && services+=("${_pelquin_args[i + 1]%%=*}")
            ((i++))
            ;;
        --log | --run) ((i++)) ;;
        --demo) demo=1 ;;
        --empty) empty=1 ;;
        --no-service-manager) none=1 ;;
        esac
    done
    if ((i >= cword)); then
        case ${_pelquin_args[cword - 1]} in
        --log) _pelquin_action=files ;;
        --service | --wait-for | --run) ;; # a value of the user's own
        *)
            _pelquin_offer=(--service --demo --empty --no-service-manager --log --run
                --wait-for --help --version --)
            ;;
        esac
        return
    fi
    wrapped=$((i + 1))
    if ((cword == wrapped)); then
        mapfile -t _pelquin_offer < <(compgen -c -- "${_pelquin_args[cword]}" | sort -u)
        return
    fi
    if [[ ${_pelquin_args[wrapped]##*/} != pelquin ]]; then
        _pelquin_action=wrapped
        return
    fi
    if ((!none)); then
        _pelquin_hosted=("${services[@]}")
        ((demo || (${#services[@]} == 0 && !empty))) &&
            _pelquin_hosted+=(clock counter echo settings)
    fi
    _pelquin_args=("${_pelquin_args[@]:wrapped}")
    local _pelquin_hosting=1
    _pelquin_candidates
}

# Completes what it can; returns 1 when the wrapped command is not pelquin
# and that command's own completion should run.
_pelquin_sandbox_here()
{
    local LC_ALL=C
    local text=${COMP_LINE:0:COMP_POINT} _pelquin_action=
    local -a _pelquin_args _pelquin_offer _pelquin_names
    local _pelquin_quote _pelquin_decoded
    _pelquin_lex "$text"
    _pelquin_sandbox_candidates
    case $_pelquin_action in
    wrapped) return 1 ;;
    files)
        # Readline quotes file names itself.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "${_pelquin_args[${#_pelquin_args[@]} - 1]}")
        ;;
    *) _pelquin_reply "$text" "$2" ;;
    esac
    return 0
}

_pelquin_sandbox()
{
    local -i i
    _pelquin_sandbox_here "$@" && return
    # Another command: its own completion, when bash-completion is there
    # to find it, else file names.
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]] && declare -F _command_offset >/dev/null; then
            _command_offset $((i + 1))
            return
        fi
    done
    compopt -o default 2>/dev/null
}

complete -F _pelquin pelquin
complete -F _pelquin_sandbox pelquin-sandbox
