# Installation (`make install`, `cmake --install`) and the Debian packages
# (`make deb`, through CPack).  Four components, one per package:
#   runtime  libquarnldap.so.N                          libquarnldap5
#   dev      headers under include/quarn/, libquarnldap.so and .a,
#            pkg-config file, CMake package, libquarnldap(3)  libquarnldap-dev
#   plugin   the plug-in libquarn.so, the host stand-in libvorhost and the
#            secure-socket stand-in libvor7ssl in <libdir>/quarn/  quarn-plugin
#   command  the quarn command, quarn(1), zotldap.conf(5), the docs   quarn
include(CMakePackageConfigHelpers)

# make deb: the layout of the Debian packages (system paths, man pages
# compressed, a changelog per package).
option(QUARN_DEB_LAYOUT "Install man pages compressed and a changelog per package (make deb)" OFF)
set(QUARN_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/quarn)
set(QUARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuarnLDAP)

# ---- libquarnldap -----------------------------------------------------------
install(TARGETS quarnldap_shared EXPORT QuarnLDAPTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS quarnldap_static EXPORT QuarnLDAPTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# The headers get their own folder, so they never replace the system's
# ldap.h; pkg-config and the CMake package put that folder on the include
# path, and programs keep writing #include <ldap.h>.  The folder also holds
# the headers programs of another LDAP library include besides those:
# ldap_features.h (versions), and ldap_schema.h and ldif.h, which stop the
# build with a message, so that such a program never finds the system's copy
# wrapped around this library's ldap.h.
install(FILES ${PROJECT_SOURCE_DIR}/include/ldap.h ${PROJECT_SOURCE_DIR}/include/lber.h
              ${PROJECT_SOURCE_DIR}/include/ldap_plugin.h
              ${PROJECT_SOURCE_DIR}/include/ldap_features.h
              ${PROJECT_SOURCE_DIR}/include/ldap_schema.h ${PROJECT_SOURCE_DIR}/include/ldif.h
              ${PROJECT_BINARY_DIR}/include/quarn_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn COMPONENT dev)

# quarnldap.pc names its prefix relative to its own folder (${pcfiledir}),
# so an installation moved elsewhere, or made with cmake --install --prefix
# DIR, still points at its own headers and libraries.  An absolute libdir
# cannot be reached that way and is written as it is, and so are the
# packages' system paths (make deb), which pkg-config then knows for the
# system's own and leaves out of the flags.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR QUARN_DEB_LAYOUT)
  set(QUARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH quarn_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" quarn_pc_up "${quarn_pc_up}")
  set(QUARN_PC_PREFIX "\${pcfiledir}/${quarn_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUARN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QUARN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUARN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QUARN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarnldap.pc.in
               ${PROJECT_BINARY_DIR}/quarnldap.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarnldap.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT QuarnLDAPTargets NAMESPACE QuarnLDAP::
  DESTINATION ${QUARN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuarnLDAPConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuarnLDAPConfig.cmake INSTALL_DESTINATION ${QUARN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarnLDAPConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarnLDAPConfig.cmake
              ${PROJECT_BINARY_DIR}/QuarnLDAPConfigVersion.cmake
  DESTINATION ${QUARN_CMAKE_DIR} COMPONENT dev)

# ---- The plug-in and the command ---------------------------------------------
# The plug-in finds the host stand-in beside itself; the command finds
# libquarnldap and the stand-in relative to its own folder, so an
# installation under any PREFIX (or DESTDIR) runs where it lands.
set_target_properties(quarn PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(quarn_command PROPERTIES INSTALL_RPATH
  "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}:$ORIGIN/../${QUARN_PLUGIN_DIR}")
install(TARGETS quarn vorhost
  LIBRARY DESTINATION ${QUARN_PLUGIN_DIR} COMPONENT plugin NAMELINK_SKIP)
# The secure-socket stand-in beside the host stand-in: the command links it
# (and the library's load of "libvor7ssl.so" finds that copy); other
# programs name <libdir>/quarn in LD_LIBRARY_PATH.
install(TARGETS vor7ssl LIBRARY DESTINATION ${QUARN_PLUGIN_DIR} COMPONENT plugin)
install(TARGETS quarn_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
# The SASL plug-in goes beside the directory plug-in, in a package of its own
# (it alone needs libsasl2).
if(TARGET quarnsasl)
  install(TARGETS quarnsasl LIBRARY DESTINATION ${QUARN_PLUGIN_DIR} COMPONENT sasl)
endif()
# The code-page converter tables the build generates (tools/gen_ucv):
# PREFIX/share/quarn/codeset, so TISDIR=PREFIX/share/quarn finds them.
install(DIRECTORY ${PROJECT_BINARY_DIR}/tis/codeset
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quarn COMPONENT runtime)

# ---- Manual pages and documents -----------------------------------------------
# With QUARN_DEB_LAYOUT (make deb) the manual pages are installed compressed
# and every package gets a changelog in its own doc folder, as Debian's
# policy wants; a plain make install keeps them as they are.
set(QUARN_DEB_MAINTAINER "Quarn developers <quarn-devel@quarn.example.org>" CACHE STRING
    "Maintainer of the Debian packages, \"Name <mail>\" (make deb DEB_MAINTAINER=...)")
set(quarn_man_pages man1/quarn.1:command man5/zotldap.conf.5:command man3/libquarnldap.3:dev)
if(QUARN_DEB_LAYOUT)
  find_program(QUARN_GZIP gzip REQUIRED)
  set(quarn_deb_doc ${PROJECT_BINARY_DIR}/deb-doc)
  set(quarn_deb_files "")
endif()
foreach(page IN LISTS quarn_man_pages)
  string(REPLACE ":" ";" parts "${page}")
  list(GET parts 0 path)
  list(GET parts 1 component)
  get_filename_component(name ${path} NAME)
  get_filename_component(section ${path} DIRECTORY)
  set(file ${PROJECT_SOURCE_DIR}/man/${name})
  if(QUARN_DEB_LAYOUT)
    # gzip -n: no name or time in the header, so the package is the same
    # from one build to the next.
    add_custom_command(OUTPUT ${quarn_deb_doc}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${quarn_deb_doc}
      COMMAND ${QUARN_GZIP} -9nc ${file} > ${quarn_deb_doc}/${name}.gz
      DEPENDS ${file} VERBATIM)
    set(file ${quarn_deb_doc}/${name}.gz)
    list(APPEND quarn_deb_files ${file})
  endif()
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
              ${PROJECT_SOURCE_DIR}/docs/environment.md ${PROJECT_SOURCE_DIR}/docs/plugin-host.md
              ${PROJECT_SOURCE_DIR}/docs/CODESET.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/tools/quarn/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME quarn-command.md COMPONENT command)

# ---- Debian packages -------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn)
set(CPACK_PACKAGE_VENDOR "Quarn")
set(CPACK_PACKAGE_CONTACT "${QUARN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No project summary: CPack would put it before every package's own
# description, whose first line is that package's synopsis.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev plugin command)
if(TARGET quarnsasl)
  list(APPEND CPACK_COMPONENTS_ALL sasl)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The packages depend on each other at the same version (component
# dependencies) and on the system's libraries by name: dpkg-shlibdeps cannot
# see libraries of the sibling packages while they are being built.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(QUARN_DEB_CXX_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${QUARN_DEB_CXX_DEPENDS}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "${QUARN_DEB_CXX_DEPENDS}, libssl3")
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "${QUARN_DEB_CXX_DEPENDS}, libssl3")
# libquarnsasl.so is a plug-in on Cyrus SASL's client library.
set(CPACK_DEBIAN_SASL_PACKAGE_DEPENDS "${QUARN_DEB_CXX_DEPENDS}, libsasl2-2 (>= 2.1.27)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquarnldap${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquarnldap-dev)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME quarn-plugin)
set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME quarn)
set(CPACK_DEBIAN_SASL_PACKAGE_NAME quarn-sasl)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION net)
# One description per package: the synopsis line, then the extended
# description, every line at most 80 columns.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "LDAP client library with the LDAP C API
libquarnldap is an LDAP client library for LDAP versions 2 and 3 over TCP,
TLS and local sockets: the LDAP C API of ldap.h and lber.h, with referral
chasing, paged results and server-side sorting, DNS-based server location
and SASL binds through plug-ins.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "LDAP client library with the LDAP C API (development files)
The headers of libquarnldap in /usr/include/quarn (ldap.h, lber.h), the
static library, the pkg-config file quarnldap, the CMake package QuarnLDAP
and the manual page libquarnldap(3).")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "PKI directory plug-in fetching certificates and revocation lists
The Quarn directory plug-in libquarn.so for PKI toolkits: CA and user
certificates, certificate and authority revocation lists and the lists at a
certificate's LDAP distribution points, from an LDAP directory.  The package
holds the host toolkit stand-in it runs on.")
set(CPACK_COMPONENT_SASL_DESCRIPTION "SASL plug-in of the Quarn LDAP client library
libquarnsasl.so carries SASL binds of libquarnldap through Cyrus SASL
(SCRAM, DIGEST-MD5, GSSAPI, EXTERNAL and the other mechanisms Cyrus SASL
has); zotldap.conf names it on its plugin lines.")
set(CPACK_COMPONENT_COMMAND_DESCRIPTION "command-line tool for the Quarn plug-in and LDAP searches
quarn fetches certificates and revocation lists through the Quarn plug-in as
a PKI toolkit does and shows them as an administrator reads them, checks the
revocation lists an issuer publishes in the way of monitoring plug-ins, and
searches LDAP directories with the habits of the usual LDAP search command.")
# Each package's changelog (make deb: QUARN_DEB_LAYOUT), in Debian's format:
# one entry for the version, by the maintainer, dated at configure time
# (SOURCE_DATE_EPOCH, when set, for builds that must come out the same).
if(QUARN_DEB_LAYOUT)
  string(TIMESTAMP quarn_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(quarn_deb_packages runtime:libquarnldap${PROJECT_VERSION_MAJOR} dev:libquarnldap-dev
      plugin:quarn-plugin command:quarn sasl:quarn-sasl)
  foreach(entry IN LISTS quarn_deb_packages)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 component)
    list(GET parts 1 package)
    file(WRITE ${quarn_deb_doc}/${package}/changelog
      "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
      "  * Release ${PROJECT_VERSION}.\n\n"
      " -- ${QUARN_DEB_MAINTAINER}  ${quarn_deb_date}\n")
    add_custom_command(OUTPUT ${quarn_deb_doc}/${package}/changelog.gz
      COMMAND ${QUARN_GZIP} -9nc ${quarn_deb_doc}/${package}/changelog >
              ${quarn_deb_doc}/${package}/changelog.gz
      DEPENDS ${quarn_deb_doc}/${package}/changelog VERBATIM)
    list(APPEND quarn_deb_files ${quarn_deb_doc}/${package}/changelog.gz)
    install(FILES ${quarn_deb_doc}/${package}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()
  add_custom_target(quarn_deb_files ALL DEPENDS ${quarn_deb_files})
endif()
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_COMMAND_DEPENDS runtime plugin)
# Packaged programs and libraries carry no symbol tables or debug sections.
set(CPACK_STRIP_FILES ON)
# libquarnldap5's control files: a shlibs file, so that packages built
# against it depend on it, and a trigger that updates the loader cache
# (ldconfig) when it is installed or removed.  CPack's own shlibs option has
# no per-package form and would give the plug-in's private libraries one
# too, so both files are written here.
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/shlibs
  "libquarnldap ${PROJECT_VERSION_MAJOR} libquarnldap${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/deb-runtime/shlibs ${PROJECT_BINARY_DIR}/deb-runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
