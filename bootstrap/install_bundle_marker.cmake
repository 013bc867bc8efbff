# Runs at install time: marks the installed bundle as the bootstrap's own, so
# that it replaces itself with newer releases, unless the prefix is shared
# with other software.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(prefix MATCHES "^/usr(/local)?$")
  message(STATUS "Not marking ${prefix} as a bundle: a shared prefix never updates itself")
else()
  set(marker "$ENV{DESTDIR}${prefix}/.tolvarine-bundle")
  file(WRITE "${marker}"
       "This folder is a Tolvarine bootstrap bundle of its own: the bootstrap may replace it as a "
       "whole when it updates itself.\n")
  message(STATUS "Installing: ${marker}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${marker}")
endif()
