# SPDX-License-Identifier: Apache-2.0
# Settings for the project's own targets, never as global flags: warnings, and the sanitizers
# that QX_SANITIZE names ("address;undefined", "thread"; empty for none).
set(QX_SANITIZE "" CACHE STRING "Sanitizers for every project target, e.g. address;undefined")

include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)

function(qx_project_target target)
  qx_harden(${target})
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wall -Wextra -Wpedantic>
    $<$<CXX_COMPILER_ID:MSVC>:/W4>)
  if(QX_SANITIZE)
    list(JOIN QX_SANITIZE "," sanitizers)
    target_compile_options(${target} PRIVATE
      -fsanitize=${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
  endif()
  # Coverage feedback for the fuzzers from all of the project's code, not just the targets.
  if(QX_BUILD_FUZZERS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
