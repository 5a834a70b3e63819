# Installs the tool like any Debian command (`cmake --install build`, /usr/local by default)
# and packs it as sanitize-databases_<version>_<arch>.deb (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

set(PACKAGE_NAME sanitize-databases)
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE_NAME})

# The man page has one source, doc/sanitize_databases.1.scd; the page and the compressed
# files are made at build time. gzip -n keeps names and times out, so builds are identical.
find_program(SCDOC_PROGRAM scdoc REQUIRED)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(MAN_PAGE ${CMAKE_BINARY_DIR}/doc/sanitize_databases.1)
set(CHANGELOG_GZ ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND ${SCDOC_PROGRAM} < ${CMAKE_SOURCE_DIR}/doc/sanitize_databases.1.scd > ${MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${MAN_PAGE} > ${MAN_PAGE}.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/sanitize_databases.1.scd
  COMMENT "Man page sanitize_databases(1)"
  VERBATIM)
add_custom_command(
  OUTPUT ${CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(documentation ALL DEPENDS ${MAN_PAGE}.gz ${CHANGELOG_GZ})

install(TARGETS sanitize_databases RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/report.schema.json
              ${CMAKE_SOURCE_DIR}/packaging/copyright ${CHANGELOG_GZ}
        DESTINATION ${PACKAGE_DOC_DIR})

set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "sanitize_databases maintainers <maintainers@users.noreply.c-seed-563869a9.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shareable copies of file-sync management server databases")
set(CPACK_PACKAGE_DESCRIPTION
    "sanitize_databases walks a folder and copies every data.db and history.db of a
file-synchronisation management server, replacing every sensitive value
(addresses, tokens, folder secrets, e-mail addresses, passwords, certificates
and keys, cloud-storage credentials, web-hook URLs) with a generated fake of
the same shape. The source files are only read.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends worked out by dpkg-shlibdeps from the libraries the executable links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
