#!/usr/bin/env bash
# Drives pelquin's bash completion as bash would: sets COMP_WORDS,
# COMP_CWORD, COMP_LINE and COMP_POINT for a line typed up to its end, calls
# the completion function and compares COMPREPLY. Service names come from the
# pelquin on PATH, run under pelquin-sandbox.
#
# Usage: completion_test.sh COMPLETION_FILE   (pelquin and pelquin-sandbox on PATH)
set -uo pipefail

completion=${1:?usage: completion_test.sh COMPLETION_FILE}

if [[ ${2-} != --inside ]]; then
    failed=0
    # The demo services: clock, counter, echo, settings.
    pelquin-sandbox -- bash "$0" "$completion" --inside demo || failed=1
    # Names that hold one of bash's word breaks.
    pelquin-sandbox --empty --service 'x:y=pelquin.test.IX' --service 'x:z' --service 'w' \
        -- bash "$0" "$completion" --inside breaks || failed=1
    # pelquin exits 20 and prints nothing on standard output.
    pelquin-sandbox --no-service-manager -- bash "$0" "$completion" --inside none || failed=1
    exit $failed
fi
mode=$3

# shellcheck source=/dev/null
source "$completion" || exit 1

passed=0
failed=0

# Splits LINE into words as bash does: at white space, and with each run of
# "=" or ":" as a word of its own; a trailing space starts an empty word.
setWords() {
    local line=$1 token
    COMP_WORDS=()
    set -f
    for token in $line; do
        while [[ $token =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
            [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
            COMP_WORDS+=("${BASH_REMATCH[2]}")
            token=${BASH_REMATCH[3]}
        done
        [[ -n $token ]] && COMP_WORDS+=("$token")
    done
    set +f
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
}

# expect LINE CANDIDATE...: completing LINE offers exactly the candidates,
# in any order.
expect() {
    local line=$1
    shift
    setWords "$line"
    COMPREPLY=()
    local cword=$COMP_CWORD
    _pelquin pelquin "${COMP_WORDS[cword]}" "${COMP_WORDS[cword - 1]}"
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
    [[ ${#COMPREPLY[@]} -eq 0 ]] && got=" "
    [[ $# -eq 0 ]] && want=" "
    if [[ $got == "$want" ]]; then
        ((passed++))
    else
        ((failed++))
        echo "FAIL [$mode] '$line': got '$got', want '$want'" >&2
    fi
}

case $mode in
demo)
    expect "pelquin " call check list
    expect "pelquin c" call check
    expect "pelquin -h " call check list
    expect "pelquin -" -h '-?'
    expect "pelquin list " # nothing after list
    expect "pelquin check " clock counter echo settings
    expect "pelquin check co" counter
    expect "pelquin check echo " # nothing after SERVICE
    expect "pelquin -h check " clock counter echo settings
    expect "pelquin call c" clock counter
    expect "pelquin call echo " # CODE is the user's
    expect "pelquin call echo 1 " i32 s16 null intent
    expect "pelquin call echo 1 i32 " # an operand
    expect "pelquin call echo 1 i32 5 s16 hello n" null
    expect "pelquin call echo 1 s16 intent " i32 s16 null intent
    expect "pelquin call echo 1 null i" i32 intent
    expect "pelquin call echo 1 intent " action= data= type= launchFlags= component= categories=
    expect "pelquin call echo 1 intent action=VIEW la" launchFlags=
    expect "pelquin call echo 1 intent action=" # a value is the user's
    expect "pelquin call echo 1 intent data=x:y " action= data= type= launchFlags= component= categories=
    expect "pelquin call echo 1 s16 a=b " i32 s16 null intent
    expect "pelquin call echo 1 s16 a=b i" i32 intent
    ;;
breaks)
    # Only the part after bash's last break is replaced, so that is offered.
    expect "pelquin check " w x:y x:z
    expect "pelquin check x:" y z
    expect "pelquin check x:y" y
    expect "pelquin check x" x:y x:z
    expect "pelquin call x:" y z
    ;;
none)
    expect "pelquin check "
    expect "pelquin call e"
    expect "pelquin " call check list
    ;;
esac

echo "completion [$mode]: $passed passed, $failed failed"
((failed == 0))
