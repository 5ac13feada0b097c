#!/usr/bin/env bash
# The checks that build nothing: every C and C++ file as clang-format 14 formats it, and every
# shell script clean under shellcheck. Fails on the first file with a finding, naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_CHECK_PACKAGES

# Tracked files only, so that build trees and scratch copies are never checked.
mapfile -t sources < <(git ls-files -- '*.c' '*.h' '*.cpp')
mapfile -t scripts < <(git ls-files -- '*.sh' '.ci/*')

status=0
clang-format-14 --dry-run --Werror "${sources[@]}" || status=1
shellcheck -x "${scripts[@]}" || status=1
if [ "$status" -ne 0 ]; then
    echo "check: fix the findings above (clang-format-14 -i FILE formats a file)" >&2
    exit 1
fi
echo "check: ${#sources[@]} sources formatted, ${#scripts[@]} scripts clean"
