# Read by cpack, with SHEAF_SHARED_LIBRARY set to the built library: libsheaf0's dependencies
# worked out by dpkg-shlibdeps, as CPack does it for the other packages. CPack's own way
# (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) would also give libsheaf0 scripts that run ldconfig, where
# Debian has dpkg's trigger do it (cmake/debian/triggers).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(scratch "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/libsheaf0-shlibdeps")
  file(MAKE_DIRECTORY "${scratch}/debian")
  file(TOUCH "${scratch}/debian/control") # dpkg-shlibdeps reads it, and wants nothing in it
  execute_process(COMMAND dpkg-shlibdeps -O "-e${SHEAF_SHARED_LIBRARY}"
                  WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE depends ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies for ${SHEAF_SHARED_LIBRARY}")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
