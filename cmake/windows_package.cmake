# The Windows package: sanitize_databases-<version>-win64.zip (`cpack -G ZIP` in the build
# folder) with the executable, a README for Windows users, the report's schema, an example
# rules file and the copyright in one folder. Unpacked anywhere, the executable writes its sanitizer_output
# beside itself. The texts get Windows line ends, for every editor that opens them.
install(TARGETS sanitize_databases RUNTIME DESTINATION .)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README.txt.in ${CMAKE_BINARY_DIR}/generated/windows/README.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/generated/windows/copyright.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/examples/rules.yaml ${CMAKE_BINARY_DIR}/generated/windows/rules.example.yaml
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/generated/windows/README.txt ${CMAKE_SOURCE_DIR}/doc/report.schema.json
              ${CMAKE_BINARY_DIR}/generated/windows/copyright.txt
              ${CMAKE_BINARY_DIR}/generated/windows/rules.example.yaml
        DESTINATION .)

set(CPACK_PACKAGE_NAME sanitize_databases)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME sanitize_databases-${PROJECT_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
