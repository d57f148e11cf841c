# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both).
set(ORVO_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/orvokit")

# Debian wants a copyright file and a compressed changelog in every package.
install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/copyright" DESTINATION "${ORVO_DOCDIR}")
# The sysadmin's guide, one file per task, where the manual pages point to it.
install(FILES
  "${PROJECT_SOURCE_DIR}/doc/install.md"
  "${PROJECT_SOURCE_DIR}/doc/cgi.md"
  "${PROJECT_SOURCE_DIR}/doc/fastcgi.md"
  "${PROJECT_SOURCE_DIR}/doc/hosts.md"
  "${PROJECT_SOURCE_DIR}/doc/operations.md"
  "${PROJECT_SOURCE_DIR}/doc/sandbox.md"
  "${PROJECT_SOURCE_DIR}/doc/confinement.md"
  "${PROJECT_SOURCE_DIR}/doc/limits.md"
  "${PROJECT_SOURCE_DIR}/doc/monitoring.md"
  "${PROJECT_SOURCE_DIR}/doc/tests.md"
  DESTINATION "${ORVO_DOCDIR}")
# The Prometheus scrape job and alert rules for SealForm's counters, to copy
# into /etc/prometheus (doc/monitoring.md): examples, not configuration of
# this package.
install(FILES "${PROJECT_SOURCE_DIR}/conf/prometheus-orvokit.yml" "${PROJECT_SOURCE_DIR}/conf/prometheus-orvokit-rules.yml"
  DESTINATION "${ORVO_DOCDIR}/examples")
# Why the package keeps the few lintian warnings that it does.
install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME orvokit)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/changelog.gz"
  COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/cmake/debian/changelog" > "${PROJECT_BINARY_DIR}/changelog.gz"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/debian/changelog"
  VERBATIM)
add_custom_target(OrvoChangelog ALL DEPENDS "${PROJECT_BINARY_DIR}/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${ORVO_DOCDIR}")
# What a sysadmin must do on an upgrade, where apt-listchanges shows it.
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/NEWS.Debian.gz"
  COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/cmake/debian/NEWS" > "${PROJECT_BINARY_DIR}/NEWS.Debian.gz"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/debian/NEWS"
  VERBATIM)
add_custom_target(OrvoNews ALL DEPENDS "${PROJECT_BINARY_DIR}/NEWS.Debian.gz")
install(FILES "${PROJECT_BINARY_DIR}/NEWS.Debian.gz" DESTINATION "${ORVO_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvokit)
# One package for each Debian release, built on that release against its
# libraries: the release goes in the version (1.3.0+deb12, 1.3.0+deb13), so
# the two files cannot be mistaken and an upgrade of the release takes the
# later one. Elsewhere the plain version.
set(ORVO_DEBIAN_RELEASE "" CACHE STRING "Debian release the package is for (12, 13); empty: the build machine's")
if(NOT ORVO_DEBIAN_RELEASE AND EXISTS /etc/os-release)
  file(STRINGS /etc/os-release orvo_os_id REGEX "^ID=")
  file(STRINGS /etc/os-release orvo_os_version REGEX "^VERSION_ID=")
  if(orvo_os_id STREQUAL "ID=debian" AND orvo_os_version MATCHES "^VERSION_ID=\"?([0-9]+)")
    set(ORVO_DEBIAN_RELEASE "${CMAKE_MATCH_1}")
  endif()
endif()
if(ORVO_DEBIAN_RELEASE)
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}+deb${ORVO_DEBIAN_RELEASE}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
set(CPACK_PACKAGE_CONTACT "Orvo kit maintainers <orvokit@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "merchant's order-sealing kit for web servers (FastCGI and CGI)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "SealForm answers a merchant's order page with the same fields in a form
sealed with an OrderHash, made from the field values and the merchant's
shared secret, which the customer then submits to the remote order
interface. It runs as FastCGI responders behind nginx, Apache httpd or
lighttpd, started by the package's systemd socket units as a user of their
own, or as a CGI program under any web server that runs CGI.
SealProbe prints the hash of command-line elements.
OrvoSandbox checks a sealed post, standing in for the remote interface in
local trials.

The package also holds libOrvoTools, the order-hash library that the
programs use, with its header, pkg-config file and CMake package.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack asks dpkg, which names the build machine's architecture.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the ELF files themselves (libc6, and libsqlite3-0 for
# OrvoSandbox's ledger: Nettle and the C++ runtime are linked in); a shlibs
# file so that other packages can depend on libOrvoTools.so.1 in turn.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers makes the responders' users (postinst); without systemd as
# init, the standalone one does. FastCGI is the programs' own: no library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "systemd | systemd-standalone-sysusers")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_INSTALL_FULL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# A library in the loader's folders must have the loader's cache rebuilt: the
# ldconfig trigger does it (CPack writes no postinst or postrm of its own when
# CONTROL_EXTRA names one). conffiles lists the web servers' files in /etc
# (Install.cmake). The maintainer scripts make the responders' users,
# restart running responders on an upgrade with their sockets kept open, stop
# and disable them on removal, and take the ledger on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/conffiles"
  "${PROJECT_SOURCE_DIR}/cmake/debian/triggers"
  "${PROJECT_SOURCE_DIR}/cmake/debian/postinst"
  "${PROJECT_SOURCE_DIR}/cmake/debian/prerm"
  "${PROJECT_SOURCE_DIR}/cmake/debian/postrm")
# Modes that Debian expects, whatever the umask of the clone or the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A web server for SealForm (nginx for the socket units, or any with CGI), and
# sqlite3, with which OrvoSandbox(8) has the ledger read.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | apache2 | lighttpd | httpd-cgi, sqlite3")
include(CPack)
