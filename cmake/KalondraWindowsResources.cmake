# kalondra_windows_resources(<target> DESCRIPTION <text>): gives a Windows program its
# resources: the manifest of packaging/windows/program.manifest.in (run as invoker, Windows 10
# and 11, per-monitor DPI awareness, UTF-8 as the ANSI code page), the icon assets/kalondra.ico
# (drawn by scripts/make-icon) and a version resource with the project's version and the
# description. The .rc and the manifest are written into the target's build folder. The
# resources are an object library of their own, so that no compiler option of the C++ targets
# reaches windres.

# windres reads every .rc as UTF-8.
string(APPEND CMAKE_RC_FLAGS " --codepage=65001")

function(kalondra_windows_resources target)
  cmake_parse_arguments(R "" "DESCRIPTION" "" ${ARGN})
  set(KALONDRA_RC_NAME ${target})
  set(KALONDRA_RC_FILE ${target}.exe)
  set(KALONDRA_RC_DESCRIPTION "${R_DESCRIPTION}")
  set(version ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} 0)
  list(JOIN version "," KALONDRA_RC_VERSION_COMMAS)
  list(JOIN version "." KALONDRA_RC_VERSION_DOTS)
  set(KALONDRA_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  set(KALONDRA_RC_ICON ${PROJECT_SOURCE_DIR}/assets/kalondra.ico)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in
                 ${KALONDRA_RC_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${KALONDRA_RC_MANIFEST};${KALONDRA_RC_ICON}")
  add_library(${target}_resources OBJECT ${rc})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_resources>)
endfunction()
