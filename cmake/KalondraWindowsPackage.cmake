# The windows_package target (`make windows-release`): from the two programs of this build, in
# package/ of the build folder,
#   kalondra-<version>/                    the files handed out: kalondra.exe,
#                                          kalondra-server.exe, LICENSE.txt (the project's
#                                          licence) and DejaVu-LICENSE.txt (the licence of the
#                                          font inside kalondra.exe)
#   kalondra-<version>-win64-instalador.exe  the NSIS installer of those files
#                                          (packaging/windows/kalondra.nsi)
#   kalondra-<version>-win64.zip           the same folder as a zip
# Meant for a Release build, whose programs the Makefile links with -s; not part of `all`.
find_program(KALONDRA_MAKENSIS makensis)
find_program(KALONDRA_ZIP zip)

set(kalondra_package_dir ${PROJECT_BINARY_DIR}/package)
set(kalondra_package_name kalondra-${PROJECT_VERSION})
set(kalondra_package_stage ${kalondra_package_dir}/${kalondra_package_name})
set(kalondra_installer ${kalondra_package_dir}/${kalondra_package_name}-win64-instalador.exe)
set(kalondra_zip ${kalondra_package_dir}/${kalondra_package_name}-win64.zip)
set(kalondra_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/kalondra.nsi)
file(MAKE_DIRECTORY ${kalondra_package_dir})

if(NOT KALONDRA_MAKENSIS OR NOT KALONDRA_ZIP)
  add_custom_target(windows_package
    COMMAND ${CMAKE_COMMAND} -E echo "faltan makensis o zip (ejecute scripts/install-deps windows)"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

add_custom_command(
  OUTPUT ${kalondra_installer} ${kalondra_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${kalondra_package_stage} ${kalondra_installer} ${kalondra_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kalondra_package_stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kalondra> $<TARGET_FILE:kalondra-server>
          ${kalondra_package_stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE
          ${kalondra_package_stage}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/assets/DejaVu-LICENSE
          ${kalondra_package_stage}/DejaVu-LICENSE.txt
  COMMAND ${KALONDRA_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
          -DSTAGE=${kalondra_package_stage} -DOUTFILE=${kalondra_installer}
          -DICON=${PROJECT_SOURCE_DIR}/assets/kalondra.ico ${kalondra_nsi}
  COMMAND ${KALONDRA_ZIP} -q -r -X -9 ${kalondra_zip} ${kalondra_package_name}
  WORKING_DIRECTORY ${kalondra_package_dir}
  DEPENDS kalondra kalondra-server ${kalondra_nsi} ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/assets/DejaVu-LICENSE ${PROJECT_SOURCE_DIR}/assets/kalondra.ico
  COMMENT "Instalador y zip de Windows en ${kalondra_package_dir}"
  VERBATIM)
add_custom_target(windows_package DEPENDS ${kalondra_installer} ${kalondra_zip})
