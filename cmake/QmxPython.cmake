# Finds the embedding library of the interpreter named by QMX_PYTHON (a python
# executable, 2.7 or 3.x) and defines the imported target qmx::python.
set(QMX_PYTHON "" CACHE FILEPATH "Python executable whose embedding library the daemon links")
if(NOT QMX_PYTHON)
  if(EXISTS /usr/bin/python3)
    set(QMX_PYTHON /usr/bin/python3 CACHE FILEPATH "" FORCE)
  else()
    find_program(QMX_PYTHON_FOUND python3 REQUIRED)
    set(QMX_PYTHON ${QMX_PYTHON_FOUND} CACHE FILEPATH "" FORCE)
  endif()
endif()

execute_process(
  COMMAND ${QMX_PYTHON} -c "
import sys, sysconfig, os
v = sysconfig.get_config_var
inc = sysconfig.get_paths()['include']
libdir = v('LIBDIR') or ''
ld = v('LDLIBRARY') or ''
multi = v('MULTIARCH') or ''
cands = [os.path.join(libdir, ld), os.path.join(libdir, multi, ld)]
lib = next((c for c in cands if ld and os.path.exists(c)), '')
sys.stdout.write(';'.join([inc, lib, '%d.%d' % sys.version_info[:2], os.path.dirname(lib), sys.prefix]))
"
  OUTPUT_VARIABLE _qmx_py_info
  RESULT_VARIABLE _qmx_py_rc)
if(NOT _qmx_py_rc EQUAL 0)
  message(FATAL_ERROR "QMX_PYTHON=${QMX_PYTHON} could not be queried")
endif()
list(GET _qmx_py_info 0 QMX_PYTHON_INCLUDE)
list(GET _qmx_py_info 1 QMX_PYTHON_LIBRARY)
list(GET _qmx_py_info 2 QMX_PYTHON_VERSION)
list(GET _qmx_py_info 3 QMX_PYTHON_LIBDIR)
list(GET _qmx_py_info 4 QMX_PYTHON_PREFIX)
if(NOT QMX_PYTHON_LIBRARY OR NOT EXISTS "${QMX_PYTHON_INCLUDE}/Python.h")
  message(FATAL_ERROR "No shared embedding library or headers for ${QMX_PYTHON} (${QMX_PYTHON_VERSION}); "
                      "on Debian install python3-dev, or build pyenv versions with --enable-shared")
endif()
message(STATUS "Embedding Python ${QMX_PYTHON_VERSION}: ${QMX_PYTHON_LIBRARY}")

add_library(qmx::python SHARED IMPORTED)
set_target_properties(qmx::python PROPERTIES
  IMPORTED_LOCATION "${QMX_PYTHON_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${QMX_PYTHON_INCLUDE}")

# The interpreter start falls back to this prefix when it cannot tell the
# loaded libpython's own (a static link).
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/bridge/PyInterpreter.cpp PROPERTIES
  COMPILE_DEFINITIONS "QMX_PYTHON_PREFIX=\"${QMX_PYTHON_PREFIX}\"")
