# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers (the posix thread model,
# which std::thread and std::async need). Programs of the build and the tests run under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DWIN64_DEPS_PREFIXES="<a;b;...>"
# WIN64_DEPS_PREFIXES names the folders scripts/windows_deps.sh printed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Libraries and headers come only from the mingw-w64 tree and the cross-built dependencies,
# never from the Linux system; programs only from the Linux system.
set(WIN64_DEPS_PREFIXES "" CACHE STRING "Folders of the cross-built dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${WIN64_DEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The 64-bit loader directly: the `wine` wrapper asks for the 32-bit half, which is not needed.
find_program(WINE_PROGRAM NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
