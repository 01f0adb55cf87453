# What `cpack` makes of an install: on Windows the release zip, elsewhere the Debian packages,
# split by use, each with its own copyright file and changelog.

set(CPACK_PACKAGE_NAME sheaf)
set(CPACK_PACKAGE_VENDOR "The unsheaf developers")
# Left at CPack's own default, which CPack never puts before a package's description: each
# Debian package's summary line is then the first line of its own description, not one line
# that they all share.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL tools)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME "unsheaf-${PROJECT_VERSION}-win64")
  include(CPack)
  return()
endif()

# Whose the Debian packages are. The project has no address of its own yet: whoever publishes
# the packages gives theirs here.
set(SHEAF_DEB_MAINTAINER "The unsheaf developers <unsheaf@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as NAME <ADDRESS>")

# The files made here are 0644 whatever the source's modes (git archive's tar, unpacked as root,
# leaves 0664, which lintian refuses in a package).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE SHEAF_LICENSE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in
               ${PROJECT_BINARY_DIR}/debian/copyright @ONLY NO_SOURCE_PERMISSIONS)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY NO_SOURCE_PERMISSIONS)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   COMMAND ${SHEAF_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
                           > ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

# The copyright file and the changelog that every Debian package holds in its own doc folder;
# only in the packages (EXCLUDE_FROM_ALL), not in an install into a prefix.
function(sheaf_debian_docs component package)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endfunction()

# The packages: sheaf (the tools), libsheaf0 (the shared library), libsheaf-dev (building
# against it), and where they are built, sheafmount and python3-sheaf. Descriptions are
# wrapped as dpkg shows them.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools runtime dev)
sheaf_debian_docs(tools sheaf)
sheaf_debian_docs(runtime libsheaf0)
sheaf_debian_docs(dev libsheaf-dev)
if(TARGET sheafmount)
  list(APPEND CPACK_COMPONENTS_ALL mount)
  sheaf_debian_docs(mount sheafmount)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_NAME sheafmount)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS fuse3)
  # The sheaf package's "Ouvrir comme dossier" opens the mounted folder with xdg-open.
  set(CPACK_DEBIAN_MOUNT_PACKAGE_RECOMMENDS xdg-utils)
  set(CPACK_DEBIAN_MOUNT_DESCRIPTION "Mount a group file as a read-only folder
sheafmount shows the members of a group file as the files that extraction
would leave, through FUSE, and hands the kernel the archive's own bytes for
every read.")
endif()
if(SHEAF_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
  sheaf_debian_docs(python python3-sheaf)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sheaf)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11~), python3 (<< 3.12)")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module to read, extract, check and change group files
The sheaf module gives libsheaf in the shape of the standard zipfile module:
open an archive, list, read and extract its members, check it, and change it
in one step.")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME sheaf)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The completion is loaded by bash-completion; the tools work without it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS bash-completion)
# Its desktop entry "Ouvrir comme dossier" mounts the archive with sheafmount.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS sheafmount)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "List, unpack, pack and check group files
unsheaf reads a group file, a single-file archive with a directory of members,
and lists its members or writes each one to a file in the current directory.
sheaf packs files into a group file, and lists, extracts, checks and changes
group files.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libsheaf0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Programs built against the library depend on this package through its shlibs file, and the
# linker cache is rebuilt by dpkg's trigger rather than by a script of the package: its own
# dependencies are then worked out by cmake/debian/cpack-config.cmake.
configure_file(cmake/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY NO_SOURCE_PERMISSIONS)
configure_file(cmake/debian/triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY
               NO_SOURCE_PERMISSIONS)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers
    ${PROJECT_BINARY_DIR}/debian/shlibs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/debian/cpack-config.cmake CONTENT
     "set(SHEAF_SHARED_LIBRARY \"$<TARGET_FILE:sheaf_shared>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/debian/cpack-config.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/cpack-config.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Library to read, extract, check and change group files
libsheaf reads group files, damaged ones included, extracts their members
beneath a folder with no link followed, checks their layout and changes them
in one atomic step.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsheaf-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsheaf0 (= ${PROJECT_VERSION})")
# sheaf.pc is read by pkg-config; CMake's find_package needs nothing more.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS pkg-config)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files for libsheaf
The C header, the static library, the pkg-config and CMake package files and
the manual page of libsheaf.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SHEAF_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
