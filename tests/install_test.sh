#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as a user would: checks
# the installed tree, lints the manual pages, builds examples/echo-service
# against the installed library through pkg-config (with its CMakeLists.txt
# and with the one-line compiler command), then runs the example under the
# installed pelquin-sandbox and calls it with the installed pelquin.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR PREFIX   (PREFIX is wiped first)
set -euo pipefail

build=$1 source=$2 prefix=$3
fail() {
    echo "install_test: $*" >&2
    exit 1
}

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# --- the tree ---------------------------------------------------------------
for file in bin/pelquin bin/pelquin-registryd bin/pelquin-sandbox bin/pelquinctl \
    share/man/man1/pelquin.1 share/man/man1/pelquin-sandbox.1 share/man/man1/pelquinctl.1 \
    share/man/man8/pelquin-registryd.8 \
    share/bash-completion/completions/pelquin share/bash-completion/completions/pelquin-sandbox \
    share/zsh/vendor-completions/_pelquin share/zsh/vendor-completions/_pelquin-sandbox \
    share/fish/vendor_completions.d/pelquin.fish \
    share/fish/vendor_completions.d/pelquin-sandbox.fish \
    lib/systemd/system/pelquin-registryd.socket \
    lib/systemd/system/pelquin-registryd.service; do
    [[ -f $prefix/$file ]] || fail "missing $file"
done
for program in pelquin pelquin-registryd pelquin-sandbox pelquinctl; do
    [[ -x $prefix/bin/$program ]] || fail "bin/$program is not executable"
done
library=$(find "$prefix" -name libpelquin-platform.a)
pcfile=$(find "$prefix" -name pelquin-platform.pc)
[[ -n $library ]] || fail "missing libpelquin-platform.a"
[[ -n $pcfile ]] || fail "missing pelquin-platform.pc"
# Exactly the public headers: none of the platform's internals.
expected=$(cd "$source/platform/include/platform" && ls)
installed=$(cd "$prefix/include/platform" && ls)
[[ $installed == "$expected" ]] || fail "include/platform holds '$installed', not '$expected'"
grep -qx "ExecStart=$prefix/bin/pelquin-registryd" \
    "$prefix/lib/systemd/system/pelquin-registryd.service" ||
    fail "the service unit does not start the installed daemon"

# --- manual pages -----------------------------------------------------------
pages=("$prefix"/share/man/man1/*.1 "$prefix"/share/man/man8/*.8)
lint=$(mandoc -T lint "${pages[@]}" 2>&1) || fail "mandoc -T lint: $lint"
[[ -z $lint ]] || fail "mandoc -T lint: $lint"
if command -v man >/dev/null; then
    for page in "${pages[@]}"; do
        rendered=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
        [[ -z $rendered ]] || fail "man -l $page: $rendered"
    done
fi

# --- the example, built against the installed library -------------------------
export PKG_CONFIG_PATH=${pcfile%/*}
flags=$(pkg-config --cflags --libs pelquin-platform)
flags=${flags%"${flags##*[![:space:]]}"}
[[ $flags == "-I$prefix/include -L${library%/*} -lpelquin-platform -pthread" ]] ||
    fail "pkg-config gives '$flags'"
# A library built with the sanitizers needs them in the program too.
extra=()
if grep -q '^PELQUIN_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
    extra=(-fsanitize=address,undefined)
fi
cmake -S "$source/examples/echo-service" -B "$prefix/build" \
    -DCMAKE_CXX_FLAGS="${extra[*]}" -DCMAKE_EXE_LINKER_FLAGS="${extra[*]}" >/dev/null
cmake --build "$prefix/build" >/dev/null
# shellcheck disable=SC2086 # the flags are words
${CXX:-c++} -std=c++20 "${extra[@]}" -o "$prefix/build/one-line" \
    "$source/examples/echo-service/echo_example.cc" $flags

# --- the example served, and called with the installed tool ---------------------
# Under the sandbox: the example announces its registration with a line,
# which is waited for; it is stopped before the sandbox's service manager.
session='
exec 3< <(exec "$1")
example=$!
IFS= read -r ready <&3 || { echo "the example did not start"; exit 1; }
echo "$ready"
pelquin check echo-example; echo "status $?"
pelquin list; echo "status $?"
pelquin call echo-example 1 s16 hello; echo "status $?"
pelquin call echo-example 2; echo "status $?"
kill "$example"
wait "$example"
exit 0
'
for example in "$prefix/build/echo-example" "$prefix/build/one-line"; do
    got=$(PATH="$prefix/bin:$PATH" pelquin-sandbox --empty -- bash -c "$session" bash "$example" 2>&1) ||
        fail "the sandbox failed: $got"
    want="echo-example: ready
Service echo-example: found
status 0
Found 1 services:
0	echo-example: [pelquin.example.IEcho]
status 0
Result: Parcel(16 bytes)
  0000: 00000005 00650068 006c006c 0000006f  |....hello..|
status 0
pelquin: Transaction failed: UNKNOWN_CODE (-2)
Result: Parcel(empty)
status 0"
    [[ $got == "$want" ]] || fail "$example under the sandbox printed:
$got
instead of:
$want"
done
echo "install_test: 1 passed, 0 failed"
