# Debian's hardening build flags for every target, as dpkg-buildflags gives
# them with every hardening feature on: stack protector, fortified libc
# calls, format checks, read-only relocations bound at load (PIE comes from
# the compiler's default and CMAKE_POSITION_INDEPENDENT_CODE). Optimisation
# and debug flags stay the build type's. Left out of sanitizer and fuzz
# builds, whose instrumentation does that work.
option(QMX_HARDENING "Compile and link with Debian's hardening flags (dpkg-buildflags)" ON)
find_program(QMX_DPKG_BUILDFLAGS dpkg-buildflags)
if(QMX_HARDENING AND QMX_DPKG_BUILDFLAGS AND NOT QMX_SANITIZE AND NOT QMX_FUZZ)
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${QMX_DPKG_BUILDFLAGS} --get ${_kind}
                    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags EXCLUDE REGEX "^-g|^-O|^-ffile-prefix-map=|^-fdebug-prefix-map=")
    set(_qmx_${_kind} ${_flags})
  endforeach()
  # Fortified calls need an optimising build; one without -O would only
  # warn about it (an error under -Werror).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _qmx_type)
  foreach(_flag IN LISTS _qmx_CPPFLAGS _qmx_CXXFLAGS)
    if(_flag MATCHES "^-D_FORTIFY_SOURCE")
      if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_qmx_type}}" MATCHES "-O[1-3sz]|-Ofast")
        add_compile_options(${_flag})
      endif()
    else()
      add_compile_options(${_flag})
    endif()
  endforeach()
  add_link_options(${_qmx_LDFLAGS})
  message(STATUS "Hardening flags (dpkg-buildflags): ${_qmx_CPPFLAGS} ${_qmx_CXXFLAGS} ${_qmx_LDFLAGS}")
endif()
