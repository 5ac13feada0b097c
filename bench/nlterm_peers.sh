#!/usr/bin/env bash
# nlterm beside the telnet and rlogin clients a user would pick instead: the client's CPU time and
# context switches for 25.9 MB of seq output through real servers on loopback (nlterm_peers.py).
#   QNETLIB_BENCH_NLTERM            the nlterm to measure (default: built here in Release)
#   QNETLIB_BENCH_PEER_REPETITIONS  (default 5) runs of each client, interleaved; medians shown
set -euo pipefail
cd "$(dirname "$0")/.."
nlterm=${QNETLIB_BENCH_NLTERM:-}
if [ -z "$nlterm" ]; then
    build="build-bench-tools"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQNETLIB_TOOLS=ON \
        -DQNETLIB_TESTS=OFF -DQNETLIB_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target nlterm >/dev/null
    nlterm="$build/tools/nlterm"
fi
exec python3 bench/nlterm_peers.py "$nlterm" "${QNETLIB_BENCH_PEER_REPETITIONS:-5}"
