# The Debian packages (cpack -G DEB), laid out as Debian lays out a C library: libqnetlib5 (the
# shared library and its language module), libqnetlib-dev (what a C program is built with, the
# pages of the calls, the examples) and qnetlib-tools (the programs and their pages), each from
# the install component of its name, with dependencies found by dpkg-shlibdeps. scripts/package.sh
# configures it as Debian wants: prefix /usr (the paths built into the tools), compressed pages.
set(QNETLIB_DEB_LIB libqnetlib${PROJECT_VERSION_MAJOR})
set(QNETLIB_DEB_VERSION ${PROJECT_VERSION}-1)

if(QNETLIB_DEBIAN)
  # Each package has its own copyright file and compressed changelog; the lintian overrides say
  # why in their comment lines, those of the language module in the library's package only.
  string(TIMESTAMP qnetlib_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  foreach(entry "lib:${QNETLIB_DEB_LIB}" "dev:libqnetlib-dev" "tools:qnetlib-tools")
    string(REGEX REPLACE ":.*" "" component "${entry}")
    string(REGEX REPLACE ".*:" "" package "${entry}")
    set(dir ${PROJECT_BINARY_DIR}/debian/${package})
    set(QNETLIB_DEB_PACKAGE ${package})
    configure_file(cmake/changelog.Debian.in ${dir}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -n -9 -c ${dir}/changelog.Debian
                    OUTPUT_FILE ${dir}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
    configure_file(cmake/lintian-overrides.in ${dir}/lintian-overrides @ONLY)
    if(component STREQUAL "lib")
      configure_file(cmake/lintian-overrides-lib.in ${dir}/lintian-overrides-lib @ONLY)
      file(READ ${dir}/lintian-overrides-lib overrides)
      file(APPEND ${dir}/lintian-overrides "${overrides}")
    endif()
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            RENAME copyright COMPONENT ${component})
    install(FILES ${dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component})
    install(FILES ${dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${package} COMPONENT ${component})
  endforeach()
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_PACKAGE_NAME qnetlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The install runs with the real prefix under a staging DESTDIR, so that the pkg-config file
# written at install time names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_CONTACT "The qnetlib developers <qnetlib@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(CONCAT qnetlib_deb_about
    "qnetlib gives terminal programs one fixed C interface to the network:\n"
    "BSD-style calls on 16 logical sockets, telnet, rlogin and explicit-port\n"
    "sessions in one call, remote execution through rexec, host lookups\n"
    "through an alias list, a node-name dialog on the terminal and a trace\n"
    "log filtered by category.\n"
    "\n")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${QNETLIB_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION
    "network library for terminal programs (the NL_ calls)\n" "${qnetlib_deb_about}"
    "This package holds the shared library and its German language module.")
# The shlibs file by hand: cpack's own would come with maintainer scripts that call ldconfig,
# where the trigger does that work.
set(dir ${PROJECT_BINARY_DIR}/debian/${QNETLIB_DEB_LIB})
file(WRITE ${dir}/shlibs
     "libqnetlib ${PROJECT_VERSION_MAJOR} ${QNETLIB_DEB_LIB} (>= ${PROJECT_VERSION})\n")
file(WRITE ${dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${dir}/shlibs ${dir}/triggers)
# cpack adds those ldconfig calls to any package with a library under /usr/lib all the same, so
# they are taken out of the built package again.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_drop_ldconfig.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqnetlib-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QNETLIB_DEB_LIB} (= ${QNETLIB_DEB_VERSION})")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "network library for terminal programs (development files)\n" "${qnetlib_deb_about}"
    "This package holds the header, the pkg-config and CMake files, the\n"
    "manual pages of the calls and of the settings file, and example programs.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qnetlib-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QNETLIB_DEB_LIB} (= ${QNETLIB_DEB_VERSION})")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
    "network library for terminal programs (tools)\n" "${qnetlib_deb_about}"
    "This package holds nlterm, a terminal for telnet, rlogin and explicit-port\n"
    "sessions, nlrexec, nlinfo and nldemo_server, a loopback server to try them on.")
# dpkg-shlibdeps finds libqnetlib.so.5 in the library's own staging tree, not yet installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/_CPack_Packages/${CMAKE_SYSTEM_NAME}/DEB/qnetlib-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}/lib${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_STRIP_FILES ON)
include(CPack)
