#!/usr/bin/env bash
# Builds the benchmarks in Release, runs each beside its baseline and prints one table of ratios.
#   QNETLIB_BENCH_REPETITIONS (default 15) rounds: each runs every benchmark program once
#   QNETLIB_BENCH_MIN_TIME    (default 0.1) seconds per benchmark and round
#   QNETLIB_BENCH_CPUS        (default: the last two CPUs this script may use) "A,B": the
#                             programs run on these two, the reader or caller on A and a sender or
#                             listener thread on B
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_BENCH_PACKAGES

build="build-bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQNETLIB_BENCH=ON \
    -DQNETLIB_TESTS=OFF -DQNETLIB_TOOLS=OFF >/dev/null
cmake --build "$build" >/dev/null

# The CPUs this process may use, as a list: "0-3,8" gives 0 1 2 3 8.
allowed_cpus() {
    local part
    for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}
cpus="${QNETLIB_BENCH_CPUS:-$(allowed_cpus | tail -2 | paste -sd,)}"
[[ $cpus == *,* ]] || { echo "bench.sh: needs two CPUs, has $cpus" >&2; exit 1; }
export QNETLIB_BENCH_CPUS="$cpus"

model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
# The vector level the telnet filter takes here, as the library reports it.
level() { "$build/bench/bench_trace" --print-vector-level; }
state() {
    echo "$1: $model, $(nproc) CPUs, Linux $(uname -r); vector level $(level);" \
        "load average $(cut -d' ' -f1-3 /proc/loadavg); benchmarks on CPUs $cpus"
}
state "start"

out="$build/bench-results"
rm -rf "$out" && mkdir -p "$out"
status=0
rounds="${QNETLIB_BENCH_REPETITIONS:-15}"
# Each round runs every program once, its benchmarks in a random order, so that ours and the
# baseline of a figure are measured moments apart and a busy or slow spell of the machine falls
# on both; the table takes the ratio within each round.
for round in $(seq 1 "$rounds"); do
    echo "round $round of $rounds" >&2
    for bench in "$build"/bench/bench_*; do
        [ -x "$bench" ] || continue
        name=$(basename "$bench")
        taskset -c "$cpus" "$bench" --benchmark_enable_random_interleaving=true \
            --benchmark_min_time="${QNETLIB_BENCH_MIN_TIME:-0.1}" \
            --benchmark_out="$out/$name.$round.json" --benchmark_out_format=json \
            >"$out/$name.$round.log" 2>&1 ||
            { status=1; echo "$name failed: see $out/$name.$round.log" >&2; }
    done
done
echo >&2
python3 bench/ratios.py "$@" "$out"/*.json
# nlterm beside the peer clients: CPU time of whole processes, not pinned (bench/nlterm_peers.sh).
bench/nlterm_peers.sh || status=1
state "end"
exit $status
