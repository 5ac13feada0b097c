#!/usr/bin/env bash
# The Debian packages libqnetlib5, libqnetlib-dev and qnetlib-tools: builds them with cpack, checks
# them with lintian, installs them with apt, builds and runs the installed examples on the
# installed files, checks nlinfo and the manual pages, runs the tools with the -dev package
# removed, and purges them. Installing needs root; as another user the script stops after lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_PACKAGE_PACKAGES

build=${QNETLIB_PACKAGE_BUILD_DIR:-build-deb}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQNETLIB_DEBIAN=ON -DQNETLIB_MAN_GZIP=ON -DQNETLIB_TESTS=OFF -DQNETLIB_EXAMPLES=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
fail() {
    echo "package: $*" >&2
    exit 1
}
packages="libqnetlib5 libqnetlib-dev qnetlib-tools"
debs=()
for package in $packages; do
    deb=$(cd "$build" && pwd)/$(cd "$build" && ls "${package}"_*.deb)
    [ -f "$deb" ] || fail "cpack built no $package"
    debs+=("$deb")
    echo "built $(basename "$deb"):"
    dpkg-deb --field "$deb" Package Version Architecture Depends | sed 's/^/    /'
done

# Every finding but the informational ones fails the check.
lintian --fail-on error,warning "${debs[@]}"
echo "lintian: no errors, no warnings"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the packages are not installed here (apt-get install ${debs[*]})"
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
installed() {  # the ones of the packages that are installed (apt knows no other)
    local package
    for package in $packages; do
        if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
            echo "$package"
        fi
    done
}
purge() {
    local left
    left=$(installed)
    # shellcheck disable=SC2086
    [ -z "$left" ] || apt-get purge -y $left >/dev/null
}
purge
apt-get install -y --no-install-recommends "${debs[@]}" >/dev/null
trap purge EXIT
files=""
for package in $packages; do
    files+=$(dpkg -L "$package")$'\n'
done
libdir=$(dirname "$(grep '/libqnetlib\.so\.5$' <<<"$files")")

# The examples as the -dev package installs them, built on the installed files through
# pkg-config and find_package and run against the installed demo server.
scripts/examples.sh /usr /usr/share/doc/libqnetlib-dev/examples

for page in "3 qnetlib" "3 NL_BIND" "3 NL_STRERROR" "5 TALVIX.INI" "5 qnetlib.ini" "7 qnetlib" "1 nlterm" "1 nldemo_server"; do
    # shellcheck disable=SC2086
    man -w $page >/dev/null || fail "no manual page $page"
done
echo "installed: the manual pages are there"

# The tools with the library and themselves alone: nlinfo names the module beside the library,
# as every program gets it, and each tool starts.
apt-get purge -y libqnetlib-dev >/dev/null
if [ -e /usr/include/qnetlib.h ] || [ -e "$libdir/libqnetlib.so" ]; then
    fail "libqnetlib-dev left its files"
fi
work=$(mktemp -d)
printf '[intl]\r\nicountry=49\r\n' > "$work/WIN.INI"
out=$(QNETLIB_WINDIR=$work nlinfo)
rm -rf "$work"
grep -q "^Library file:    $libdir/libqnetlib.so.5" <<<"$out" || fail "nlinfo: $out"
grep -q "^Language module: $libdir/49QNETLIB.DLL$" <<<"$out" || fail "nlinfo: $out"
for tool in nlinfo nlterm nlrexec nldemo_server; do
    out=$("$tool" --version 2>&1) || fail "$tool --version without libqnetlib-dev: $out"
done
echo "installed without libqnetlib-dev: the tools run, nlinfo names $libdir/49QNETLIB.DLL"

purge
trap - EXIT
[ -z "$(installed)" ] || fail "still installed after the purge: $(installed)"
# No file is left, nor any directory of the packages' own (share/qnetlib, lib/.../cmake/qnetlib,
# the doc directories).
while read -r path; do
    [ -n "$path" ] || continue
    if [ -d "$path" ]; then
        case $path in
        *qnetlib*) fail "$path is left after the purge" ;;
        esac
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "$path is left after the purge"
    fi
done <<<"$files"
echo "purged: no file or directory of the three packages is left"
