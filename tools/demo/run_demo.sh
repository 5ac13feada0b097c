#!/usr/bin/env bash
# The demo: starts the loopback demo server on free ports, runs nldemo against it (a telnet, an
# rlogin and an explicit-port session and one rexec command through the library, each with its
# trace lines), stops the server. Needs no root. Usage: run_demo.sh [BUILD_DIR]
# It builds what it runs first, unless NLDEMO_NO_BUILD=1 (the tests, which run on a built tree).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/demo_server.sh
. "$here/../../scripts/demo_server.sh"
build=$(cd "${1:-$here/../../build-main}" && pwd)
if [ "${NLDEMO_NO_BUILD:-0}" != 1 ]; then
    cmake --build "$build" --target demo_programs >/dev/null
fi

work=$(mktemp -d)
server_pid=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
    demo_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

# The library's settings for the demo: its own profile directory, a trace of the session
# categories (1 errors, 2 sessions, 4 closes, 8 receives, 16 sends, 32768 port parsing) into a
# trace file that exists (the library appends, it never creates it).
mkdir -p "$work/settings"
printf '[TALVIX]\r\nDebugMask=32799\r\nDebugDir=%s\r\n' "$work" > "$work/settings/TALVIX.INI"
: > "$work/talvix.txt"

# A password made for this run; it goes to the server and to nldemo through the environment.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
demo_server_start 50 env NLDEMO_PASSWORD="$password" "$build/tools/nldemo_server" --user demo \
    --lifetime 120
if [ -z "$(port plain)" ]; then
    echo "the demo server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
fi
echo "Demo server on 127.0.0.1: telnet $(port telnet), rlogin $(port rlogin)," \
     "rexec $(port rexec), plain $(port plain)"

# The library looks the telnet and login ports up in the services database; a services file of
# the demo's own ($QNETLIB_SERVICES, read before the system's) points them at the demo server.
printf 'telnet %s/tcp\nlogin %s/tcp\n' "$(port telnet)" "$(port rlogin)" > "$work/services"
status=0
QNETLIB_SERVICES="$work/services" QNETLIB_WINDIR="$work/settings" NLDEMO_PASSWORD=$password \
    "$build/tools/nldemo" --profile "$build/tools/nlterm.ini" --trace "$work/talvix.txt" \
    --plain-port "$(port plain)" --rexec-port "$(port rexec)" --user demo || status=$?

echo
echo "== the demo server's log =="
demo_server_stop
sed 's/^/    /' "$work/server.log"
exit "$status"
