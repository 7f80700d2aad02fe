# Read by cpack. The program looks for its installed copy where CMAKE_INSTALL_PREFIX put it, and Debian packages
# install under /usr, so a package of any other build would hold a program that never finds itself.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
    "(the release preset is); this one installs under ${CPACK_PACKAGING_INSTALL_PREFIX}.")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGE_VERSION MATCHES "^[0-9]")
  message(FATAL_ERROR "A Debian package's version starts with a digit; this build's KORVANE_VERSION is "
    "\"${CPACK_PACKAGE_VERSION}\".")
endif()
