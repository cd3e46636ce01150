# Debian package of the installation: `cpack -G DEB` in the build directory.
#
# The package is meant for the build against the system's /usr/bin/python3:
# it depends on that interpreter's Debian library package. A build against a
# pyenv interpreter embeds an rpath to a libpython that no package provides;
# its .deb installs, but runs only where that interpreter is installed too.

# Manual pages and the changelog are installed compressed, as Debian policy
# asks; -n keeps the name and time out, so a source gives the same bytes.
find_program(QMX_GZIP gzip)
set(_qmx_gzipped)
foreach(_src packaging/QMXsmsrv.8 packaging/qmxsmctl.8 packaging/debian/changelog)
  get_filename_component(_name ${_src} NAME)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${_name}.gz)
  add_custom_command(OUTPUT ${_out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
                     COMMAND sh -c "${QMX_GZIP} -9n -c \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/${_src} ${_out}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_src} VERBATIM)
  list(APPEND _qmx_gzipped ${_out})
endforeach()
add_custom_target(qmx_compressed_docs ALL DEPENDS ${_qmx_gzipped})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/QMXsmsrv.8.gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/qmxsmctl.8.gz
        DESTINATION usr/share/man/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION usr/share/doc/qmxsmsrv)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME qmxsmsrv)

# The Debian package that ships `file`, or empty.
function(qmx_debian_package_of file out)
  set(${out} "" PARENT_SCOPE)
  find_program(QMX_DPKG_QUERY dpkg-query)
  if(NOT QMX_DPKG_QUERY OR NOT file OR NOT EXISTS "${file}")
    return()
  endif()
  get_filename_component(_real "${file}" REALPATH)
  execute_process(COMMAND ${QMX_DPKG_QUERY} -S "${_real}"
                  OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    # Merged /usr: the package may list the path without /usr.
    string(REGEX REPLACE "^/usr/" "/" _short "${_real}")
    execute_process(COMMAND ${QMX_DPKG_QUERY} -S "${_short}"
                    OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc ERROR_QUIET)
  endif()
  if(_rc EQUAL 0 AND _owner MATCHES "^([^:, ]+)")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()

qmx_debian_package_of("${QMX_PYTHON_LIBRARY}" QMX_DEB_PYTHON)
if(NOT QMX_DEB_PYTHON)
  message(WARNING "${QMX_PYTHON_LIBRARY} belongs to no Debian package: the .deb of this build does not "
                  "name its libpython; build with QMX_PYTHON=/usr/bin/python3 for a package.")
endif()
# The daemon loads libcrypto at run time; the tool links it.
find_package(OpenSSL COMPONENTS Crypto QUIET)
if(OPENSSL_CRYPTO_LIBRARY)
  qmx_debian_package_of("${OPENSSL_CRYPTO_LIBRARY}" QMX_DEB_CRYPTO)
endif()
if(NOT QMX_DEB_CRYPTO)
  set(QMX_DEB_CRYPTO libssl3)
endif()
# dmidecode gives the machine identity the credential files are bound to;
# procps the unit's reload command (/bin/kill). The libraries come from
# dpkg-shlibdeps (libc6, libstdc++6, libsystemd0, the libpython, libssl3
# through the tool, which links the libcrypto that the daemon loads at run
# time). A libpython of no package gives it nothing to go by: then the list
# is written out.
if(QMX_DEB_PYTHON)
  set(_qmx_depends "dmidecode, procps")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(_qmx_depends "libc6 (>= 2.34), libstdc++6, libsystemd0, ${QMX_DEB_CRYPTO}, dmidecode, procps")
endif()

# Files an administrator edits: an upgrade keeps the local version.
set(_qmx_conffiles /opt/veq/halvorn/data/qmxsmsrv.conf /etc/init.d/QMXsmsrv)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxsmsrv-messageid-map.json)
  list(APPEND _qmx_conffiles /opt/veq/halvorn/etc/qmxsmsrv-messageid-map.json)
endif()
string(REPLACE ";" "\n" _qmx_conffiles "${_qmx_conffiles}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${_qmx_conffiles}\n")

set(CPACK_GENERATOR DEB)
find_program(QMX_RPMBUILD rpmbuild)
if(QMX_RPMBUILD)
  list(APPEND CPACK_GENERATOR RPM)
endif()
set(CPACK_PACKAGE_NAME qmxsmsrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IML monitoring service of the server-management agent")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Watches the management controller's Integrated Management Log and turns\n"
       "declared target events into reports for the agent's alert delivery.\n"
       "Includes the operator's tool qmxsmctl. The service is neither enabled nor\n"
       "started by the installation.")
set(QMX_PACKAGE_MAINTAINER "QMXsmsrv Maintainers <qmxsmsrv@example.org>"
    CACHE STRING "Maintainer (name <address>) named by the packages")
set(CPACK_PACKAGE_CONTACT "${QMX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QMX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_qmx_depends}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/preinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The .deb is rebuilt without the archive's ./opt/ entry: dpkg would own
# the system's /opt and try to remove it with the package.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/QmxDebWithoutOpt.cmake)

# RPM beside it (`cpack -G RPM`): the same files, and the same maintainer
# scripts run from the RPM scriptlets with their arguments translated.
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "https://example.org/qmxsmsrv")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "dmidecode")
# The install script makes the service user with useradd.
set(CPACK_RPM_PACKAGE_REQUIRES_POST "shadow-utils")
# No /usr/lib/.build-id links: they would point into /opt from a shared tree.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\n%define packager ${QMX_PACKAGE_MAINTAINER}")
# System directories stay the system's; the package owns /opt/veq and below
# (and lintian's directories, which RPM systems lack).
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /opt /etc/init.d /usr/sbin /usr/share/man /usr/share/man/man8 /usr/lib/systemd /usr/lib/systemd/system)
set(CPACK_RPM_USER_FILELIST
    "%config(noreplace) /opt/veq/halvorn/data/qmxsmsrv.conf"
    "%config(noreplace) /opt/veq/halvorn/etc/qmxsmsrv-messageid-map.json"
    "%doc /usr/share/doc/qmxsmsrv/changelog.gz"
    "%license /usr/share/doc/qmxsmsrv/copyright"
    # RPM systems keep shared libraries executable (the .deb has Debian's 0644).
    "%attr(0755,root,root) /opt/veq/halvorn/lib/libsorrel.so.1")
foreach(_step post preun postun)
  set(_deb_script postinst)
  if(_step STREQUAL "preun")
    set(_deb_script prerm)
  elseif(_step STREQUAL "postun")
    set(_deb_script postrm)
  endif()
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/${_step}.sh _prelude)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/${_deb_script} _body)
  string(REGEX REPLACE "^#![^\n]*\n" "" _body "${_body}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rpm/${_step} "${_prelude}${_body}")
endforeach()
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm/postun)
include(CPack)

# Builds the package from this build directory (the daemon, libsorrel.so and
# qmxsmctl must be built), unpacks it and checks files, modes and the
# maintainer scripts in a sandbox root.
if(QMX_BUILD_TESTS)
  find_program(QMX_DPKG_DEB dpkg-deb)
  if(QMX_DPKG_DEB)
    add_test(NAME package_deb
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/package_test.sh
                     ${CMAKE_CPACK_COMMAND} ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(package_deb PROPERTIES LABELS package SKIP_RETURN_CODE 77 RESOURCE_LOCK qmx_cpack)
    add_test(NAME package_lintian
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/lintian_test.sh
                     ${CMAKE_CPACK_COMMAND} ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(package_lintian PROPERTIES LABELS package SKIP_RETURN_CODE 77 RESOURCE_LOCK qmx_cpack)
  endif()
  add_test(NAME package_rpm
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/rpm_test.sh
                   ${CMAKE_CPACK_COMMAND} ${CMAKE_CURRENT_BINARY_DIR})
  # cpack builds the preinstall target in this build directory: one at a time.
  set_tests_properties(package_rpm PROPERTIES LABELS package SKIP_RETURN_CODE 77 RESOURCE_LOCK qmx_cpack)

  add_test(NAME man_pages COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/man_test.sh ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(man_pages PROPERTIES LABELS package SKIP_RETURN_CODE 77)
endif()
