#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a C program against it twice (pkg-config and
# CMake's find_package), runs it and checks the trace line it leaves in the configured trace file;
# then the examples on the installed package, the moved prefix and the uninstall.
set -euo pipefail
build=$1 here=$2 cflags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A directory the prefix has already, which the uninstall must leave.
mkdir -p "$work/prefix/share/man"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(dirname "$(find "$work/prefix" -name qnetlib.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc

# The pkg-config file names the install's prefix, its library and header directories as plain
# paths (no "//", "/./" or "/../" for a compiler line to carry).
for entry in "prefix=$work/prefix" "libdir=${pc%/pkgconfig}" "includedir=$work/prefix/include"; do
    got=$(pkg-config --variable="${entry%%=*}" qnetlib)
    if [ "$got" != "${entry#*=}" ]; then
        echo "qnetlib.pc: ${entry%%=*} is $got, not ${entry#*=}" >&2
        exit 1
    fi
done

mkdir -p "$work/windir"
printf '[TALVIX]\r\nDebugMask=1\r\nDebugDir=%s\r\n' "$work/windir" > "$work/windir/TALVIX.INI"

check() {  # program
    : > "$work/windir/talvix.txt"
    QNETLIB_WINDIR="$work/windir" "$1"
    if ! grep -q $'^[0-9]* : QNETLIB : close_logical: called log 3 phys [0-9-]* NOT OPEN\r$' \
            "$work/windir/talvix.txt"; then
        echo "trace line missing; trace file holds:" >&2
        cat -A "$work/windir/talvix.txt" >&2
        exit 1
    fi
}

# pkg-config
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Werror $cflags "$here/close_socket.c" -o "$work/with_pkgconfig" \
    $(pkg-config --cflags --libs qnetlib) -Wl,-rpath,"$(pkg-config --variable=libdir qnetlib)"
check "$work/with_pkgconfig"

# CMake package
cmake -S "$here" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
cmake --build "$work/consumer" >/dev/null
check "$work/consumer/close_socket"
echo "installed library works from C (pkg-config and find_package)"

# The example programs, built on the installed package and run against its demo server.
if [ -x "$work/prefix/bin/nldemo_server" ]; then
    QNETLIB_EXAMPLE_CFLAGS="$cflags" "$here/../../scripts/examples.sh" "$work/prefix"
fi

# The installed tools find the library through their relative run path, also once the prefix
# has moved; the uninstall target takes away every file the install put there.
if [ -x "$work/prefix/bin/nlinfo" ]; then
    cmake --build "$build" --target uninstall >/dev/null
    left=$(find "$work/prefix" -type f -o -type l)
    if [ -n "$left" ]; then
        echo "uninstall left files behind:" >&2
        echo "$left" >&2
        exit 1
    fi
    # Every directory the install made goes, the ones that were there stay.
    left=$(cd "$work/prefix" && find . | sort | tr '\n' ' ')
    if [ "$left" != ". ./share ./share/man " ]; then
        echo "uninstall left these directories (of which only ./share/man was there): $left" >&2
        exit 1
    fi
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    mv "$work/prefix" "$work/moved"
    status=0
    out=$(env -u LD_LIBRARY_PATH QNETLIB_WINDIR="$work/windir" "$work/moved/bin/nlinfo" 2>&1) ||
        status=$?
    if [ "$status" -ne 0 ] || ! grep -q "^Library file:    $work/moved/lib.*/libqnetlib.so" <<<"$out"; then
        echo "installed nlinfo did not run on the moved prefix's library (exit $status):" >&2
        echo "$out" >&2
        exit 1
    fi
    echo "installed tools start from a moved prefix; uninstall removes every file and new directory"
fi
