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
# Debugging information for our own code too (scripts/release.sh moves it into a separate file).
#
# Reproducible output: no time in the PE header, archives without time stamps, owners or modes,
# and no build folder in the objects or their debugging information. Every file name under the
# source tree is written relative to the build folder, the form a compiler cache that rewrites
# absolute paths also gives, so that both ways of building give the same bytes: each folder from
# the source tree down to the build folder is mapped to its path from the build folder (deeper
# folders later, as the last matching map wins), and the build folder itself to ".".
file(RELATIVE_PATH _velmo_up "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" _velmo_up "${_velmo_up}")
if(_velmo_up STREQUAL "")
  set(_velmo_up ".")
endif()
set(_velmo_map_flags "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=${_velmo_up}/")
set(_velmo_dir "${CMAKE_SOURCE_DIR}")
file(RELATIVE_PATH _velmo_down "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
if(NOT _velmo_down MATCHES "^\\.\\.")
  string(REPLACE "/" ";" _velmo_steps "${_velmo_down}")
  foreach(_velmo_step IN LISTS _velmo_steps)
    string(APPEND _velmo_dir "/${_velmo_step}")
    file(RELATIVE_PATH _velmo_up "${CMAKE_BINARY_DIR}" "${_velmo_dir}")
    string(REGEX REPLACE "/$" "" _velmo_up "${_velmo_up}")
    if(_velmo_up STREQUAL "")
      string(APPEND _velmo_map_flags " -ffile-prefix-map=${_velmo_dir}=.")
      string(APPEND _velmo_map_flags " -ffile-prefix-map=${_velmo_dir}/=")
    else()
      string(APPEND _velmo_map_flags " -ffile-prefix-map=${_velmo_dir}/=${_velmo_up}/")
    endif()
  endforeach()
endif()
set(VELMO_TOOLCHAIN_COMPILE_FLAGS "-msse2 -mfpmath=sse -mstackrealign -g ${_velmo_map_flags}")
set(VELMO_TOOLCHAIN_LINK_FLAGS "-Wl,--no-insert-timestamp")
foreach(_velmo_lang C CXX)
  set(CMAKE_${_velmo_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_velmo_lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_velmo_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
