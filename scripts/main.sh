#!/usr/bin/env bash
# Builds qnetlib and runs its main job: the demo of sessions through the library on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES

build=${QNETLIB_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNETLIB_TESTS=OFF >/dev/null
tools/demo/run_demo.sh "$build"
