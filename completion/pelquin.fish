# fish completion for pelquin and pelquin-sandbox.
#
# Installed as share/fish/vendor_completions.d/pelquin.fish and, the same
# file, as pelquin-sandbox.fish; fish loads it when either command is
# completed.
#
# pelquin: its options and command words, the live service names for check
# and call (from `pelquinctl names -0`, so every name is exact), the
# argument words after CODE and the intent keys after "intent".
# pelquin-sandbox: its options, then after "--" the command it wraps; for
# pelquin, the names that this sandbox will host instead of the live ones.
# fish escapes every candidate for the token under the cursor; earlier
# tokens are read without their quotes (commandline -o).

# The live service names, decoded from pelquinctl's escaping, one per line;
# none when no service manager answers, and never more than two seconds of
# waiting at a TAB. A name with a lone surrogate cannot be passed as an
# argument, so it is left out.
function __pelquin_live_names
    set -l bound
    command -q timeout; and set bound timeout 2
    for escaped in ($bound pelquinctl names -0 2>/dev/null </dev/null | string split0)
        set -l name ''
        # The escaped name in pieces: "\\", "\uXXXX" or text.
        for piece in (string match -ra '\\\\\\\\|\\\\u[0-9A-F]{4}|[^\\\\]+' -- $escaped)
            if test "$piece" = '\\\\'
                set name "$name\\"
            else if string match -qr '^\\\\u00[89][0-9A-F]$' -- $piece
                # A C1 control, U+0080 to U+009F, is two bytes in UTF-8.
                set name "$name"(printf '\xC2\x'(string sub -s 5 -- $piece))
            else if string match -qr '^\\\\' -- $piece
                set name
                break
            else
                set name "$name$piece"
            end
        end
        set -q name[1]; and printf '%s\n' $name
    end
end

# The candidates for pelquin's arguments, given the tokens before the one
# under the cursor (the first is the command). The names are the live
# ones, or those in __pelquin_hosted while a caller has set it.
function __pelquin_candidates
    set -l args $argv
    set -l cur (commandline -ct)
    set -l cword (math (count $args) + 1)
    set -l at 2
    # Options come only before the command word.
    while test $at -lt $cword; and string match -q -- '-*' $args[$at]
        set at (math $at + 1)
        test "$args[(math $at - 1)]" = --; and break
    end
    if test $at -eq $cword
        if string match -q -- '-*' "$cur"
            printf '%s\n' -h '-?'
        else
            printf '%s\n' check list call
        end
        return
    end

    switch $args[$at]
        case check call
            if test $cword -eq (math $at + 1)
                if set -q __pelquin_hosted
                    printf '%s\n' $__pelquin_hosted
                else
                    __pelquin_live_names
                end
                return
            end
            # After check's SERVICE, nothing; CODE is a number of the user's.
            test $args[$at] = call; and test $cword -gt (math $at + 2); or return
            set -l i (math $at + 3)
            while test $i -lt $cword
                switch $args[$i]
                    case i32 s16
                        # The operand under the cursor is the user's to type.
                        test (math $i + 1) -eq $cword; and return
                        set i (math $i + 1)
                    case intent
                        # Every later argument is a KEY=VALUE of the record;
                        # only a key is completed, never its value. fish adds
                        # no space after the "=".
                        string match -q -- '*=*' "$cur"; and return
                        printf '%s\n' action= data= type= launchFlags= component= categories=
                        return
                end
                set i (math $i + 1)
            end
            printf '%s\n' i32 s16 null intent
    end
end

# pelquin-sandbox's options, then the command after "--".
function __pelquin_sandbox_candidates
    set -l args (commandline -opc)
    set -l cur (commandline -ct)
    set -l cword (math (count $args) + 1)
    set -l demo 0
    set -l empty 0
    set -l none 0
    set -l services
    set -l i 2
    while test $i -lt $cword
        switch $args[$i]
            case '--'
                break
            case --service --wait-for
                # NAME=INTERFACE is split at the first "="; the sandbox will
                # host NAME, and COMMAND starts once a --wait-for NAME is there.
                if test (math $i + 1) -lt $cword
                    set -a services (string split -m 1 = -- $args[(math $i + 1)])[1]
                end
                set i (math $i + 1)
            case --log --run
                set i (math $i + 1)
            case --demo
                set demo 1
            case --empty
                set empty 1
            case --no-service-manager
                set none 1
        end
        set i (math $i + 1)
    end
    if test $i -ge $cword
        switch "$args[-1]"
            case --log
                __fish_complete_path "$cur"
            case --service --wait-for --run
                # A value of the user's own.
            case '*'
                printf '%s\n' --service --demo --empty --no-service-manager --log --run \
                    --wait-for --help --version --
        end
        return
    end

    set -l wrapped $args[(math $i + 1)..-1]
    if not set -q wrapped[1]
        __fish_complete_command "$cur"
    else if test (path basename -- $wrapped[1]) = pelquin
        set -g __pelquin_hosted
        if test $none = 0
            set __pelquin_hosted $services
            if test $demo = 1; or begin
                    test (count $services) = 0; and test $empty = 0
                end
                set -a __pelquin_hosted clock counter echo settings
            end
        end
        __pelquin_candidates $wrapped
        set -e __pelquin_hosted
    else
        # Another command: its own completion.
        complete -C (string join ' ' -- (string escape -- $wrapped) "$cur")
    end
end

# The same file is loaded for either command; the second load adds nothing.
if not set -q __pelquin_completion_loaded
    set -g __pelquin_completion_loaded
    complete -c pelquin -f -a '(__pelquin_candidates (commandline -opc))'
    complete -c pelquin-sandbox -f -a '(__pelquin_sandbox_candidates)'
end
