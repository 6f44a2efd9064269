# SPDX-License-Identifier: Apache-2.0
# Linux on another machine with Debian's cross compiler for QX_CROSS_TRIPLE (aarch64-linux-gnu,
# arm-linux-gnueabihf, s390x-linux-gnu, powerpc64le-linux-gnu, riscv64-linux-gnu), against the
# target's libraries unpacked into QX_CROSS_SYSROOT, programs
# run under qemu-user (QX_CROSS_EMULATOR) with that sysroot as their root. Each setting comes
# from the cache or else from the environment, so that the builds that tests make of their own
# (with this file as CMAKE_TOOLCHAIN_FILE in the environment) are cross builds too.
foreach(setting QX_CROSS_TRIPLE QX_CROSS_SYSROOT QX_CROSS_EMULATOR)
  if(NOT ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}")
  endif()
  if(NOT ${setting})
    message(FATAL_ERROR "linux-cross.cmake: ${setting} is not set")
  endif()
  set(${setting} "${${setting}}" CACHE STRING "The cross build's ${setting}")
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QX_CROSS_TRIPLE QX_CROSS_SYSROOT
     QX_CROSS_EMULATOR)

set(CMAKE_SYSTEM_NAME Linux)
if(QX_CROSS_TRIPLE MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
elseif(QX_CROSS_TRIPLE MATCHES "^(s390x|riscv64)-")
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
elseif(QX_CROSS_TRIPLE MATCHES "^powerpc64le-")
  set(CMAKE_SYSTEM_PROCESSOR ppc64le)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
endif()
# A compiler given (-DCMAKE_CXX_COMPILER=/usr/bin/aarch64-linux-gnu-g++) is kept.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${QX_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${QX_CROSS_TRIPLE}-g++)
endif()
set(CMAKE_SYSROOT "${QX_CROSS_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${QX_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH "${QX_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages in the sysroot first, then in the prefixes given as they are: a host built against an
# install of this library finds it where it was installed, outside the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_CROSS_EMULATOR} -L ${QX_CROSS_SYSROOT})
