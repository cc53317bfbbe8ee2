#!/usr/bin/env python3
"""Runs every shell session shown in the README, docs/ and the manual pages
and compares its output with the one shown.

A session is a fenced block in Markdown (``` or ```console, not a script
such as ```sh), or an .EX/.EE block in roff, whose first line starts with a
prompt, "$ " (or "# " for root). Each "$ " line is a
command (a line that ends in a backslash continues it); the lines up to the
next prompt are its output, standard output and standard error as a terminal
shows them. A block's commands run in one bash, in a fresh empty folder, with
the built programs first on PATH, under pelquin-sandbox unless every command
starts one of its own. Times (YYYY-MM-DDTHH:MM:SSZ, also as UTF-16 in a
parcel dump), pids ("pid N") and the sandbox's folder are masked on both
sides before comparing.

A comment right before a block marks one that cannot run as it stands:

    <!-- example: skip, REASON -->          (Markdown)
    .\\" example: skip, REASON               (roff, before .EX)

is counted as skipped and its reason printed, and

    <!-- example: installed, in DIR -->

runs it with an installed tree first on PATH (the root that the install
test staged with DESTDIR; skipped without one), in a copy of the source
tree's DIR; and "vary COLUMN" masks the cells of the column headed COLUMN in
tab-separated tables (process ids, say). A block
with a root prompt must carry a mark.

A block of a systemd unit shown in a page is marked with the file it shows:

    <!-- unit: PATH -->

It must be that file (PATH from the top of the source tree) word for word,
and the file must read as a unit: sections and Key=Value lines, its program
named by an absolute path, and every unit it needs shipped in systemd/.
(systemd_units_test.sh has systemd itself verify it, where systemd is
installed.)

Usage: doc_examples_test.py SOURCE_DIR BIN_DIR [ROOT]
Exits 1 when an example fails or none is found.
"""
import difflib
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 60
MARK = re.compile(r"^(?:<!--|\.\\\")\s*example:\s*(.*?)\s*(?:-->)?$")
UNIT_MARK = re.compile(r"^<!--\s*(unit:\s*.*?)\s*-->$")
ROFF = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\('e", "\u00e9"), (r"\&", ""),
        (r"\fB", ""), (r"\fI", ""), (r"\fR", ""), (r"\fP", ""), (r"\e", "\\")]


class Example:
    def __init__(self, where, lines, mark):
        self.where, self.mark = where, mark
        self.commands, self.expected, self.root = [], [], False
        for line in lines:
            if line.startswith(("$ ", "# ")) and not (self.commands and
                                                      self.commands[-1].endswith("\\")):
                self.root = self.root or line.startswith("# ")
                self.commands.append(line[2:])
            elif self.commands and self.commands[-1].endswith("\\"):
                self.commands[-1] += "\n" + line
            else:
                self.expected.append(line)


def blocks(path):
    """Yields (where, fence, body, mark) for each block of a Markdown or roff
    file; the fence is "" in roff."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    roff = not path.endswith(".md")
    i = 0
    while i < len(lines):
        opens = lines[i] == ".EX" if roff else lines[i].startswith("```")
        if not opens:
            i += 1
            continue
        start = i
        end = i + 1
        while end < len(lines) and lines[end] != (".EE" if roff else "```"):
            end += 1
        body = lines[start + 1:end]
        if roff:
            body = [unroff(line) for line in body]
        before = start - 1
        while before >= 0 and lines[before].strip() in ("", ".PP"):
            before -= 1
        found = (MARK.match(lines[before]) or UNIT_MARK.match(lines[before])) if before >= 0 else None
        mark = found.group(1) if found else ""
        yield f"{os.path.relpath(path)}:{start + 1}", "" if roff else lines[start], body, mark
        i = end + 1


def sessions(path):
    """Yields the examples of one Markdown or roff file."""
    for where, fence, body, mark in blocks(path):
        # A fence with a language (```sh) holds a script, not a session.
        script = fence not in ("", "```", "```console")
        if body and body[0].startswith(("$ ", "# ")) and not script:
            yield Example(where, body, mark)


def check_unit(source, body, shown):
    """None when the block `body` is the unit file `shown` and reads as a
    unit, else what is wrong."""
    path = os.path.join(source, shown)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        return f"cannot read {shown}: {error}"
    if text.rstrip("\n").split("\n") != body:
        return "\n".join(difflib.unified_diff(text.rstrip("\n").split("\n"), body, shown, "shown",
                                               lineterm=""))
    section, keys = None, {}
    for number, line in enumerate(text.split("\n"), 1):
        if not line.strip() or line.startswith(("#", ";")):
            continue
        if re.fullmatch(r"\[(Unit|Service|Install|Socket)\]", line):
            section = line[1:-1]
            continue
        pair = re.fullmatch(r"([A-Z][A-Za-z]+)=(.*)", line)
        if not pair or section is None:
            return f"{shown}:{number}: not a section nor a Key=Value line in one: {line}"
        keys.setdefault((section, pair.group(1)), []).append(pair.group(2))
    program = keys.get(("Service", "ExecStart"), [""])[0].split(" ")[0].lstrip("-@:+!")
    if not program.startswith("/"):
        return f"{shown}: ExecStart= does not name its program by an absolute path"
    needed = {unit for key in ("Requires", "Wants", "After", "BindsTo")
              for value in keys.get(("Unit", key), []) for unit in value.split()}
    for unit in sorted(needed):
        if unit.startswith("pelquin") and not os.path.exists(
                os.path.join(source, "systemd", unit)) and not os.path.exists(
                os.path.join(source, "systemd", unit + ".in")):
            return f"{shown}: needs {unit}, which systemd/ does not ship"
    return None


def unroff(line):
    for escape, text in ROFF:
        line = line.replace(escape, text)
    return line


def utf16_digit_halves(match):
    # One dump word holds two UTF-16 code units, the first in its low half: a
    # digit (0030 to 0039) beside another printable character is text.
    word = match.group(0)
    halves = [word[:4], word[4:]]
    printable = [0x20 <= int(h, 16) <= 0x7E or h == "0000" for h in halves]
    if not all(printable) or not any(re.fullmatch("003[0-9]", h) for h in halves):
        return word
    return "".join("003#" if re.fullmatch("003[0-9]", h) else h for h in halves)


def mask(text):
    text = re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "TIME", text)
    text = re.sub(r"\bpid \d+", "pid PID", text)
    text = re.sub(r"pelquin-sandbox\.[A-Za-z0-9]{6}", "pelquin-sandbox.XXXXXX", text)
    rows = []
    for row in text.split("\n"):
        dump = re.match(r"(  [0-9a-f]{4,6}: )((?:[0-9a-f]{8} ?)+)(\s+\|.*\|)$", row)
        if dump:
            words = re.sub(r"[0-9a-f]{8}", utf16_digit_halves, dump.group(2))
            gloss = re.sub(r"\d", "#", dump.group(3)) if words != dump.group(2) else dump.group(3)
            row = dump.group(1) + words + gloss
        rows.append(row)
    return "\n".join(rows)


def vary(text, column):
    """Masks the cells of the column headed `column` in tab-separated tables."""
    rows, at = [], None
    for row in text.split("\n"):
        cells = row.split("\t")
        if column in cells:
            at, width = cells.index(column), len(cells)
        elif at is not None and len(cells) == width:
            cells[at] = column
            row = "\t".join(cells)
        else:
            at = None
        rows.append(row)
    return "\n".join(rows)


def run(example, source, bins, prefix):
    """Returns None when the example passes, else what went wrong."""
    words = [w.strip() for w in example.mark.split(",")]
    place = next((w[3:] for w in words if w.startswith("in ")), None)
    env = dict(os.environ, TMPDIR="/tmp", LC_ALL="C.UTF-8")
    env.pop("PELQUIN_REGISTRY", None)
    path = [bins]
    if "installed" in words:
        # `prefix` is a staging root: the installed files name the configured
        # prefix, which pkg-config maps into the root.
        tools = glob.glob(os.path.join(prefix, "**", "bin", "pelquin"), recursive=True)
        path[:0] = [os.path.dirname(tool) for tool in tools]
        pcs = glob.glob(os.path.join(prefix, "**", "pelquin-platform.pc"), recursive=True)
        env["PKG_CONFIG_PATH"] = ":".join(os.path.dirname(pc) for pc in pcs)
        env["PKG_CONFIG_SYSROOT_DIR"] = prefix
        env["PKG_CONFIG_ALLOW_SYSTEM_CFLAGS"] = env["PKG_CONFIG_ALLOW_SYSTEM_LIBS"] = "1"
        env["LD_LIBRARY_PATH"] = ":".join(os.path.dirname(os.path.dirname(pc)) for pc in pcs)
    env["PATH"] = ":".join(path + [env.get("PATH", "/usr/bin:/bin")])
    script = "\n".join(example.commands) + "\n"
    argv = ["bash", "-c", script]
    if not all(c.lstrip().startswith("pelquin-sandbox") for c in example.commands):
        argv = ["pelquin-sandbox", "--"] + argv
    with tempfile.TemporaryDirectory(prefix="pelquin-example.") as folder:
        if place:
            folder = os.path.join(folder, "w")
            shutil.copytree(os.path.join(source, place), folder)
        child = subprocess.Popen(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        try:
            out, _ = child.communicate(timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            return f"did not end within {TIMEOUT_SECONDS} seconds"
        finally:
            try:
                os.killpg(child.pid, signal.SIGKILL)  # whatever the session left running
            except ProcessLookupError:
                pass
            child.wait()
    got, want = mask(out.decode("utf-8", "replace")), mask("\n".join(example.expected))
    for word in words:
        if word.startswith("vary "):
            got, want = vary(got, word[5:]), vary(want, word[5:])
    got = got.rstrip("\n").split("\n")
    want = want.rstrip("\n").split("\n")
    if got == [""]:
        got = []
    if want == [""]:
        want = []
    if got == want:
        return None
    return "\n".join(difflib.unified_diff(want, got, "shown", "got", lineterm=""))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    source, bins = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    prefix = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else None
    files = [os.path.join(source, "README.md")] + sorted(
        glob.glob(os.path.join(source, "docs", "*.md")) +
        glob.glob(os.path.join(source, "man", "*.[18]")))
    os.chdir(source)
    passed, failed, skipped = 0, 0, 0
    for path in files:
        for where, _, body, mark in blocks(path):
            if mark.startswith("unit:"):
                problem = check_unit(source, body, mark[5:].strip())
                passed, failed = (passed + 1, failed) if problem is None else (passed, failed + 1)
                print(f"ok   {where}" if problem is None else f"FAIL {where}\n{problem}")
        for example in sessions(path):
            words = [w.strip() for w in example.mark.split(",")]
            if words[0] == "skip":
                skipped += 1
                print(f"skip {example.where}: {', '.join(words[1:])}")
                continue
            if example.root and not example.mark:
                failed += 1
                print(f"FAIL {example.where}: a root example needs a mark")
                continue
            if "installed" in words and not (prefix and os.path.isdir(prefix)):
                skipped += 1
                print(f"skip {example.where}: needs an installed tree")
                continue
            problem = run(example, source, bins, prefix)
            if problem is None:
                passed += 1
                print(f"ok   {example.where}")
            else:
                failed += 1
                print(f"FAIL {example.where}\n{problem}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    sys.exit(1 if failed or passed == 0 else 0)


if __name__ == "__main__":
    main()
