# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread model
# (the win32 variant of GCC 12 has no std::thread), linked statically so that
# orvane.exe needs no MinGW runtime DLLs next to it.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Tests and other targets run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Release programs without symbols (orvane.exe: 35 MB with them, 20 MB without).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# The header-only libraries come from the host's Debian packages; see mingw-deps/.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")
set(spdlog_DIR        ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")
set(GTest_DIR         ${CMAKE_CURRENT_LIST_DIR}/mingw-deps CACHE PATH "")

# Qt, libcurl and libnfc for mingw come from cmake/windows-deps.sh, whose
# --paths output is ORVANE_WINDOWS_DEPS; without them only the core is built.
if(ORVANE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANE_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${ORVANE_WINDOWS_DEPS})
  # pkg-config (libnfc) sees the cross libraries only, never the host's.
  set(_pc "")
  foreach(_dep IN LISTS ORVANE_WINDOWS_DEPS)
    string(APPEND _pc "${_dep}/lib/pkgconfig:")
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR} "${_pc}/usr/${_triple}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
else()
  set(ORVANE_WITH_TRAY    OFF CACHE BOOL "")
  set(ORVANE_WITH_SERVICE OFF CACHE BOOL "")
  set(ORVANE_WITH_USB     OFF CACHE BOOL "")
  set(ORVANE_WITH_SERIAL  OFF CACHE BOOL "")
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh CACHE FILEPATH "")
