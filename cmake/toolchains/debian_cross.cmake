# What every Debian cross build shares: the cross compilers of the triplet, the cross libc as the
# sysroot, the target's own libraries unpacked under QNETLIB_TARGET_ROOT, and qemu-user to run
# what the build made. The architecture's file sets QNETLIB_TRIPLET and QNETLIB_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QNETLIB_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QNETLIB_TRIPLET}-g++)

# try_compile projects read this file again; they get the target root only when told to pass it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QNETLIB_TARGET_ROOT)

# Without a target root, the target's libraries are those installed for it (multiarch).
set(target_libs ${QNETLIB_TARGET_ROOT}/usr/lib/${QNETLIB_TRIPLET})
# pkg-config reads the target's own files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${target_libs}/pkgconfig:${QNETLIB_TARGET_ROOT}/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/${QNETLIB_TRIPLET})
set(runtime_path "")
if(QNETLIB_TARGET_ROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QNETLIB_TARGET_ROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH ${QNETLIB_TARGET_ROOT})
  # Debian's -dev packages link through scripts such as INPUT(libncursesw.so.6 -ltinfo), whose
  # names the linker looks for on its search path.
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${target_libs} -Wl,-rpath-link,${target_libs}")
  endforeach()
  set(runtime_path -E LD_LIBRARY_PATH=${target_libs})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QNETLIB_QEMU_PROGRAM ${QNETLIB_QEMU} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QNETLIB_QEMU_PROGRAM} -L /usr/${QNETLIB_TRIPLET}
                                  ${runtime_path})
