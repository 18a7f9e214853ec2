# Cross-compiles the product for 32-bit Windows with Debian's mingw-w64 tool chain in its
# POSIX-threads flavour.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Flags of the product's builds. The top-level CMakeLists.txt appends them to every C and C++
# compilation and every link of the project, JsonCpp's included; kept out of the cache, so that a
# build folder configured before they changed gets them too.
#
# SSE2 arithmetic: float expressions are evaluated in single precision, as x86 compilers for
# Windows do by default, not in the x87 unit's extended precision (the download progress depends
# on it, and the core refuses to compile otherwise). Windows keeps only 4-byte stack alignment on
# x86, so functions that need the 16 bytes of SSE data realign their own stack.
#
# Reproducible output: no build folder in the objects or their debugging information (the
# sources, JsonCpp's under build/deps and the generated files are named relative to fixed roots;
# the build folder's map comes last so that it wins where it lies inside the source tree), no
# time in the PE header, and archives without time stamps, owners or modes.
set(VELMO_TOOLCHAIN_COMPILE_FLAGS
    "-msse2 -mfpmath=sse -mstackrealign -ffile-prefix-map=${CMAKE_SOURCE_DIR}=velmo -ffile-prefix-map=${CMAKE_BINARY_DIR}=velmo-build")
set(VELMO_TOOLCHAIN_LINK_FLAGS "-Wl,--no-insert-timestamp")
foreach(_velmo_lang C CXX)
  set(CMAKE_${_velmo_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_velmo_lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_velmo_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
