# SPDX-License-Identifier: Apache-2.0
# Builds of one source in different directories give the same binaries: the source and build
# directories are recorded as "." in debug information and in __FILE__, so that neither the
# build ID (a hash over the whole unstripped file) nor the stripped file depends on where the
# build ran. The build directory goes last: GCC and newer Clang take the last map that matches,
# older Clang the longest.
include(CheckCXXCompilerFlag)
set(QX_PREFIX_MAP_FLAG "")
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$" AND NOT QX_MSVC_FRONT_END)
  check_cxx_compiler_flag(-ffile-prefix-map=/a=. QX_HAVE_FILE_PREFIX_MAP)
  if(QX_HAVE_FILE_PREFIX_MAP)
    set(QX_PREFIX_MAP_FLAG -ffile-prefix-map)
  else()
    set(QX_PREFIX_MAP_FLAG -fdebug-prefix-map)
  endif()
endif()

function(qx_reproducible target)
  if(QX_PREFIX_MAP_FLAG)
    target_compile_options(${target} PRIVATE "${QX_PREFIX_MAP_FLAG}=${PROJECT_SOURCE_DIR}=."
                                             "${QX_PREFIX_MAP_FLAG}=${PROJECT_BINARY_DIR}=.")
  endif()
endfunction()
