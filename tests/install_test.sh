#!/usr/bin/env bash
# Installs the build with DESTDIR into a staging root inside WORK and uses it
# as a user would: checks that nothing was installed outside that root
# whatever the configured prefix and folders say, checks the installed tree
# and the shared library's exports, lints the manual pages, builds
# examples/echo-service against the installed library (shared and static,
# through its CMake package and through pkg-config) with the generator and
# compiler of the build under test, then runs each under the installed
# pelquin-sandbox and calls it with the installed pelquin. HOME and the XDG
# folders point into WORK.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WORK GENERATOR MAKE_PROGRAM CXX
#        (WORK is wiped first; systemd_units_test.sh reads WORK/root after)
set -euo pipefail

build=$1 source=$2 work=$3 generator=$4 make_program=$5 cxx=$6
fail() {
    echo "install_test: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache \
    XDG_DATA_HOME=$work/home/.local/share XDG_STATE_HOME=$work/home/.local/state
root=$work/root
DESTDIR=$root cmake --install "$build" >/dev/null

# --- nothing outside the staging root ----------------------------------------
# CMake lists what it installed without the DESTDIR: each must be under the
# root, and the root must hold nothing else.
while IFS= read -r file; do
    [[ -e $root$file || -L $root$file ]] || fail "$file was not installed under $root"
done <"$build/install_manifest.txt"
[[ $(find "$root" ! -type d | wc -l) -eq $(grep -c "" "$build/install_manifest.txt") ]] ||
    fail "$root holds other files than $build/install_manifest.txt lists"

# --- the tree ---------------------------------------------------------------
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
# installed PATH: the one file under the root whose path ends in /PATH.
installed() {
    local found
    found=$(find "$root" -path "*/$1" \( -type f -o -type l \))
    [[ -n $found && $found != *$'\n'* ]] || fail "not exactly one $1 installed: '$found'"
    echo "$found"
}
for program in bin/pelquin bin/pelquin-sandbox bin/pelquinctl sbin/pelquin-registryd; do
    [[ -x $(installed "$program") ]] || fail "$program is not executable"
done
for file in man1/pelquin.1 man1/pelquin-sandbox.1 man1/pelquinctl.1 man8/pelquin-registryd.8 \
    bash-completion/completions/pelquin bash-completion/completions/pelquin-sandbox \
    zsh/vendor-completions/_pelquin zsh/vendor-completions/_pelquin-sandbox \
    fish/vendor_completions.d/pelquin.fish fish/vendor_completions.d/pelquin-sandbox.fish \
    pelquin-registryd.socket pelquin-registryd.service \
    cmake/pelquin-platform/pelquin-platform-config.cmake; do
    installed "$file" >/dev/null
done
[[ $(installed bin/pelquin) == "$(dirname "$(installed bin/pelquin-sandbox)")/pelquin" ]] ||
    fail "pelquin and pelquin-sandbox are not in one folder"
# Exactly the public headers: none of the platform's internals.
header=$(installed platform/parcel.h)
expected=$(cd "$source/platform/include/platform" && ls)
got=$(cd "${header%/*}" && ls)
[[ $got == "$expected" ]] || fail "include/platform holds '$got', not '$expected'"
# The unit starts the daemon where it runs once the root is the machine's,
# with the installed policy.
daemon=$(installed sbin/pelquin-registryd)
policy=$(installed pelquin/registry.policy)
grep -qx "ExecStart=${daemon#"$root"} --policy ${policy#"$root"}" \
    "$(installed pelquin-registryd.service)" ||
    fail "the service unit does not start the installed daemon"

# --- the libraries ------------------------------------------------------------
static=$(installed libpelquin-platform.a)
libdir=${static%/*}
library=$(readlink -f "$libdir/libpelquin-platform.so")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libpelquin-platform.so.1 ]] || fail "the shared library's SONAME is '$soname'"
[[ -e $libdir/$soname ]] || fail "missing $soname"
# The file is named after the SONAME, so that the next ABI's library never
# lands on the path of this one, which its programs still load.
[[ ${library##*/} == "$soname".* ]] || fail "the shared library's file is ${library##*/}, not $soname.*"
# Only the public API is exported: every exported name is in namespace
# platform and its last word (a class or function) appears in a public header.
public_words=$(cat "$source"/platform/include/platform/*.h | grep -o '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | c++filt)
[[ -n $exported ]] || fail "the shared library exports nothing"
while IFS= read -r symbol; do
    # "platform::Parcel::writeInt32(int)" -> "writeInt32"; vtables and type
    # information name their class.
    name=${symbol%%(*}
    name=${name%% *}
    # A function that returns a std::string carries the C++ ABI's tag:
    # "platform::registryEndpoint[abi:cxx11]".
    name=${name%%\[abi:*}
    [[ $symbol == "vtable for "* || $symbol == "typeinfo for "* || $symbol == "typeinfo name for "* ]] &&
        name=${symbol##* }
    [[ $name == platform::* ]] || fail "exported outside namespace platform: $symbol"
    word=${name##*::}
    # An operator or a destructor names its class.
    if [[ $word == operator* || $word == \~* ]]; then
        word=${name%::*}
        word=${word##*::}
    fi
    grep -qx -- "$word" <<<"$public_words" || fail "exports an internal name: $symbol"
done <<<"$exported"

# --- manual pages -----------------------------------------------------------
mapfile -t pages < <(find "$root" -path '*/man/man[18]/*' -type f | sort)
[[ ${#pages[@]} -ge 3 ]] || fail "manual pages: ${pages[*]}"
lint=$(mandoc -T lint "${pages[@]}" 2>&1) || fail "mandoc -T lint: $lint"
[[ -z $lint ]] || fail "mandoc -T lint: $lint"
if command -v man >/dev/null; then
    for page in "${pages[@]}"; do
        rendered=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
        [[ -z $rendered ]] || fail "man -l $page: $rendered"
    done
fi

# --- the example, built against the installed library -------------------------
# A library built with the sanitizers needs them in the program too; one built
# with warnings as errors holds the example to the same.
flags=()
[[ $(cache PELQUIN_SANITIZE) == ON ]] && flags+=("-fsanitize=address,undefined")
cxxflags=("${flags[@]}")
[[ $(cache PELQUIN_WERROR) == ON ]] && cxxflags+=(-Werror)
# pkg-config and CMake see the staging root as the system's.
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
pc=$(pkg-config --cflags --libs pelquin-platform)
pc_static=$(pkg-config --cflags --libs pelquin-platform-static)
[[ $pc == *"-L$libdir "*"-lpelquin-platform"* ]] || fail "pkg-config pelquin-platform gives '$pc'"
[[ $pc_static == *"-l:libpelquin-platform.a -pthread"* ]] ||
    fail "pkg-config pelquin-platform-static gives '$pc_static'"
for kind in shared static; do
    static_option=OFF
    [[ $kind == static ]] && static_option=ON
    output=$(cmake -S "$source/examples/echo-service" -B "$work/example-$kind" -G "$generator" \
        -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_PREFIX_PATH="$root$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DECHO_EXAMPLE_STATIC="$static_option" -DCMAKE_CXX_FLAGS="${cxxflags[*]}" \
        -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" 2>&1 &&
        cmake --build "$work/example-$kind" 2>&1) || fail "the $kind example does not build: $output"
done
# shellcheck disable=SC2086 # the flags are words
{
    "$cxx" -std=c++20 "${cxxflags[@]}" -o "$work/one-line-shared" \
        "$source/examples/echo-service/echo_example.cc" $pc
    "$cxx" -std=c++20 "${cxxflags[@]}" -o "$work/one-line-static" \
        "$source/examples/echo-service/echo_example.cc" $pc_static
}
# The shared builds need the library; the static ones must not.
for example in "$work/example-shared/echo-example" "$work/one-line-shared"; do
    readelf -d "$example" | grep -q "(NEEDED).*\[$soname\]" || fail "$example does not use $soname"
done
for example in "$work/example-static/echo-example" "$work/one-line-static"; do
    ! readelf -d "$example" | grep -q "(NEEDED).*\[libpelquin-platform" || fail "$example is not static"
done

# --- the example served, and called with the installed tool ---------------------
# Under the sandbox: the example announces its registration with a line,
# which is waited for; it is stopped before the sandbox's service manager.
# shellcheck disable=SC2016 # expanded by the inner bash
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
bindir=$(dirname "$(installed bin/pelquin)")
for example in "$work"/example-{shared,static}/echo-example "$work"/one-line-{shared,static}; do
    got=$(PATH="$bindir:$PATH" LD_LIBRARY_PATH="$libdir" \
        pelquin-sandbox --empty -- bash -c "$session" bash "$example" 2>&1) ||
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
# --- a prefix of one's own, as the README's install section gives it ------------
# The README's commands for another prefix, run as they stand (the build
# folder made this one's, HOME inside WORK); then the example built with the
# README's compiler line and run with no LD_LIBRARY_PATH: the program must
# find the library through what pelquin-platform.pc gave the linker. A build
# that installs into absolute folders (a packager's /etc) would write outside
# the prefix, and one with the sanitizers needs flags the line lacks: those
# leave this part out.
absolute=$(grep -E '^(CMAKE_INSTALL_(BIN|SBIN|LIB|INCLUDE|DATAROOT|DATA|MAN|DOC|SYSCONF)DIR|PELQUIN_SYSTEMD_UNIT_DIR):[A-Z]*=/' \
    "$build/CMakeCache.txt" || true)
if [[ -n $absolute || $(cache PELQUIN_SANITIZE) == ON ]]; then
    echo "install_test: the README's own prefix is not tried in this build (${absolute:-sanitizers})"
    echo "install_test: 1 passed, 0 failed"
    exit 0
fi
readme_install=$(awk '
  /^## / { section = $0 }
  section == "## Install" && /^```sh$/ { inside = 1; block = ""; next }
  inside && /^```$/ { inside = 0; if (block ~ /--prefix/) { printf "%s", block; exit } next }
  inside { block = block $0 "\n" }' "$source/README.md")
[[ $readme_install == *"--prefix"* ]] || fail "the README's install section gives no --prefix block"
own=$work/own-prefix
mkdir -p "$own/example"
cp "$source/examples/echo-service/echo_example.cc" "$own/example/"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH LD_LIBRARY_PATH
# shellcheck disable=SC2016 # expanded by the inner bash
got=$(cd "$own" && env -u LD_LIBRARY_PATH bash -euo pipefail -c "
{
${readme_install//build\/release/\"\$1\"}
} >/dev/null
cd example
g++ -std=c++20 -o echo-example echo_example.cc \$(pkg-config --cflags --libs pelquin-platform)
pelquin-sandbox --empty --run ./echo-example --wait-for echo-example -- pelquin call echo-example 1 s16 hello
" bash "$build" 2>&1 >"$own/out") || fail "the README's steps for another prefix failed: $got $(cat "$own/out")"
outside=$(grep -v "^$HOME/.local/" "$build/install_manifest.txt" || true)
[[ -z $outside ]] || fail "installing under the README's own prefix wrote outside it: $outside"
want="Result: Parcel(16 bytes)
  0000: 00000005 00650068 006c006c 0000006f  |....hello..|"
[[ $(cat "$own/out") == "$want" ]] ||
    fail "the example under the README's own prefix printed: $(cat "$own/out") $got"
echo "install_test: 1 passed, 0 failed"
