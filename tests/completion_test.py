#!/usr/bin/env python3
"""Drives the completion of pelquin and pelquin-sandbox in a real shell.

Each shell runs interactively on a pseudo-terminal under pelquin-sandbox with
the completion files laid out as they are installed. A case types a partial
line and TAB, then a key bound to a function of the shell's own that reports
the command line from the shell's buffer (bash READLINE_LINE, zsh BUFFER,
fish `commandline`) together with the words that the shell makes of it by
evaluating it, and clears the line. Every report is waited for on a FIFO.
HOME, ZDOTDIR and the XDG folders point into a temporary folder.

Usage: completion_test.py bash|zsh|fish SOURCE_DIR BIN_DIR
Exits 0 when every case passes, 1 otherwise, 77 when the shell is missing.
"""
import os
import pty
import select
import shutil
import signal
import socket
import sys
import tempfile
import time

SKIPPED = 77
REPORT_KEY = b"\x1d"  # Ctrl-], which no terminal line discipline takes
WAIT_SECONDS = 20  # for one report: only a hang comes near it

# The services of the live session: names that a shell quotes differently,
# each with a first letter of its own so that one letter completes it.
# surrogate-name-host adds names with lone surrogates, which must not be
# offered ("a\uDC00z" and "b\uDFFF\uDBFFy" would make "a" and "b"
# ambiguous), and "\\" followed by U+1F600.
LIVE = ["a b", "it's", "m$y", "k: [v", "st*r", "na\u00efve", "back\\slash",
        'dq"x', "wq'", "echo", "u\u0085v"]

RC = {
    "bash": r"""
PS1='$ '
shopt -s failglob
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    . /usr/share/bash-completion/bash_completion
else
    . "$PELQUIN_TEST_SHARE/bash-completion/completions/pelquin"
fi
__report() {
    local -a w=() ok=0
    eval "w=($READLINE_LINE)" 2>/dev/null || ok=1
    { printf '%s\0' "$READLINE_LINE" "$ok" "${w[@]}"; printf '\n'; } >"$PELQUIN_TEST_FIFO"
    READLINE_LINE= READLINE_POINT=0
}
bind -x '"\C-]": __report'
""",
    "zsh": r"""
PS1='$ '
unsetopt beep
fpath=("$PELQUIN_TEST_SHARE/zsh/vendor-completions" $fpath)
autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump"
__report() {
    local -a w=() ; local ok=0
    eval "w=($BUFFER)" 2>/dev/null || ok=1
    { printf '%s\0' "$BUFFER" "$ok" "${w[@]}"; printf '\n' } >"$PELQUIN_TEST_FIFO"
    BUFFER=
}
zle -N __report
bindkey '^]' __report
""",
    "fish": r"""
function fish_prompt; echo '$ '; end
function fish_greeting; end
function __report
    set -l line (commandline)
    set -l ok 0
    set -g __w
    eval "set -g __w $line" 2>/dev/null; or set ok 1
    begin; printf '%s\0' "$line" $ok $__w; printf '\n'; end >$PELQUIN_TEST_FIFO
    commandline -r ''
end
bind \c] __report
""",
}


def cases():
    """[(sandbox options, hosts, [(typed, words wanted, space after[, shells])])]: the
    shell runs under pelquin-sandbox with those options and inside the hosts;
    without options, against a service manager that never answers."""
    s = ["pelquin-sandbox"]
    live = [
        ("pelquin li", ["pelquin", "list"], True),
        ("pelquin ch", ["pelquin", "check"], True),
        ("pelquin ca", ["pelquin", "call"], True),
    ] + [("pelquin check " + name[0], ["pelquin", "check", name], True)
         for name in LIVE if name != "echo"] + [
        ("pelquin check k:", ["pelquin", "check", "k: [v"], True),
        ("pelquin check 'i", ["pelquin", "check", "it's"], True),
        ("pelquin check 'w", ["pelquin", "check", "wq'"], True),
        ('pelquin check "a', ["pelquin", "check", "a b"], True),
        ('pelquin check "m', ["pelquin", "check", "m$y"], True),
        ("pelquin check a\\ ", ["pelquin", "check", "a b"], True),
        ("pelquin check \\\\", ["pelquin", "check", "\\\U0001F600"], True),
        ("pelquin call m", ["pelquin", "call", "m$y"], True),
        ("pelquin call echo 1 n", ["pelquin", "call", "echo", "1", "null"], True),
        ("pelquin call echo 1 i32 5 s", ["pelquin", "call", "echo", "1", "i32", "5", "s16"], True),
        ("pelquin call echo 1 s16 x in",
         ["pelquin", "call", "echo", "1", "s16", "x", "intent"], True),
        ("pelquin call echo 1 i32 ", ["pelquin", "call", "echo", "1", "i32"], None),
        ("pelquin call echo 1 intent ac", ["pelquin", "call", "echo", "1", "intent", "action="],
         False),
        ("pelquin call echo 1 intent action=VIEW la",
         ["pelquin", "call", "echo", "1", "intent", "action=VIEW", "launchFlags="], False),
        ("pelquin call echo 1 intent ca",
         ["pelquin", "call", "echo", "1", "intent", "categories="], False),
        ("pelquin-sandbox --em", s + ["--empty"], True),
        ("pelquin-sandbox --no", s + ["--no-service-manager"], True),
        ("pelquin-sandbox --de", s + ["--demo"], True),
        ("pelquin-sandbox --se", s + ["--service"], True),
        ("pelquin-sandbox --l", s + ["--log"], True),
        ("pelquin-sandbox --r", s + ["--run"], True),
        ("pelquin-sandbox --w", s + ["--wait-for"], True),
        ("pelquin-sandbox --h", s + ["--help"], True),
        ("pelquin-sandbox --v", s + ["--version"], True),
        ("pelquin-sandbox --empty -- pelquin ch", s + ["--empty", "--", "pelquin", "check"], True),
        ("pelquin-sandbox --log m", s + ["--log", "my log"], True),
        # Another command after "--" gets its own completion.
        ("pelquin-sandbox -- pelquin-sandbox --em", s + ["--", "pelquin-sandbox", "--empty"], True),
        # The demo services, not the live ones.
        ("pelquin-sandbox -- pelquin check cl", s + ["--", "pelquin", "check", "clock"], True),
        ("pelquin-sandbox -- pelquin check a", s + ["--", "pelquin", "check", "a"], False),
        ("pelquin-sandbox --service 'h i=I' -- pelquin call h",
         s + ["--service", "h i=I", "--", "pelquin", "call", "h i"], True),
        ("pelquin-sandbox --service 'h$ i' -- pelquin check h",
         s + ["--service", "h$ i", "--", "pelquin", "check", "h$ i"], True),
        # A name that starts with the quote left open, and an open $'
        # (which fish does not have).
        ("pelquin-sandbox --service \"'q\" -- pelquin check '",
         s + ["--service", "'q", "--", "pelquin", "check", "'q"], True),
        ("pelquin-sandbox --service ab -- pelquin check $'a",
         s + ["--service", "ab", "--", "pelquin", "check", "ab"], True, ("bash", "zsh")),
        ("pelquin-sandbox --service f -- pelquin check cl",
         s + ["--service", "f", "--", "pelquin", "check", "cl"], False),
        ("pelquin-sandbox --demo --service f -- pelquin check cl",
         s + ["--demo", "--service", "f", "--", "pelquin", "check", "clock"], True),
        ("pelquin-sandbox --demo --service f -- pelquin check f",
         s + ["--demo", "--service", "f", "--", "pelquin", "check", "f"], True),
        ("pelquin-sandbox --empty -- pelquin check e",
         s + ["--empty", "--", "pelquin", "check", "e"], False),
        ("pelquin-sandbox --no-service-manager -- pelquin check e",
         s + ["--no-service-manager", "--", "pelquin", "check", "e"], False),
    ]
    service_options = ["--empty"]
    for name in LIVE:
        service_options += ["--service", name]
    none = [
        ("pelquin check e", ["pelquin", "check", "e"], False),
        ("pelquin call e", ["pelquin", "call", "e"], False),
        ("pelquin li", ["pelquin", "list"], True),
        ("pelquin-sandbox -- pelquin check cl", s + ["--", "pelquin", "check", "clock"], True),
    ]
    return [(service_options, ["surrogate-name-host"], live),
            (["--no-service-manager"], [], none), (None, [], none[:2])]


class Shell:
    def __init__(self, argv, env, fifo):
        self.screen = b""
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        # O_RDWR keeps a writer open, so the FIFO never reads as ended.
        self.fifo = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.pending = b""

    def report(self, keys):
        """Types `keys`, then waits for the report of the buffer."""
        os.write(self.master, keys)
        deadline = time.monotonic() + WAIT_SECONDS
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fifo, self.master], [], [], left)
            if self.master in ready:
                try:
                    self.screen = (self.screen + os.read(self.master, 4096))[-2000:]
                except OSError:
                    return None
            if self.fifo in ready:
                self.pending += os.read(self.fifo, 4096)
        record, self.pending = self.pending.split(b"\n", 1)
        fields = [f.decode("utf-8", "surrogateescape") for f in record.split(b"\0")[:-1]]
        return fields[0], fields[1] == "0", fields[2:]

    def close(self):
        """Exits the shell: the terminal reads as ended once the sandbox is gone."""
        os.write(self.master, b"exit\r")
        deadline = time.monotonic() + WAIT_SECONDS
        ended = False
        while not ended and time.monotonic() < deadline:
            if select.select([self.master], [], [], deadline - time.monotonic())[0]:
                try:
                    ended = not os.read(self.master, 4096)
                except OSError:  # EIO: no process holds the terminal any more
                    ended = True
        if not ended:
            os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.master)
        os.close(self.fifo)


def lay_out(source, share):
    """Copies the completion files to where each shell looks under a prefix."""
    files = {
        "bash-completion/completions/pelquin": "pelquin.bash",
        "bash-completion/completions/pelquin-sandbox": "pelquin.bash",
        "zsh/vendor-completions/_pelquin": "pelquin.zsh",
        "zsh/vendor-completions/_pelquin-sandbox": "pelquin.zsh",
        "fish/vendor_completions.d/pelquin.fish": "pelquin.fish",
        "fish/vendor_completions.d/pelquin-sandbox.fish": "pelquin.fish",
    }
    for target, name in files.items():
        os.makedirs(os.path.dirname(os.path.join(share, target)), exist_ok=True)
        shutil.copy(os.path.join(source, "completion", name), os.path.join(share, target))


def main():
    shell, source, bindir = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    program = shutil.which(shell)
    if program is None:
        print(f"completion_test: SKIPPED: {shell} is not installed")
        return SKIPPED
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="pelquin-completion.") as tmp:
        home = os.path.join(tmp, "home")
        share = os.path.join(tmp, "share")
        work = os.path.join(tmp, "work")  # no glob of the cases matches its file
        # fish parses every manual page in the background on its first start
        # unless this folder exists.
        generated = os.path.join(home, ".local", "share", "fish", "generated_completions")
        for folder in (home, work, os.path.join(tmp, "run"), generated):
            os.makedirs(folder, mode=0o700)
        lay_out(source, share)
        open(os.path.join(work, "my log"), "w").close()
        fifo = os.path.join(tmp, "report")
        os.mkfifo(fifo)
        rc = os.path.join(home, ".zshrc" if shell == "zsh" else "rc")
        if shell == "fish":
            rc = os.path.join(home, ".config", "fish", "config.fish")
            os.makedirs(os.path.dirname(rc))
        with open(rc, "w") as f:
            f.write(RC[shell])
        env = {
            "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home, "ZDOTDIR": home, "TERM": "xterm", "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(tmp, "run"),
            "XDG_DATA_DIRS": share + os.pathsep + "/usr/local/share:/usr/share",
            "PELQUIN_TEST_FIFO": fifo, "PELQUIN_TEST_SHARE": share,
        }
        shell_argv = {"bash": [program, "--noprofile", "--rcfile", rc, "-i"],
                      "zsh": [program, "-i"], "fish": [program, "-i"]}[shell]
        os.chdir(work)
        # A service manager that takes connections and never answers.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind(os.path.join(tmp, "silent.sock"))
        silent.listen(16)
        for sandbox_options, hosts, session in cases():
            if sandbox_options is None:
                argv = shell_argv
                session_env = dict(env, PELQUIN_REGISTRY=os.path.join(tmp, "silent.sock"))
            else:
                argv = (["pelquin-sandbox"] + sandbox_options + ["--"] +
                        [os.path.join(bindir, host) for host in hosts] + shell_argv)
                session_env = env
            sh = Shell(argv, session_env, fifo)
            ready = sh.report(REPORT_KEY)
            if ready is None:
                print(f"FAIL {shell}: the shell did not start; screen: {sh.screen!r}")
                sh.close()
                return 1
            for typed, want, space, *only in session:
                if only and shell not in only[0]:
                    continue
                got = sh.report(typed.encode() + b"\t" + REPORT_KEY)
                if got is None:
                    print(f"FAIL {shell} {typed!r}: no report; screen: {sh.screen[-300:]!r}")
                    failed += 1
                    break
                line, ok, words = got
                problems = []
                if not ok:
                    problems.append("the line does not parse")
                elif words != want:
                    problems.append(f"words {words}, want {want}")
                if space is not None and line.endswith(" ") != space:
                    problems.append("a space after it" if not space else "no space after it")
                if problems:
                    failed += 1
                    print(f"FAIL {shell} {typed!r} -> {line!r}: {'; '.join(problems)}")
                else:
                    passed += 1
            sh.close()
        silent.close()
    print(f"completion_test {shell}: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
