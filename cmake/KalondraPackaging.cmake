# `make package`: two Debian packages from the Release build, through CPack's DEB generator.
#   kalondra         the program, its manual page (section 1), the README and the licence of the
#                    font it carries inside
#   kalondra-server  the rendezvous server, its manual page (section 8), its systemd unit
#                    (installed disabled, its links kept by deb-systemd-helper so that a purge
#                    takes them away), its options in /etc/default/kalondra-server (a conffile),
#                    the README
# Each has the machine-readable copyright file of /usr/share/doc/<package>/ and the changelog.
# Library dependencies come from dpkg-shlibdeps, so `apt install ./kalondra_….deb` on a fresh
# Debian 12 pulls in the runtime libraries. Linux only: the Windows build has no packages.
include(GNUInstallDirs)

# Manual pages and the changelog go in compressed as Debian ships them (gzip -9n: no name or
# time inside, so the same sources make the same bytes), made again whenever a source changes.
set(kalondra_packaging_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kalondra_packaging_out})
function(kalondra_gzip source output)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${status}")
  endif()
endfunction()
kalondra_gzip(${PROJECT_SOURCE_DIR}/packaging/man/kalondra.1 ${kalondra_packaging_out}/kalondra.1.gz)
kalondra_gzip(${PROJECT_SOURCE_DIR}/packaging/man/kalondra-server.8
              ${kalondra_packaging_out}/kalondra-server.8.gz)
kalondra_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${kalondra_packaging_out}/changelog.gz)
# The newest changelog entry is this version: a release without its entry does not configure.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog kalondra_changelog_top LIMIT_COUNT 1)
if(NOT kalondra_changelog_top MATCHES "^kalondra \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${kalondra_changelog_top}\", "
                      "not with an entry for ${PROJECT_VERSION}")
endif()

install(TARGETS kalondra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${kalondra_packaging_out}/kalondra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)
install(FILES packaging/copyright.kalondra DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra
        RENAME copyright COMPONENT client)
install(FILES ${kalondra_packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra COMPONENT client)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra COMPONENT client)
install(FILES assets/DejaVu-LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra
        COMPONENT client)

install(TARGETS kalondra-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${kalondra_packaging_out}/kalondra-server.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES packaging/copyright.kalondra-server
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra-server RENAME copyright COMPONENT server)
install(FILES ${kalondra_packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra-server COMPONENT server)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kalondra-server
        COMPONENT server)
install(FILES packaging/kalondra-server.service DESTINATION /lib/systemd/system
        COMPONENT server)
install(FILES packaging/kalondra-server.default DESTINATION /etc/default
        RENAME kalondra-server COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalondra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Equipo de Kalondra <equipo@kalondra.es>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME kalondra)
string(CONCAT CPACK_COMPONENT_CLIENT_DESCRIPTION
       "Comparte esta pantalla o mira y maneja otra\n"
       "Kalondra comparte la pantalla de este equipo, o muestra y controla la de otro,\n"
       "a través de un servidor de encuentro (kalondra-server) por QUIC, con cifrado\n"
       "de extremo a extremo entre los dos equipos.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kalondra-server)
string(CONCAT CPACK_COMPONENT_SERVER_DESCRIPTION
       "Servidor de encuentro de Kalondra\n"
       "Registra los dispositivos de Kalondra, los pone en contacto y retransmite sus\n"
       "flujos cifrados. Incluye un servicio de systemd (desactivado al instalarlo) y,\n"
       "con --metrics, métricas de Prometheus y un estado de salud por HTTP.")
# The unit's reload sends its signal with kill(1).
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

include(CPack)
