#!/usr/bin/env bash
# Builds the benchmarks in Release, runs each beside its baseline and prints one table of ratios.
#   QNETLIB_BENCH_REPETITIONS (default 15) interleaved repetitions of each benchmark
#   QNETLIB_BENCH_MIN_TIME    (default 0.1) seconds per repetition
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_BENCH_PACKAGES

build="build-bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQNETLIB_BENCH=ON \
    -DQNETLIB_TESTS=OFF -DQNETLIB_TOOLS=OFF >/dev/null
cmake --build "$build" >/dev/null

out="$build/bench-results"
rm -rf "$out" && mkdir -p "$out"
status=0
for bench in "$build"/bench/bench_*; do
    [ -x "$bench" ] || continue
    name=$(basename "$bench")
    echo "running $name" >&2
    # Repetitions of ours and of the baseline are interleaved at random, so that a busy moment
    # of the machine falls on both alike; the table takes the medians.
    "$bench" --benchmark_repetitions="${QNETLIB_BENCH_REPETITIONS:-15}" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_min_time="${QNETLIB_BENCH_MIN_TIME:-0.1}" \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json \
        >"$out/$name.log" 2>&1 || { status=1; echo "$name failed: see $out/$name.log" >&2; }
done
echo >&2
python3 bench/ratios.py "$@" "$out"/*.json
bench/nlterm_peers.sh || status=1
model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "machine: $model, $(nproc) CPUs, Linux $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
