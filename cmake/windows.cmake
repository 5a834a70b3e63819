# What the Windows build does differently: its libraries come from the folders that
# scripts/windows_deps.sh cross-built (WIN64_DEPS_PREFIXES, searched through the toolchain
# file), everything is linked statically, and the executable carries a manifest.

# One static library of the cross-built set as the imported target the Linux build gets from
# its find modules, so that the rest of the build does not tell the two apart.
function(win64_import target header)
  cmake_parse_arguments(ARG "" "" "NAMES;DEFINES;SYSTEM_LIBS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}" id)
  find_path(${id}_INCLUDE_DIR ${header} REQUIRED)
  set(locations)
  foreach(name IN LISTS ARG_NAMES)
    find_library(${id}_${name}_LIBRARY NAMES lib${name}.a REQUIRED)
    list(APPEND locations ${${id}_${name}_LIBRARY})
  endforeach()
  list(POP_FRONT locations first)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${first}
    INTERFACE_INCLUDE_DIRECTORIES ${${id}_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${locations};${ARG_SYSTEM_LIBS}")
endfunction()

win64_import(SQLite::SQLite3 sqlite3.h NAMES sqlite3)
# OpenSSL's random generator and its socket helpers use these system libraries.
win64_import(OpenSSL::Crypto openssl/evp.h NAMES crypto SYSTEM_LIBS ws2_32 crypt32 advapi32 user32 bcrypt)
# Without these definitions the headers declare every function as imported from a DLL.
win64_import(PkgConfig::SODIUM sodium.h NAMES sodium DEFINES SODIUM_STATIC SYSTEM_LIBS advapi32)
win64_import(PkgConfig::PCRE2 pcre2.h NAMES pcre2-8 DEFINES PCRE2_STATIC)
win64_import(ICU::uc unicode/ustring.h NAMES icuuc icudata DEFINES U_STATIC_IMPLEMENTATION)
win64_import(ZLIB::ZLIB zlib.h NAMES z)
win64_import(PkgConfig::PSL libpsl.h NAMES psl DEFINES PSL_STATIC SYSTEM_LIBS ws2_32)
# What yaml.h asks of a static library's users (with mingw-w64 it declares no DLL imports
# either way; other compilers for Windows would).
win64_import(PkgConfig::YAML yaml.h NAMES yaml DEFINES YAML_DECLARE_STATIC)
find_package(CLI11 CONFIG REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)

# One executable that needs no DLL beyond those Windows ships: the C++ runtime, libgcc and
# the threads library go into it.
add_link_options(-static -static-libgcc -static-libstdc++)
# The resources: the manifest (paths longer than 260 characters where the system allows them)
# and the version information, both carrying the project's version.
set(WINDOWS_FILE_DESCRIPTION "Makes shareable copies of a management server's SQLite databases")
set(WINDOWS_COPYRIGHT "Copyright 2026 the sanitize_databases maintainers")
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/sanitize_databases.exe.manifest.in
               ${CMAKE_BINARY_DIR}/generated/windows/sanitize_databases.exe.manifest @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/sanitize_databases.rc.in
               ${CMAKE_BINARY_DIR}/generated/windows/sanitize_databases.rc @ONLY)
set(WINDOWS_RESOURCE_FILE ${CMAKE_BINARY_DIR}/generated/windows/sanitize_databases.rc)
enable_language(RC)
# CommandLineToArgvW, which reads the command line as Windows hands it over (UTF-16).
link_libraries(shell32)
