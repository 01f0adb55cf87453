# What `cmake --install` puts where, and the files that finding the library needs: on Windows
# a folder to unzip and run from, elsewhere the usual prefix layout with the library's
# pkg-config and CMake package files.

# Debian's multiarch library folder (lib/x86_64-linux-gnu) below every prefix: where its
# packages put a library, and where its linker, pkg-config and CMake look, below /usr/local
# too.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

if(WIN32)
  # A folder to unzip and run from: the programs, a short read-me and the licence side by side;
  # and to build against: libsheaf.dll beside them (it needs no other DLL), its import library
  # in lib/, the header in include/ and the example that the read-me builds.
  install(TARGETS unsheaf sheaf RUNTIME DESTINATION . COMPONENT tools)
  install(TARGETS sheaf_shared RUNTIME DESTINATION . ARCHIVE DESTINATION lib COMPONENT tools)
  install(FILES include/sheaf.h DESTINATION include COMPONENT tools)
  install(FILES examples/list.c DESTINATION . COMPONENT tools)
  install(FILES doc/README-windows.txt DESTINATION . RENAME README.txt COMPONENT tools)
  install(FILES LICENSE DESTINATION . COMPONENT tools)
  return()
endif()

find_program(SHEAF_GZIP gzip REQUIRED)

# Installs doc/PAGE gzipped (no name or time inside, so the same page gives the same bytes),
# as man reads it and as Debian wants it, in COMPONENT.
function(sheaf_install_man page component)
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  set(gzipped ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gzipped}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND ${SHEAF_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/${page} > ${gzipped}
                     DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page} VERBATIM)
  add_custom_target(man_${page} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# The tools: both programs, their pages and completion, the README beside the licence (the
# banner sends users to it).
install(TARGETS unsheaf sheaf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
sheaf_install_man(unsheaf.1 tools)
sheaf_install_man(sheaf.1 tools)
# bash-completion loads a command's completion from the file of its name.
foreach(tool sheaf unsheaf)
  install(FILES completion/sheaf.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool}
          COMPONENT tools)
endforeach()
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
# The archive that the README's first examples unpack, where its path leads from the README.
install(FILES examples/example.grp DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)
# The file type and "Ouvrir comme dossier" for the Linux desktop.
add_subdirectory(desktop)

if(TARGET sheafmount)
  install(TARGETS sheafmount RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mount)
  sheaf_install_man(sheafmount.1 mount)
endif()

# The library: the shared one to run with, and to build against the header, the static one,
# the page and the files that find_package(sheaf) and pkg-config read.
install(TARGETS sheaf_shared EXPORT sheafTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS sheaf_static EXPORT sheafTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/sheaf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
sheaf_install_man(libsheaf.3 dev)
install(EXPORT sheafTargets NAMESPACE sheaf:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sheaf
        COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/sheafConfig.cmake.in ${PROJECT_BINARY_DIR}/sheafConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sheaf)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sheafConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sheafConfig.cmake ${PROJECT_BINARY_DIR}/sheafConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sheaf COMPONENT dev)
# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH SHEAF_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/sheaf.pc.in ${PROJECT_BINARY_DIR}/sheaf.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sheaf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# Programs linked against the shared library find it in a system folder only once the linker's
# cache lists it: an install into /usr/local or /usr runs ldconfig, as dpkg's trigger does for
# the package. Not into any other prefix, nor below a DESTDIR or for cpack, which stage the files
# elsewhere.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(CODE [[
    if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
      find_program(SHEAF_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
      if(SHEAF_LDCONFIG)
        execute_process(COMMAND ${SHEAF_LDCONFIG} RESULT_VARIABLE sheaf_ldconfig_status)
      endif()
      if(SHEAF_LDCONFIG AND sheaf_ldconfig_status EQUAL 0)
        message(STATUS "Ran ldconfig: programs find libsheaf.so.0 in ${CMAKE_INSTALL_PREFIX}")
      else()
        message(WARNING "ldconfig could not run: run it as root before starting programs "
                        "linked against libsheaf.so.0")
      endif()
    endif()
  ]] COMPONENT runtime)
endif()
