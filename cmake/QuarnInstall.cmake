# Installation (`make install`, `cmake --install`) and the Debian packages
# (`make deb`, through CPack).  Four components, one per package:
#   runtime  libquarnldap.so.N                          libquarnldap5
#   dev      headers under include/quarn/, libquarnldap.so and .a,
#            pkg-config file, CMake package, libquarnldap(3)  libquarnldap-dev
#   plugin   the plug-in libquarn.so, the host stand-in libvorhost and the
#            secure-socket stand-in libvor7ssl in <libdir>/quarn/  quarn-plugin
#   command  the quarn command, quarn(1), zotldap.conf(5), the docs   quarn
include(CMakePackageConfigHelpers)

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
install(FILES ${PROJECT_SOURCE_DIR}/man/quarn.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/man/zotldap.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
  COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/man/libquarnldap.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT dev)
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
set(CPACK_PACKAGE_CONTACT "Quarn developers <quarn@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LDAP client library and PKI directory plug-in")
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
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquarnldap${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquarnldap-dev)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME quarn-plugin)
set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME quarn)
set(CPACK_DEBIAN_SASL_PACKAGE_NAME quarn-sasl)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "LDAP client library with the LDAP C API\n libquarnldap carries LDAP versions 2 and 3 over TCP and local sockets.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "LDAP client library: development files\n Headers in /usr/include/quarn, pkg-config file quarnldap, CMake package QuarnLDAP.")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
    "PKI directory plug-in fetching certificates and revocation lists over LDAP")
set(CPACK_COMPONENT_SASL_DESCRIPTION
    "SASL plug-in of libquarnldap on Cyrus SASL\n libquarnsasl.so, named on plugin lines of zotldap.conf.")
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
    "quarn command: the plug-in and LDAP searches from the command line")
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
