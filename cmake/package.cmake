# The Debian package (cpack -G DEB): everything the install puts in place, under /usr, with its
# dependencies found by dpkg-shlibdeps. scripts/package.sh configures it as Debian wants: prefix
# /usr (the paths built into the tools), the docs below, compressed manual pages.
option(QNETLIB_DEBIAN "Install the Debian package's copyright and changelog files" OFF)

if(QNETLIB_DEBIAN)
  # Debian keeps the licence as the package's copyright file and wants a compressed changelog.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  string(TIMESTAMP qnetlib_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(cmake/changelog.Debian.in ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -n -9 -c ${PROJECT_BINARY_DIR}/changelog.Debian
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qnetlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "The qnetlib developers <qnetlib@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network library for terminal programs (the NL_ calls)")
set(CPACK_PACKAGE_DESCRIPTION
    "qnetlib gives terminal programs one fixed C interface to the network:\n"
    "BSD-style calls on 16 logical sockets, telnet, rlogin and explicit-port\n"
    "sessions in one call, remote execution through rexec, host lookups\n"
    "through an alias list, a node-name dialog on the terminal and a trace\n"
    "log filtered by category.\n"
    "\n"
    "This package holds the shared library and its German language module,\n"
    "the header, the pkg-config and CMake files, the manual pages and the\n"
    "tools nlterm, nlrexec, nlinfo and nldemo_server.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file and the ldconfig trigger that a package with a shared library needs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_STRIP_FILES ON)
include(CPack)
