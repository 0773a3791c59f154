# Debian packages through `cpack -G DEB` (run in the build directory):
#   libmorva0      the shared library
#   libmorva-dev   headers, the static library, pkg-config and CMake files
#   morvad         the server, the CLI, the systemd unit, the morva user and the manual pages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IPv6 unicast RIB in shared memory: client library and server")
set(CPACK_PACKAGE_CONTACT "libmorva developers <libmorva@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library dev daemon)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Stripped, as Debian ships binaries; the build tree keeps the symbols for debugging.
set(CPACK_STRIP_FILES ON)
# Run-time dependencies on the system's libraries come from dpkg-shlibdeps (dpkg-dev).
find_program(MORVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MORVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # morva links libmorva, which is not installed here: point dpkg-shlibdeps at the build's copy.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()
# libmorva0 says which package provides libmorva.so.0, for the packages of its clients.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libmorva0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "client library of the IPv6 unicast RIB
 libmorva starts a routing process against the RIB server morvad, registers its clients, sends
 route batches and reads the RIB in place from shared memory under a cross-process reader lock.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmorva-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libmorva0 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library of the IPv6 unicast RIB (development files)
 Headers, the static library, pkg-config and CMake package files for building libmorva clients.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME morvad)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libmorva0 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "IPv6 unicast RIB server and its command line
 morvad keeps the RIB of one virtual device context in shared memory and applies its clients'
 requests; morva shows and feeds it.  The systemd unit runs morvad as the user morva.")
# The morva user and group before the unit can run; the unit is left for the administrator to
# enable.
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/morvad.postinst)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
