#!/usr/bin/env bash
# The checks that build nothing: every C and C++ file as clang-format 14 formats it, every
# shell script clean under shellcheck, and no folder of src/ including one above it. Fails on the first file with a finding, naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_CHECK_PACKAGES

# Tracked files only, so that build trees and scratch copies are never checked.
mapfile -t sources < <(git ls-files -- '*.c' '*.h' '*.cpp')
mapfile -t scripts < <(git ls-files -- '*.sh' '.ci/*')

# The layers of src/: the folders each one may include besides its own. Only the composition
# root, src/frame/load.cpp, reaches above its folder (docs/DESIGN.md).
declare -A may_include=(
    [platform]="" [stack]="platform" [frame]="platform stack"
    [names]="frame stack platform" [sockets]="frame stack platform" [ui]="frame stack platform"
    [telnet]="sockets frame stack platform"
    [sessions]="telnet sockets names ui frame stack platform"
)
layers_hold() {
    local file area folder found=0
    for file in "${sources[@]}"; do
        [[ $file == src/*/* && $file != src/frame/load.cpp ]] || continue
        area=${file#src/}
        area=${area%%/*}
        while read -r folder; do
            [[ $folder == "$area" || " ${may_include[$area]:-} " == *" $folder "* ]] && continue
            echo "$file includes $folder/, above its own layer" >&2
            found=1
        done < <(sed -n 's|^#include "\([a-z_]*\)/.*|\1|p' "$file" | sort -u)
    done
    return "$found"
}

status=0
clang-format-14 --dry-run --Werror "${sources[@]}" || status=1
shellcheck -x "${scripts[@]}" || status=1
layers_hold || status=1
if [ "$status" -ne 0 ]; then
    echo "check: fix the findings above (clang-format-14 -i FILE formats a file)" >&2
    exit 1
fi
echo "check: ${#sources[@]} sources formatted, ${#scripts[@]} scripts clean, the layers hold"
