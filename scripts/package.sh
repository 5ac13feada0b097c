#!/usr/bin/env bash
# The Debian package: builds it with cpack, checks it with lintian, installs it with apt, builds
# and runs the examples on the installed files, checks nlinfo and the manual pages, and purges it.
# Installing needs root; as another user the script stops after lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086  # each list is words, one package a word
qnetlib_install_packages $QNETLIB_BUILD_PACKAGES $QNETLIB_PACKAGE_PACKAGES

build=${QNETLIB_PACKAGE_BUILD_DIR:-build-deb}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQNETLIB_DEBIAN=ON -DQNETLIB_MAN_GZIP=ON -DQNETLIB_TESTS=OFF -DQNETLIB_EXAMPLES=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/qnetlib_*.deb
# cpack notes that the language module has no soname: it is loaded by name, never linked.
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(cd "$build" && pwd)/$(cd "$build" && ls qnetlib_*.deb)
echo "built $(basename "$deb"):"
dpkg-deb --field "$deb" Package Version Architecture Depends | sed 's/^/    /'

# Warnings are shown; an error fails the check.
lintian --fail-on error "$deb"
echo "lintian: no errors"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the package is not installed here (apt-get install $deb)"
    exit 0
fi
fail() {
    echo "package: $*" >&2
    exit 1
}
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "$deb" >/dev/null
trap 'apt-get purge -y qnetlib >/dev/null 2>&1 || true' EXIT
files=$(dpkg -L qnetlib)

# The examples, on the installed files through pkg-config and find_package, against the
# installed demo server.
scripts/examples.sh /usr

# nlinfo on the installed library names the module beside it, as every program gets it.
work=$(mktemp -d)
printf '[intl]\r\nicountry=49\r\n' > "$work/WIN.INI"
libdir=$(dirname "$(grep '/libqnetlib\.so\.5$' <<<"$files")")
out=$(QNETLIB_WINDIR=$work nlinfo)
rm -rf "$work"
grep -q "^Library file:    $libdir/libqnetlib.so.5" <<<"$out" || fail "nlinfo: $out"
grep -q "^Language module: $libdir/49QNETLIB.DLL$" <<<"$out" || fail "nlinfo: $out"
for page in "3 qnetlib" "1 nlterm" "3 NL_BIND" "5 qnetlib.ini"; do
    # shellcheck disable=SC2086
    man -w $page >/dev/null || fail "no manual page $page"
done
echo "installed: nlinfo names $libdir/49QNETLIB.DLL, the manual pages are there"

apt-get purge -y qnetlib >/dev/null
trap - EXIT
! dpkg -s qnetlib >/dev/null 2>&1 || fail "still installed after the purge"
while read -r path; do
    [ -d "$path" ] || [ ! -e "$path" ] || fail "$path is left after the purge"
done <<<"$files"
echo "purged: no file of the package is left"
