# The Debian package, made by `cpack` in the build folder: korvane_<version>_<arch>.deb. The program checks the
# folder it was built for (CMAKE_INSTALL_PREFIX) before writing its autostart entry, so the package holds exactly
# that tree; the release preset builds for /usr, and cpack refuses any other prefix (packaging/cpack_options.cmake).

# Packages are made by root-less tools from whatever umask the builder has; Debian wants 0755 folders.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The man page and the changelog go in gzipped; -n keeps the package the same from one build to the next.
string(TIMESTAMP KORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(KORVANE_PACKAGE_MAINTAINER "Korvane developers <maintainers@korvane.example>" CACHE STRING
  "Maintainer field of the Debian package")
configure_file(packaging/korvane.1.in ${GEN}/korvane.1 @ONLY)
configure_file(packaging/changelog.in ${GEN}/changelog @ONLY)
add_custom_command(
  OUTPUT ${GEN}/korvane.1.gz ${GEN}/changelog.gz
  COMMAND gzip -9nf -k ${GEN}/korvane.1 ${GEN}/changelog
  DEPENDS ${GEN}/korvane.1 ${GEN}/changelog)
add_custom_target(korvane-docs ALL DEPENDS ${GEN}/korvane.1.gz ${GEN}/changelog.gz)
install(FILES ${GEN}/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${GEN}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${KORVANE_VERSION})
set(CPACK_PACKAGE_CONTACT ${KORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "types the barcodes a phone scans into the focused application")
# Lines of the long description stay under 80 columns, as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION "Korvane turns a phone into a barcode scanner for this computer. The
phone is paired once through a QR code on Korvane's local control page;
every code its web scanner page reads then reaches Korvane through a relay
service, and Korvane types it into the application that has the keyboard
focus, as a USB barcode scanner would, followed by Enter, Tab or nothing.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The typing and clipboard tools of X11 and Wayland, and the browser opener; Korvane names any that are missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wl-clipboard, xdg-utils")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_options.cmake)
include(CPack)
