# The Windows package: sanitize_databases-<version>-win64.zip (`cpack -G ZIP` in the build
# folder) with the executable, the README, the report's schema and the copyright in one folder. Unpacked anywhere,
# the executable writes its sanitizer_output beside itself.
install(TARGETS sanitize_databases RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/report.schema.json
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION .)

set(CPACK_PACKAGE_NAME sanitize_databases)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME sanitize_databases-${PROJECT_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
