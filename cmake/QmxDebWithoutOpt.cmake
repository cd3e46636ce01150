# CPack post-build script: rebuilds each .deb without the directory entry
# ./opt/ of its data archive, so that dpkg never counts the system's /opt as
# the package's own (a removal would try to remove it, a purge warn about
# it). Everything else, member order and compression included, stays as
# CPack made it; preinst makes /opt on a system that lacks it.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(_dir "${_deb}" DIRECTORY)
  set(_work "${_dir}/_qmx_repack")
  file(REMOVE_RECURSE "${_work}")
  file(MAKE_DIRECTORY "${_work}/tree")
  execute_process(COMMAND ar t "${_deb}" WORKING_DIRECTORY "${_work}" OUTPUT_VARIABLE _members
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "ar t ${_deb} failed")
  endif()
  string(REGEX REPLACE "\n$" "" _members "${_members}")
  string(REPLACE "\n" ";" _members "${_members}")
  execute_process(COMMAND ar x "${_deb}" WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
  list(FILTER _members INCLUDE REGEX "^(debian-binary|control\\.tar.*|data\\.tar.*)$")
  set(_data "")
  foreach(_m IN LISTS _members)
    if(_m MATCHES "^data\\.tar")
      set(_data "${_m}")
    endif()
  endforeach()
  if(NOT _rc EQUAL 0 OR NOT _data)
    message(FATAL_ERROR "cannot unpack ${_deb}")
  endif()
  if(_data MATCHES "\\.gz$")
    set(_compress "gzip -9n")
  elseif(_data MATCHES "\\.xz$")
    set(_compress "xz -6")
  elseif(_data MATCHES "\\.zst$")
    set(_compress "zstd -q -19")
  else()
    set(_compress "cat")
  endif()
  # The entries in CPack's order, without ./opt/; modes and times as they
  # were, every member root's as in every package CPack makes here.
  execute_process(
    COMMAND sh -c "set -e
      tar -tf \"$1\" | grep -v -x -e './opt/' -e 'opt/' > list
      tar -C tree --numeric-owner -xpf \"$1\"
      tar -C tree --owner=root:0 --group=root:0 --no-recursion -cf - -T list | ${_compress} > \"$1.new\"
      mv \"$1.new\" \"$1\"" sh "${_data}"
    WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot rebuild the data archive of ${_deb}")
  endif()
  file(REMOVE "${_deb}")
  execute_process(COMMAND ar rc "${_deb}" ${_members} WORKING_DIRECTORY "${_work}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot write ${_deb}")
  endif()
  file(REMOVE_RECURSE "${_work}")
endforeach()
