# Lays out the installation of the stand-in agent below DESTDIR.
set(_qmx_reg ${QMX_INSTALL_DIR}/registry/HKEY_LOCAL_MACHINE)
foreach(_key
    SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS
    SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV
    SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL)
  install(DIRECTORY DESTINATION ${_qmx_reg}/${_key})
endforeach()
install(DIRECTORY DESTINATION ${QMX_INSTALL_DIR}/log)
install(DIRECTORY DESTINATION ${QMX_INSTALL_DIR}/etc
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/qmxsmsrv.conf DESTINATION ${QMX_INSTALL_DIR}/data)
# Alert rules for the metrics file, for the operator's Prometheus server.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/qmxsmsrv-alerts.yml DESTINATION ${QMX_INSTALL_DIR}/data)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxredfish/__init__.py)
  # The Redfish collector package under its own name, sources only (no
  # compiled copies of a test run), and the module the daemon imports,
  # bin/qmxsmsrv.py, which hands the daemon's calls to it: nothing else in
  # bin/ is named qmxsmsrv, so a site's own module put there is the one used.
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxredfish DESTINATION ${QMX_INSTALL_DIR}/bin
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxsmsrv.py DESTINATION ${QMX_INSTALL_DIR}/bin)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxsmsrv.conf.sample
          DESTINATION ${QMX_INSTALL_DIR}/etc RENAME qmxsmsrv-collector.conf.sample)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/collector/qmxsmsrv-messageid-map.json
          DESTINATION ${QMX_INSTALL_DIR}/etc)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QMXsmsrv.service)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QMXsmsrv.service DESTINATION usr/lib/systemd/system)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QMXsmsrv.init)
  install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/QMXsmsrv.init DESTINATION etc/init.d RENAME QMXsmsrv)
endif()
# The operator's tool on the PATH.
install(CODE "
  set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/sbin/qmxsmctl\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/sbin\")
  file(CREATE_LINK /${QMX_INSTALL_DIR}/bin/qmxsmctl \"\${_link}\" SYMBOLIC)
  message(STATUS \"Installing: \${_link}\")")
