# Sourced by the other scripts: installs the Debian packages a step needs.
# As root the missing packages are installed; otherwise the one apt command to run is printed.
# shellcheck shell=bash disable=SC2034  # the lists are read by the scripts that source this file

QNETLIB_BUILD_PACKAGES="gcc g++ cmake ninja-build pkg-config binutils libncurses-dev"
QNETLIB_TEST_PACKAGES="libgtest-dev tmux inetutils-telnetd rsh-redone-server mandoc busybox-static procps vim-tiny iproute2 nftables e2fsprogs acl bindfs"
QNETLIB_SANITIZER_PACKAGES="clang libclang-rt-14-dev"
# The peer clients nlterm is measured against, and the servers they all log in to.
QNETLIB_BENCH_PACKAGES="libbenchmark-dev libtelnet-dev python3 inetutils-telnet rsh-redone-client inetutils-telnetd rsh-redone-server"
# The Debian packages: cpack's shlibdeps (dpkg-dev), lintian, and man for their pages.
QNETLIB_PACKAGE_PACKAGES="dpkg-dev lintian file man-db"
# The cross builds (scripts/cross.sh): Debian's cross compilers, qemu-user to run what they build,
# and GoogleTest's sources to build it for the target.
QNETLIB_CROSS_PACKAGES="g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest"
# The checks that build nothing: the format and the shell scripts.
QNETLIB_CHECK_PACKAGES="clang-format-14 shellcheck git"

qnetlib_missing_packages() {
    local pkg missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    echo "${missing# }"
}

# The daemons among the test packages must not start as system services: the tests start them
# themselves on loopback. policy-rc.d tells the package scripts not to start anything.
qnetlib_install_packages() {
    local missing
    missing=$(qnetlib_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "qnetlib needs these Debian packages. Run:" >&2
        echo "  sudo apt-get install -y $missing" >&2
        exit 1
    fi
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=1
    fi
    echo "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing >/dev/null ||
        { apt-get update >/dev/null && apt-get install -y --no-install-recommends $missing >/dev/null; }
    local rc=$?
    [ "$made_policy" -eq 1 ] && rm -f "$policy"
    return $rc
}
