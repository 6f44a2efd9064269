# SPDX-License-Identifier: Apache-2.0
# 64-bit Windows with Debian's MinGW-w64 (the POSIX thread model, for std::thread and std::mutex).
# Programs are run under Wine through scripts/wine-run; the cross-built dependencies are found
# only in QX_WINDOWS_SYSROOT and MinGW's own folder, never among the build machine's libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(qx_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${qx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${qx_mingw}-windres)

get_filename_component(qx_source_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT QX_WINDOWS_SYSROOT)
  set(QX_WINDOWS_SYSROOT "${qx_source_root}/build/windows-deps/sysroot")
endif()
set(QX_WINDOWS_SYSROOT "${QX_WINDOWS_SYSROOT}" CACHE PATH "The cross-built dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QX_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${QX_WINDOWS_SYSROOT}" /usr/${qx_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${qx_source_root}/scripts/wine-run")
