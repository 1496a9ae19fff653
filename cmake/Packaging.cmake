# The installed layout beyond the two executables (desktop entry, AppStream data, the systemd user
# units of the command, the package's documents) and the .deb that CPack builds from it:
#   cpack -G DEB   (scripts/package.sh configures, builds, packs and runs lintian)
include(GNUInstallDirs)

set(VENDARO_PACKAGE_MAINTAINER "Vendaro <support@vendaro.de>" CACHE STRING
    "Maintainer field of the .deb and its changelog: name <address>")

install(FILES ${PROJECT_SOURCE_DIR}/data/de.vendaro.Backup.desktop ${PROJECT_SOURCE_DIR}/data/de.vendaro.Backup.Import.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/de.vendaro.Backup.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# User units live under lib/ without the multiarch part that CMAKE_INSTALL_LIBDIR carries on Debian.
# They are installed, never enabled: the timer stays off until the user turns it on.
# The service names the command by its absolute path, which only the install step knows (cpack
# installs with prefix /usr whatever the build was configured with, and so may --prefix): it is
# written straight to its destination, so that installs to two prefixes at once do not share a file.
set(VENDARO_SYSTEMD_USER_DIR lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/data/systemd/vendaro-backup-sync.timer DESTINATION ${VENDARO_SYSTEMD_USER_DIR})
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/InstallSyncService.cmake @ONLY CONTENT [==[
set(bindir "@CMAKE_INSTALL_BINDIR@")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(VENDARO_SYNC_EXECUTABLE "${bindir}/vendaro-backup-sync")
# systemd splits ExecStart at blanks and expands % and $: such a path would start something else.
if(VENDARO_SYNC_EXECUTABLE MATCHES "[ \t\"'\\%$]")
  message(FATAL_ERROR "The systemd unit cannot name ${VENDARO_SYNC_EXECUTABLE}: "
                      "choose a prefix without blanks, quotes, backslashes, % or $")
endif()
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@VENDARO_SYSTEMD_USER_DIR@/vendaro-backup-sync.service")
message(STATUS "Installing: ${unit}")
configure_file("@PROJECT_SOURCE_DIR@/data/systemd/vendaro-backup-sync.service.in" "${unit}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]==])
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/InstallSyncService.cmake)

# The manual pages: written in scdoc's plain text (doc/man/*.scd), turned into roff at build time,
# compressed as Debian wants them (gzip -9n: no name or time in the header).
find_program(VENDARO_SCDOC scdoc REQUIRED)
find_program(VENDARO_GZIP gzip REQUIRED)
set(vendaro_man_pages)
foreach(program vendaro-backup vendaro-backup-sync)
  set(source ${PROJECT_SOURCE_DIR}/doc/man/${program}.1.scd)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                     COMMAND ${CMAKE_COMMAND} -DSCDOC=${VENDARO_SCDOC} -DGZIP=${VENDARO_GZIP} -DSOURCE=${source}
                             -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
                     DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake VERBATIM COMMENT "Manual page ${program}(1)")
  list(APPEND vendaro_man_pages ${page})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${vendaro_man_pages})
install(FILES ${vendaro_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian's documents for a binary package: the copyright file and a changelog, gzip -9n (no
# timestamp in the header). Dates honour SOURCE_DATE_EPOCH for reproducible packages.
# The server is fixed in the program, so a package is made for one server: its host (and a port
# other than 8443) goes into the version, so that two servers' packages differ in version and
# file name, e.g. 0.1.0+kasse.example.de-1. Debian versions allow [a-z0-9.+~]; anything else
# becomes a dot.
string(REGEX REPLACE "^[a-zA-Z]+://" "" vendaro_server_tag "${VENDARO_SERVER_URL}")
string(REGEX REPLACE "/.*$" "" vendaro_server_tag "${vendaro_server_tag}")
string(REGEX REPLACE ":8443$" "" vendaro_server_tag "${vendaro_server_tag}")
string(TOLOWER "${vendaro_server_tag}" vendaro_server_tag)
string(REGEX REPLACE "[^a-z0-9]+" "." vendaro_server_tag "${vendaro_server_tag}")
string(REGEX REPLACE "^\\.+|\\.+$" "" vendaro_server_tag "${vendaro_server_tag}")
set(vendaro_upstream_version ${PROJECT_VERSION})
if(vendaro_server_tag)
  string(APPEND vendaro_upstream_version "+${vendaro_server_tag}")
endif()
# Packages for several Debian releases carry the release in the revision: 0.1.0+host-1~deb12u1 for
# Debian 12, ~deb13u1 for Debian 13, so that an upgrade from 12 to 13 takes the package built for 13,
# and a rebuild for the same release (u2, u3, …) sorts above the earlier one but below the next
# release's. scripts/package.sh sets it for the release it builds on.
set(VENDARO_DEB_RELEASE_SUFFIX "" CACHE STRING "Suffix of the Debian revision, such as ~deb12u1 (empty: none)")
if(NOT VENDARO_DEB_RELEASE_SUFFIX MATCHES "^(~[a-z0-9.+~]+)?$")
  message(FATAL_ERROR "VENDARO_DEB_RELEASE_SUFFIX must start with ~ and hold only a-z 0-9 . + ~")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VENDARO_BUILD_NUMBER}${VENDARO_DEB_RELEASE_SUFFIX})
set(vendaro_deb_version ${vendaro_upstream_version}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(vendaro_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vendaro-backup)
set(vendaro_doc_build_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)

string(TIMESTAMP vendaro_year "%Y" UTC)
string(REPLACE "%YEAR%" "${vendaro_year}" vendaro_copyright "${VENDARO_COPYRIGHT}")
string(REGEX REPLACE "^© *" "" vendaro_copyright "${vendaro_copyright}")
# "2026–2026 Vendaro" reads as "2026 Vendaro".
# (An alternation, not a bracket: CMake's regular expressions match bytes, the dashes are UTF-8.)
if(vendaro_copyright MATCHES "^([0-9][0-9][0-9][0-9]) *(-|–|—) *([0-9][0-9][0-9][0-9])(.*)$"
   AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_3)
  set(vendaro_copyright "${CMAKE_MATCH_1}${CMAKE_MATCH_4}")
endif()
file(CONFIGURE OUTPUT ${vendaro_doc_build_dir}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Vendaro Backup
Upstream-Contact: @VENDARO_PACKAGE_MAINTAINER@

Files: *
Copyright: @vendaro_copyright@
License: LicenseRef-proprietary
 Proprietary software of Vendaro. All rights reserved. Use, copying and
 distribution only under a written licence agreement with Vendaro.
]])

# The release the package is built for, where the suffix names one (~deb12u1: bookworm).
set(vendaro_deb_distribution stable)
if(VENDARO_DEB_RELEASE_SUFFIX MATCHES "^~deb12")
  set(vendaro_deb_distribution bookworm)
elseif(VENDARO_DEB_RELEASE_SUFFIX MATCHES "^~deb13")
  set(vendaro_deb_distribution trixie)
endif()
string(TIMESTAMP vendaro_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${vendaro_doc_build_dir}/changelog.Debian @ONLY CONTENT [[
vendaro-backup (@vendaro_deb_version@) @vendaro_deb_distribution@; urgency=medium

  * Vendaro Backup @PROJECT_VERSION@, build @VENDARO_BUILD_NUMBER@.

 -- @VENDARO_PACKAGE_MAINTAINER@  @vendaro_changelog_date@
]])
execute_process(COMMAND ${VENDARO_GZIP} -9nf ${vendaro_doc_build_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${vendaro_doc_build_dir}/copyright ${vendaro_doc_build_dir}/changelog.Debian.gz
        DESTINATION ${vendaro_doc_dir})

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vendaro-backup)
set(CPACK_PACKAGE_VENDOR Vendaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${vendaro_upstream_version})
set(CPACK_PACKAGE_CONTACT "${VENDARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VENDARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray agent fetching the box-office server's backup and sales reports")
# Lines of at most 79 characters with the indent; CPack indents them and turns empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Vendaro Backup keeps an office computer supplied with the data of the
Vendaro box-office server, over HTTPS with a TLS client certificate: every
hour it downloads the server's daily database backup, checks its size and
SHA-256 digest before it replaces the earlier copy, and fetches the current
sales reports as sets of CSV files. The tray agent (vendaro-backup) shows
the state in the panel; machines without a desktop use the command
vendaro-backup-sync, by hand or from the systemd user timer
vendaro-backup-sync.timer, which is off until the user enables it.

Vendaro Backup versorgt einen Büro-Computer mit den Daten des Vendaro
Kassenservers, über HTTPS mit einem TLS-Client-Zertifikat: Stündlich lädt es
das tägliche Datenbank-Backup des Servers, prüft Größe und
SHA-256-Prüfsumme, bevor es die vorige Kopie ersetzt, und holt die aktuellen
Verkaufsberichte als Sätze von CSV-Dateien. Das Programm im Infobereich
(vendaro-backup) zeigt den Stand in der Kontrollleiste; Rechner ohne Desktop
nutzen den Befehl vendaro-backup-sync, von Hand oder über den
systemd-Benutzer-Timer vendaro-backup-sync.timer, der aus bleibt, bis der
Benutzer ihn einschaltet.

Server: @VENDARO_SERVER_URL@]])
string(CONFIGURE "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION @ONLY)
# Depends: the libraries the executables link (dpkg-shlibdeps adds them), and the Qt plugins the
# agent loads, which no library pulls in: the X11 platform (qt6-qpa-plugins, only recommended by
# Qt) and the SVG icon engine, without which the tray icons are empty. Debian 13 moved the engine
# from libqt6svg6 into qt6-svg-plugins; the alternative is what Debian 12 has.
# Qt's Wayland platform: VENDARO_DEB_QT_WAYLAND puts it into Depends or Recommends (or neither, for
# an agent that runs through Xwayland).
# Recommends: Qt's German dialog words and xdg-open for "open folder".
set(VENDARO_DEB_QT_WAYLAND "Recommends" CACHE STRING "Where the .deb lists qt6-wayland: Depends, Recommends or none")
set_property(CACHE VENDARO_DEB_QT_WAYLAND PROPERTY STRINGS Depends Recommends none)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-svg-plugins | libqt6svg6 (<< 6.7.2-5~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, xdg-utils")
if(VENDARO_DEB_QT_WAYLAND STREQUAL "Depends")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", qt6-wayland")
elseif(VENDARO_DEB_QT_WAYLAND STREQUAL "Recommends")
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", qt6-wayland")
elseif(NOT VENDARO_DEB_QT_WAYLAND STREQUAL "none")
  message(FATAL_ERROR "VENDARO_DEB_QT_WAYLAND must be Depends, Recommends or none")
endif()
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the machine that packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)
