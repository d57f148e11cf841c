# What `cmake --install` puts where; debian/*.install share it out among the
# Debian packages.
#
#   bin/                 SealProbe
#   sbin/                orvokit-install-secret
#   lib/cgi-bin/         SealForm (Debian's folder for CGI programs)
#   libexec/orvokit/     OrvoSandbox, the test stand-in: no web server runs it
#                        from there unless the merchant says so; OrvoSealer,
#                        which systemd runs (no web server ever does)
#   <libdir>/            libOrvoTools.so.1, with pkg-config and CMake package files
#   include/             OrvoTools.h
#   share/man/           the manual pages
#   share/doc/orvokit/   the sysadmin's guide (doc/*.md), the Prometheus examples
#   lib/systemd/system/  socket and service units for the programs as FastCGI
#                        responders (installed, not enabled; ORVO_SYSTEMD_UNITDIR)
#   lib/sysusers.d/      orvokit.conf, orvokit-sandbox.conf: the responders'
#                        system users
#   /etc/nginx/snippets/, /etc/apache2/conf-available/,
#   /etc/lighttpd/conf-available/
#                        ready web-server configurations (conf/, and the demo's
#                        CGI rules for Apache and lighttpd), with the package's
#                        own paths and socket names, as configuration files
#
# Installed under a prefix of its own, the programs carry a RUNPATH relative
# to their own folder, so that the install (or a moved one) finds its own
# library with no library path set. Installed where the loader looks anyway
# (/usr, for the packages), they carry none, and load whichever
# libOrvoTools.so.1 the loader finds there.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Folders as Debian and most installs want them, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(ORVO_INSTALL_CGIDIR "lib/cgi-bin" CACHE STRING
  "Folder for the CGI programs, relative to the install prefix")
# The sandbox accepts any order sealed with the merchant's real ss.txt, so it
# stays out of the folder that Debian's Apache serves as soon as CGI is on.
set(ORVO_INSTALL_SANDBOXDIR "${CMAKE_INSTALL_LIBEXECDIR}/orvokit" CACHE STRING
  "Folder for OrvoSandbox, relative to the install prefix")

# $ORIGIN-relative RUNPATH from an install folder to the library folder.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" orvo_libdir_is_the_loaders)
function(orvo_install_program target destination)
  if(NOT orvo_libdir_is_the_loaders EQUAL -1)
    install(TARGETS ${target} RUNTIME DESTINATION "${destination}")
    return()
  endif()
  file(RELATIVE_PATH to_libdir
    "${CMAKE_INSTALL_PREFIX}/${destination}"
    "${CMAKE_INSTALL_FULL_LIBDIR}")
  string(REGEX REPLACE "/$" "" to_libdir "${to_libdir}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  install(TARGETS ${target} RUNTIME DESTINATION "${destination}")
endfunction()

orvo_install_program(SealProbe "${CMAKE_INSTALL_BINDIR}")
orvo_install_program(SealForm "${ORVO_INSTALL_CGIDIR}")
# For root, who installs and replaces the secret; the library makes the
# fingerprint that it prints, as the responders make theirs.
orvo_install_program(orvokit-install-secret "${CMAKE_INSTALL_SBINDIR}")

# systemd units name the programs by their installed path, which is known
# only when installing (cmake --install --prefix may change it): they are
# filled in then, and installed right after.
set(ORVO_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Folder for the systemd units: relative to the install prefix, or the system's (pkg-config systemd)")
set(ORVO_UNITDIR "${ORVO_SYSTEMD_UNITDIR}")
function(orvo_install_units program directory)
  foreach(unit IN ITEMS "orvo-${program}.socket" "orvo-${program}@.service")
    set(source "${PROJECT_SOURCE_DIR}/systemd/${unit}.in")
    set(output "${PROJECT_BINARY_DIR}/systemd/${unit}")
    install(CODE "
      set(ORVO_PROGRAMDIR_FULL \"\${CMAKE_INSTALL_PREFIX}/${directory}\")
      configure_file(\"${source}\" \"${output}\" @ONLY)")
    install(FILES "${output}" DESTINATION "${ORVO_UNITDIR}")
  endforeach()
endfunction()
orvo_install_units(sealform "${ORVO_INSTALL_CGIDIR}")

# The sealer, which holds the secret and loads the library for the
# responders: one process, so one service (no instances) with its socket.
set(ORVO_INSTALL_SEALERDIR "${CMAKE_INSTALL_LIBEXECDIR}/orvokit" CACHE STRING
  "Folder for OrvoSealer, relative to the install prefix")
orvo_install_program(OrvoSealer "${ORVO_INSTALL_SEALERDIR}")
foreach(unit IN ITEMS orvo-sealer.socket orvo-sealer.service)
  set(source "${PROJECT_SOURCE_DIR}/systemd/${unit}.in")
  set(output "${PROJECT_BINARY_DIR}/systemd/${unit}")
  install(CODE "
    set(ORVO_PROGRAMDIR_FULL \"\${CMAKE_INSTALL_PREFIX}/${ORVO_INSTALL_SEALERDIR}\")
    configure_file(\"${source}\" \"${output}\" @ONLY)")
  install(FILES "${output}" DESTINATION "${ORVO_UNITDIR}")
endforeach()
# The users the units run as, made by systemd-sysusers (the package's postinst).
install(FILES "${PROJECT_SOURCE_DIR}/systemd/orvokit.sysusers"
  DESTINATION "lib/sysusers.d" RENAME orvokit.conf)

# Web-server configurations, where each server's Debian package looks for
# them: they name /run/orvokit/, the units' sockets, and no folder of the
# build. In the packages they are configuration files (every file in /etc
# is), kept on remove so that a server that includes or enables them still
# starts, and removed on purge. An install elsewhere puts them in the
# prefix's own etc/.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ORVO_ETCDIR "/etc")
else()
  set(ORVO_ETCDIR "${CMAKE_INSTALL_SYSCONFDIR}")
endif()
set(ORVO_NGINX_DIR "${ORVO_ETCDIR}/nginx/snippets")
set(ORVO_APACHE_DIR "${ORVO_ETCDIR}/apache2/conf-available")
set(ORVO_LIGHTTPD_DIR "${ORVO_ETCDIR}/lighttpd/conf-available")
function(orvo_install_conf source directory name)
  install(FILES "${PROJECT_SOURCE_DIR}/${source}" DESTINATION "${directory}" RENAME "${name}")
endfunction()
orvo_install_conf(conf/nginx-orvokit.conf "${ORVO_NGINX_DIR}" orvokit.conf)
orvo_install_conf(conf/nginx-orvokit-hosts.conf "${ORVO_NGINX_DIR}" orvokit-hosts.conf)
# Apache's and lighttpd's CGI rules are the demo's own files, which the tests serve.
orvo_install_conf(demo/apache2-orvokit.conf "${ORVO_APACHE_DIR}" orvokit.conf)
orvo_install_conf(conf/apache2-orvokit-fastcgi.conf "${ORVO_APACHE_DIR}" orvokit-fastcgi.conf)
orvo_install_conf(demo/lighttpd-orvokit.conf "${ORVO_LIGHTTPD_DIR}" 50-orvokit.conf)
orvo_install_conf(conf/lighttpd-orvokit-fastcgi.conf "${ORVO_LIGHTTPD_DIR}" 50-orvokit-fastcgi.conf)

# The sandbox is built in its own folder, which may be added after this file
# is read: decide at the end of the top-level folder.
function(orvo_install_sandbox)
  if(TARGET OrvoSandbox)
    orvo_install_program(OrvoSandbox "${ORVO_INSTALL_SANDBOXDIR}")
    orvo_install_units(sandbox "${ORVO_INSTALL_SANDBOXDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/systemd/orvokit-sandbox.sysusers"
      DESTINATION "lib/sysusers.d" RENAME orvokit-sandbox.conf)
    # For trials only: the sandbox behind the web server at /orvo-sandbox.
    orvo_install_conf(conf/nginx-orvokit-trial.conf "${ORVO_NGINX_DIR}" orvokit-trial.conf)
    orvo_install_conf(conf/apache2-orvokit-trial.conf "${ORVO_APACHE_DIR}" orvokit-trial.conf)
    orvo_install_conf(conf/lighttpd-orvokit-trial.conf "${ORVO_LIGHTTPD_DIR}" 50-orvokit-trial.conf)
    install(FILES "${ORVO_MAN_DIR}/OrvoSandbox.8.gz"
      DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL orvo_install_sandbox)

# The library, its header, and what lets other programs build against it.
#
# With ORVO_LIBRARY_SUBDIR (the Debian packages: orvokit), the library goes
# to a folder of its own beneath the libdir, and the package registers it
# with update-alternatives as <libdir>/libOrvoTools.so.1, the name that the
# programs load: the payment provider's library can then take that name
# without touching the kit's files. The link for the linker,
# <libdir>/libOrvoTools.so, names that alternative, whichever library it is.
set(ORVO_LIBRARY_SUBDIR "" CACHE STRING
  "Folder beneath the libdir for libOrvoTools itself, registered as an alternative by the package")
if(ORVO_LIBRARY_SUBDIR)
  install(TARGETS OrvoTools EXPORT OrvoToolsTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/${ORVO_LIBRARY_SUBDIR}" NAMELINK_SKIP
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  file(CREATE_LINK libOrvoTools.so.1 "${PROJECT_BINARY_DIR}/libOrvoTools.so" SYMBOLIC)
  install(FILES "${PROJECT_BINARY_DIR}/libOrvoTools.so" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
else()
  install(TARGETS OrvoTools EXPORT OrvoToolsTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/include/OrvoTools.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

set(ORVO_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvoTools")
install(EXPORT OrvoToolsTargets
  NAMESPACE OrvoTools::
  DESTINATION "${ORVO_CMAKEDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/OrvoToolsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvoToolsConfig.cmake"
  INSTALL_DESTINATION "${ORVO_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/OrvoToolsConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/OrvoToolsConfig.cmake"
  "${PROJECT_BINARY_DIR}/OrvoToolsConfigVersion.cmake"
  DESTINATION "${ORVO_CMAKEDIR}")

# The pkg-config file finds the prefix from its own place, like the CMake
# files, so that `cmake --install --prefix`, a moved tree and the package all
# get a file that is right.
file(RELATIVE_PATH ORVO_PC_TO_PREFIX
  "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" ORVO_PC_TO_PREFIX "${ORVO_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/OrvoTools.pc.in"
  "${PROJECT_BINARY_DIR}/OrvoTools.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/OrvoTools.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Manual pages, compressed as Debian installs them (gzip -n: no time stamp,
# so the package builds the same twice).
set(ORVO_MAN_DIR "${PROJECT_BINARY_DIR}/man")
set(orvo_man_pages
  SealProbe.1 GenerateHash.3 SealForm.8 OrvoSandbox.8 OrvoSealer.8 orvokit-install-secret.8)
set(orvo_man_outputs)
foreach(page IN LISTS orvo_man_pages)
  add_custom_command(
    OUTPUT "${ORVO_MAN_DIR}/${page}.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${ORVO_MAN_DIR}"
    COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/man/${page}" > "${ORVO_MAN_DIR}/${page}.gz"
    DEPENDS "${PROJECT_SOURCE_DIR}/man/${page}"
    VERBATIM)
  list(APPEND orvo_man_outputs "${ORVO_MAN_DIR}/${page}.gz")
endforeach()
add_custom_target(OrvoManPages ALL DEPENDS ${orvo_man_outputs})
# DestroyHash(3) is the page of GenerateHash(3) under its other name.
file(MAKE_DIRECTORY "${ORVO_MAN_DIR}")
file(CREATE_LINK GenerateHash.3.gz "${ORVO_MAN_DIR}/DestroyHash.3.gz" SYMBOLIC)

install(FILES "${ORVO_MAN_DIR}/SealProbe.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${ORVO_MAN_DIR}/GenerateHash.3.gz" "${ORVO_MAN_DIR}/DestroyHash.3.gz"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man3")
install(FILES "${ORVO_MAN_DIR}/SealForm.8.gz" "${ORVO_MAN_DIR}/OrvoSealer.8.gz" "${ORVO_MAN_DIR}/orvokit-install-secret.8.gz"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

# The sysadmin's guide, one file per task, where the manual pages point to
# it, and the Prometheus scrape job and alert rules for SealForm's counters,
# to copy into /etc/prometheus (doc/monitoring.md): examples, not
# configuration.
set(ORVO_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/orvokit")
install(FILES
  "${PROJECT_SOURCE_DIR}/doc/install.md"
  "${PROJECT_SOURCE_DIR}/doc/cgi.md"
  "${PROJECT_SOURCE_DIR}/doc/fastcgi.md"
  "${PROJECT_SOURCE_DIR}/doc/hosts.md"
  "${PROJECT_SOURCE_DIR}/doc/operations.md"
  "${PROJECT_SOURCE_DIR}/doc/provider.md"
  "${PROJECT_SOURCE_DIR}/doc/repository.md"
  "${PROJECT_SOURCE_DIR}/doc/sandbox.md"
  "${PROJECT_SOURCE_DIR}/doc/confinement.md"
  "${PROJECT_SOURCE_DIR}/doc/design.md"
  "${PROJECT_SOURCE_DIR}/doc/limits.md"
  "${PROJECT_SOURCE_DIR}/doc/monitoring.md"
  "${PROJECT_SOURCE_DIR}/doc/tests.md"
  DESTINATION "${ORVO_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/conf/prometheus-orvokit.yml" "${PROJECT_SOURCE_DIR}/conf/prometheus-orvokit-rules.yml"
  DESTINATION "${ORVO_DOCDIR}/examples")
