#compdef pelquin pelquin-sandbox
# zsh completion for pelquin and pelquin-sandbox.
#
# Installed as share/zsh/vendor-completions/_pelquin and, the same file, as
# _pelquin-sandbox; compinit finds them in a folder on fpath.
#
# pelquin: its options and command words, the live service names for check
# and call (from `pelquinctl names -0`, so every name is exact), the
# argument words after CODE and the intent keys after "intent".
# pelquin-sandbox: its options, then after "--" the command it wraps; for
# pelquin, the names that this sandbox will host instead of the live ones.
# compadd quotes every candidate for the word under the cursor, whatever
# quote it has open; earlier words are read without their quotes, (Q).

# The live service names, decoded from pelquinctl's escaping, into `reply`;
# none when no service manager answers, and never more than two seconds of
# waiting at a TAB. A name with a lone surrogate cannot be passed as an
# argument, so it is left out.
_pelquin_live_names() {
  local escaped name rest code
  local -a bound
  reply=()
  (( $+commands[timeout] )) && bound=(timeout 2)
  for escaped in ${(0)"$($bound pelquinctl names -0 2>/dev/null </dev/null)"}; do
    name='' rest=$escaped
    while [[ $rest == *\\* ]]; do
      name+=${rest%%\\*}
      rest=${rest#*\\}
      if [[ $rest == \\* ]]; then
        name+=\\
        rest=${rest:1}
      elif [[ $rest == u00[89][0-9A-F]* ]]; then
        # A C1 control, U+0080 to U+009F, is two bytes in UTF-8.
        printf -v code "\\xC2\\x${rest:3:2}"
        name+=$code
        rest=${rest:5}
      else
        continue 2
      fi
    done
    reply+=("$name$rest")
  done
}

# pelquin's arguments, with `words` and CURRENT as compsys sets them
# (words[1] is the command). The names are the live ones, or those in
# _pelquin_hosted when a caller has declared it.
_pelquin_arguments() {
  local -i at=2 i
  local -a reply
  # Options come only before the command word.
  while (( at < CURRENT )) && [[ ${(Q)words[at]} == -* ]]; do
    (( at++ ))
    [[ ${(Q)words[at - 1]} == -- ]] && break
  done
  if (( at == CURRENT )); then
    if [[ $PREFIX == -* ]]; then
      compadd -- -h '-?'
    else
      compadd -- check list call
    fi
    return
  fi

  case ${(Q)words[at]} in
  check | call)
    if (( CURRENT == at + 1 )); then
      if (( ${+_pelquin_hosted} )); then
        reply=("${_pelquin_hosted[@]}")
      else
        _pelquin_live_names
      fi
      compadd -- "${reply[@]}"
      return
    fi
    # After check's SERVICE, nothing; CODE is a number of the user's.
    [[ ${(Q)words[at]} == call ]] && (( CURRENT > at + 2 )) || return 1
    for (( i = at + 3; i < CURRENT; i++ )); do
      case ${(Q)words[i]} in
      i32 | s16)
        # The operand under the cursor is the user's to type.
        (( i + 1 == CURRENT )) && return 1
        (( i++ ))
        ;;
      intent)
        # Every later argument is a KEY=VALUE of the record; only a key is
        # completed, never its value, and no space follows it.
        [[ $PREFIX == *=* ]] && return 1
        compadd -S '' -- action= data= type= launchFlags= component= categories=
        return
        ;;
      esac
    done
    compadd -- i32 s16 null intent
    ;;
  *) return 1 ;;
  esac
}

# pelquin-sandbox's options, then the command after "--".
_pelquin_sandbox() {
  local -i i demo=0 empty=0 none=0
  local -a services
  for (( i = 2; i < CURRENT; i++ )); do
    case ${(Q)words[i]} in
    --) break ;;
    --service | --wait-for)
      # NAME=INTERFACE is split at the first "="; the sandbox will host
      # NAME, and COMMAND starts once a --wait-for NAME is there.
      (( i + 1 < CURRENT )) && services+=("${${(Q)words[i + 1]}%%=*}")
      (( i++ ))
      ;;
    --log | --run) (( i++ )) ;;
    --demo) demo=1 ;;
    --empty) empty=1 ;;
    --no-service-manager) none=1 ;;
    esac
  done
  if (( i >= CURRENT )); then
    case ${(Q)words[CURRENT - 1]} in
    --log) _files ;;
    --service | --wait-for | --run) return 1 ;; # a value of the user's own
    *)
      compadd -- --service --demo --empty --no-service-manager --log --run \
        --wait-for --help --version --
      ;;
    esac
    return
  fi
  # The wrapped command and its arguments, as if typed alone.
  words=("${(@)words[i + 1, -1]}")
  (( CURRENT -= i ))
  if (( CURRENT > 1 )) && [[ ${${(Q)words[1]}:t} == pelquin ]]; then
    local -a _pelquin_hosted
    if (( !none )); then
      _pelquin_hosted=("${services[@]}")
      (( demo || (${#services} == 0 && !empty) )) &&
        _pelquin_hosted+=(clock counter echo settings)
    fi
    _pelquin_arguments
    return
  fi
  _normal
}

# Both installed copies name both commands, so which one is completed is
# told by compsys's $service (or by the function's name, for a compdef of
# its own).
if [[ $service == pelquin-sandbox || $0 == _pelquin-sandbox ]]; then
  _pelquin_sandbox "$@"
else
  _pelquin_arguments "$@"
fi
