# Runs at install time: writes share/applications/tolvarine.desktop with the
# installed program and icon as absolute paths. An Exec path with other than
# plain characters is quoted the way desktop entries want it, with "%" doubled
# so that it is no field code.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(desktop_exec "${prefix}/bin/tolvarine")
if(NOT desktop_exec MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE "\\" "\\\\\\\\" desktop_exec "${desktop_exec}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\\\${c}" desktop_exec "${desktop_exec}")
  endforeach()
  string(REPLACE "%" "%%" desktop_exec "${desktop_exec}")
  set(desktop_exec "\"${desktop_exec}\"")
endif()
set(desktop_icon "${prefix}/share/icons/hicolor/scalable/apps/tolvarine.svg")
set(desktop_file "$ENV{DESTDIR}${prefix}/share/applications/tolvarine.desktop")
configure_file("${desktop_template}" "${desktop_file}" @ONLY)
message(STATUS "Installing: ${desktop_file}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${desktop_file}")
