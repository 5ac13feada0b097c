#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for
# SECONDS seconds (default 30) on a scratch copy of its seed corpus. Prints the executions of each
# target; fails when any target finds an input that crashes, leaks or fails a check.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_SANITIZER_PACKAGES

seconds=${1:-30}
case "$seconds" in
    '' | *[!0-9]* | 0)
        echo "usage: $0 [SECONDS]  (a whole number of seconds, at least 1)" >&2
        exit 2
        ;;
esac

build=${QNETLIB_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQNETLIB_FUZZ=ON -DQNETLIB_TESTS=OFF -DQNETLIB_TOOLS=OFF >/dev/null
cmake --build "$build" --target qnetlib_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qnetlib-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
logs="$build/fuzz-logs"
findings="$build/fuzz-findings"
mkdir -p "$logs"

# Whether a target's artifact directory holds anything but slow units.
has_finding() {
    local artifact
    for artifact in "$1"/*; do
        [ -e "$artifact" ] || continue
        case ${artifact##*/} in
            slow-unit-*) ;;
            *) return 0 ;;
        esac
    done
    return 1
}

failed=0
for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    target="$build/fuzz/fuzz_$name"
    if [ ! -x "$target" ]; then
        echo "fuzz_$name: no target built for this corpus" >&2
        failed=1
        continue
    fi
    # The target adds what it finds to the scratch copy; the committed seeds stay as they are.
    mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
    cp -R "$corpus." "$scratch/$name/corpus/"
    log="$logs/$name.log"
    status=0
    "$target" "$scratch/$name/corpus" -max_total_time="$seconds" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$scratch/$name/artifacts/" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    # A slow unit is only noted (a busy machine makes them); crashes, leaks, timeouts and
    # out-of-memory inputs are findings.
    if [ "$status" -eq 0 ] && ! has_finding "$scratch/$name/artifacts"; then
        printf 'fuzz_%-16s %10s executions in %ss, no finding\n' "$name" "${runs:-?}" "$seconds"
    else
        failed=1
        mkdir -p "$findings/$name"
        cp -R "$scratch/$name/artifacts/." "$findings/$name/" 2>/dev/null || true
        printf 'fuzz_%-16s FAILED (exit %s); inputs in %s, log in %s\n' "$name" "$status" \
            "$findings/$name" "$log"
        grep -E 'ERROR|check failed|SUMMARY' "$log" | head -n 5 | sed 's/^/    /'
    fi
done
exit "$failed"
