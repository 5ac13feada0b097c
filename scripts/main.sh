#!/usr/bin/env bash
# Builds qnetlib and runs its main job: the demo of sessions through the library on loopback.
# It builds in a directory of its own (build-main), apart from the test command's, so the two
# configurations never replace each other's binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES

build=${QNETLIB_MAIN_BUILD_DIR:-build-main}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNETLIB_TESTS=OFF \
    -DQNETLIB_TOOLS=ON >/dev/null
# Everything, the library and every tool, with the build's progress and any compiler error shown.
cmake --build "$build"
NLDEMO_NO_BUILD=1 tools/demo/run_demo.sh "$build"
