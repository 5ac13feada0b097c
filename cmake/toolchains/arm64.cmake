# Debian's arm64: g++-aarch64-linux-gnu, run under qemu-user (scripts/cross.sh arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QNETLIB_TRIPLET aarch64-linux-gnu)
set(QNETLIB_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
