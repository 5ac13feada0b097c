#!/usr/bin/env bash
# Builds the example programs against an installed qnetlib, through pkg-config and through CMake's
# find_package, and runs each build against the demo server of that installation.
set -euo pipefail
usage() {
    cat <<'USAGE'
Usage: scripts/examples.sh PREFIX [EXAMPLES]
  PREFIX    where qnetlib is installed (/usr for the Debian packages)
  EXAMPLES  the example sources to build (default: the tree's examples/; the Debian
            package installs them in /usr/share/doc/libqnetlib-dev/examples)
  QNETLIB_EXAMPLE_CFLAGS  extra compiler and linker flags (the sanitizer build's)
USAGE
}
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    usage >&2
    exit 2
fi
prefix=$(cd "$1" && pwd)
examples=$(cd "${2:-$(dirname "$0")/../examples}" && pwd)
# shellcheck source=scripts/demo_server.sh
. "$(dirname "$0")/demo_server.sh"
cflags=${QNETLIB_EXAMPLE_CFLAGS:-}
work=$(mktemp -d)
server_pid=
cleanup() {
    demo_server_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "examples: $*" >&2
    exit 1
}

# A prefix outside the linker's own directories is found through its pkg-config and CMake files
# and, at run time, through a run path.
pc=
for candidate in "$prefix"/lib*/pkgconfig/qnetlib.pc "$prefix"/lib/*/pkgconfig/qnetlib.pc; do
    [ -f "$candidate" ] && pc=$candidate && break
done
[ -n "$pc" ] || fail "no qnetlib.pc under $prefix/lib"
PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir qnetlib)

mkdir -p "$work/pkgconfig"
for example in telnet_session rexec_command alias_lookup; do
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -Wall -Wextra -Werror $cflags "$examples/$example.c" -o "$work/pkgconfig/$example" \
        $(pkg-config --cflags --libs qnetlib) -Wl,-rpath,"$libdir"
done
cmake -S "$examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$cflags -Werror" \
    -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/cmake" >/dev/null

# The demo server of the installation, on free loopback ports; the library's settings of the
# examples' own: an alias from a made-up name to a real one.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" > "$work/password"
demo_server_start 100 "$prefix/bin/nldemo_server" --user demo --password-file "$work/password" \
    --lifetime 120 --quiet
[ -n "$(port plain)" ] || fail "the demo server did not start: $(cat "$work/server.log")"
printf 'telnet %s/tcp\n' "$(port telnet)" > "$work/services"
mkdir -p "$work/settings"
printf '[AliasList]\r\nexample-server=localhost\r\n' > "$work/settings/TALVIX.INI"
export QNETLIB_WINDIR="$work/settings" QNETLIB_SERVICES="$work/services"
profile=$prefix/share/qnetlib/nlterm.ini
[ -f "$profile" ] || fail "no $profile"

for build in pkgconfig cmake; do
    bin=$work/$build
    out=$(timeout 30 "$bin/telnet_session" 127.0.0.1 "$profile" telnet "hello example" quit) ||
        fail "$build telnet_session failed: $out"
    grep -q "echo: hello example" <<<"$out" || fail "$build telnet_session: no echo in: $out"

    out=$(timeout 30 "$bin/rexec_command" 127.0.0.1 "$(port rexec)" demo "echo from rexec" \
        < "$work/password") || fail "$build rexec_command failed: $out"
    [ "$out" = "from rexec" ] || fail "$build rexec_command printed: $out"
    status=0
    out=$(echo wrong | timeout 30 "$bin/rexec_command" 127.0.0.1 "$(port rexec)" demo date 2>&1) ||
        status=$?
    if [ "$status" -ne 1 ] || ! grep -q '^refused: ' <<<"$out"; then
        fail "$build rexec_command with a wrong password (exit $status): $out"
    fi

    out=$(timeout 30 "$bin/alias_lookup" example-server) || fail "$build alias_lookup failed: $out"
    grep -q "address 127.0.0.1" <<<"$out" || fail "$build alias_lookup printed: $out"
    echo "examples built with $build run against the demo server"
done
