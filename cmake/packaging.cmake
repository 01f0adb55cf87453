# How the files that packages want are made: man pages gzipped, and each Debian package's own
# copyright file and changelog.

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

# Whose the Debian packages are. The project has no address of its own yet: whoever publishes
# the packages gives theirs here.
set(SHEAF_DEB_MAINTAINER "The unsheaf developers <unsheaf@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as NAME <ADDRESS>")

file(READ ${PROJECT_SOURCE_DIR}/LICENSE SHEAF_LICENSE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)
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
