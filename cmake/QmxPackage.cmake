# Debian package of the installation: `cpack -G DEB` in the build directory.
#
# The package is meant for the build against the system's /usr/bin/python3:
# it depends on that interpreter's Debian library package. A build against a
# pyenv interpreter embeds an rpath to a libpython that no package provides;
# its .deb installs, but runs only where that interpreter is installed too.

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QMXsmsrv.8 ${CMAKE_CURRENT_SOURCE_DIR}/packaging/qmxsmctl.8
        DESTINATION usr/share/man/man8)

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
# dmidecode gives the machine identity the credential files are bound to.
set(_qmx_depends "libc6 (>= 2.34), libstdc++6, ${QMX_DEB_CRYPTO}, dmidecode")
if(QMX_DEB_PYTHON)
  string(APPEND _qmx_depends ", ${QMX_DEB_PYTHON}")
endif()

# Files an administrator edits: an upgrade keeps the local version.
set(_qmx_conffiles /opt/veq/halvorn/data/qmxsmsrv.conf /etc/init.d/QMXsmsrv)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxsmsrv-messageid-map.json)
  list(APPEND _qmx_conffiles /opt/veq/halvorn/etc/qmxsmsrv-messageid-map.json)
endif()
string(REPLACE ";" "\n" _qmx_conffiles "${_qmx_conffiles}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${_qmx_conffiles}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qmxsmsrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IML monitoring service of the server-management agent")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Watches the management controller's Integrated Management Log and turns\n"
       "declared target events into reports for the agent's alert delivery.\n"
       "Includes the operator's tool qmxsmctl. The service is neither enabled nor\n"
       "started by the installation.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "QMXsmsrv maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_qmx_depends}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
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
    set_tests_properties(package_deb PROPERTIES LABELS package SKIP_RETURN_CODE 77)
  endif()
  add_test(NAME man_pages COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/man_test.sh ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(man_pages PROPERTIES LABELS package SKIP_RETURN_CODE 77)
endif()
