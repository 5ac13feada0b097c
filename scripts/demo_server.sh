# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # sets server_pid and reads work, both the sourcing script's
# Sourced: the demo server started in the background on free loopback ports, which it writes one a
# line ("<service> 127.0.0.1:<port>") to $work/ports; its log goes to $work/server.log.
# Usage: demo_server_start TRIES COMMAND...   (waits up to TRIES tenths of a second for the ports)
#        demo_server_stop                      (ends it, if it runs, and waits for it)
demo_server_start() {
    local tries=$1
    shift
    "$@" > "$work/ports" 2> "$work/server.log" &
    server_pid=$!
    for _ in $(seq "$tries"); do
        [ "$(wc -l < "$work/ports")" -ge 4 ] && break
        sleep 0.1
    done
}
demo_server_stop() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
port() { sed -n "s/^$1 127.0.0.1://p" "$work/ports"; }
