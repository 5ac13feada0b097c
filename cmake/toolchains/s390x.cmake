# Debian's s390x, big-endian: g++-s390x-linux-gnu, run under qemu-user (scripts/cross.sh s390x).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QNETLIB_TRIPLET s390x-linux-gnu)
set(QNETLIB_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
