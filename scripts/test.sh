#!/usr/bin/env bash
# Builds qnetlib and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_TEST_PACKAGES

build=${QNETLIB_BUILD_DIR:-build}
# shellcheck disable=SC2086  # the caller's arguments are words
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNETLIB_TESTS=ON -DQNETLIB_TOOLS=ON \
    ${QNETLIB_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
