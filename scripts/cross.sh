#!/usr/bin/env bash
# Cross-builds the library and the tests that need no daemon for another Debian architecture
# (arm64, s390x) and runs them under qemu-user: scripts/cross.sh ARCH.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

arch=${1:-}
case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    s390x) triplet=s390x-linux-gnu ;;
    *)
        echo "usage: $0 arm64|s390x" >&2
        exit 2
        ;;
esac
# The target's packages the library links, unpacked rather than installed.
target_packages="libncurses-dev libncurses6 libncursesw6 libtinfo6"
# Every test file but those that run real servers (the tools' tests drive them through tmux) and
# the soak, a timed load run of the host's kernel more than of the library's code. The cases that
# need root (private mounts, network namespaces) run as root and skip otherwise.
all_tests() {
    local source chosen=""
    for source in tests/*_test.cpp; do
        source=$(basename "$source" .cpp)
        case $source in
            tools_* | sessions_daemons_test | hostile_soak_test) ;;
            *) chosen="$chosen;$source" ;;
        esac
    done
    echo "${chosen#;}"
}
tests=${QNETLIB_CROSS_TESTS:-$(all_tests)}

# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_CROSS_PACKAGES

build=${QNETLIB_BUILD_DIR:-build-cross-$arch}
mkdir -p "$build"
build=$(cd "$build" && pwd)
root=$build/target-root

# The target's ncurses, unpacked from Debian's own packages of that architecture. A private apt
# state keeps the machine as it is: installing them for real (multiarch) would tie the host's libc
# to the target's version.
fetch_target_libraries() {
    local state=$build/apt
    local -a apt=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
        -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
        -o "Dir::Cache=$state/cache" -o "APT::Sandbox::User=$(id -un)")
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
    : >"$state/status"
    apt-get "${apt[@]}" -qq update
    # shellcheck disable=SC2086  # a list of words, one package a word
    (cd "$state/debs" && apt-get "${apt[@]}" -qq download $target_packages)
    rm -rf "${root:?}"
    local deb
    for deb in "$state"/debs/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    # Merged /usr, as on the machines themselves: libncurses.so names libncurses.so.6 of /lib.
    cp -a "$root/lib/." "$root/usr/lib/"
    rm -rf "${root:?}/lib"
    # A link to an absolute path (libtinfo.so -> /lib/...) would name the host's file; left
    # dangling, the linker takes libtinfo.a instead, a second copy of curses' terminal state.
    local link target
    while IFS= read -r link; do
        target=$(readlink "$link")
        [ "${target#/}" = "$target" ] || ln -sfr "$root/usr/${target#/usr/}" "$link"
    done < <(find "$root" -type l)
}
[ -e "$root/usr/lib/$triplet/libncursesw.so" ] || fetch_target_libraries

# shellcheck disable=SC2086  # the caller's arguments are words
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" -DQNETLIB_TARGET_ROOT="$root" \
    -DQNETLIB_TESTS=ON -DQNETLIB_TOOLS=OFF -DQNETLIB_EXAMPLES=OFF \
    -DQNETLIB_GTEST_SOURCE=/usr/src/googletest -DQNETLIB_TEST_FILES="$tests" \
    ${QNETLIB_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
# The manual pages' checks read documents, the same on every architecture: the native run has them.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 -E '^man_page'
