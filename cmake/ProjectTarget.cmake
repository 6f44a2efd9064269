# SPDX-License-Identifier: Apache-2.0
# Settings for the project's own targets, never as global flags: warnings, and the sanitizers
# that QX_SANITIZE names ("address;undefined", "thread"; empty for none).
set(QX_SANITIZE "" CACHE STRING "Sanitizers for every project target, e.g. address;undefined")

if(MSVC OR CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
  set(QX_MSVC_FRONT_END ON)
else()
  set(QX_MSVC_FRONT_END OFF)
endif()

# The sanitizers in effect: QX_SANITIZE's, and those in the user's own flags (-DCMAKE_CXX_FLAGS,
# CXXFLAGS, LDFLAGS, as fuzzing services build), compiler and linker flags alike. What cannot live
# with a sanitizer's runtime is left out by this list.
set(qx_user_flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL ${CMAKE_BUILD_TYPE} ${CMAKE_CONFIGURATION_TYPES})
  string(TOUPPER "${config}" config)
  foreach(flags CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS)
    string(APPEND qx_user_flags " ${${flags}_${config}}")
  endforeach()
endforeach()
set(QX_USER_SANITIZERS)
string(REGEX MATCHALL "(^| )-fsanitize=[^ ]+" qx_user_sanitize_flags "${qx_user_flags}")
foreach(flag IN LISTS qx_user_sanitize_flags)
  string(REGEX REPLACE "^ ?-fsanitize=" "" flag "${flag}")
  string(REPLACE "," ";" flag "${flag}")
  list(APPEND QX_USER_SANITIZERS ${flag})
endforeach()
set(QX_SANITIZERS ${QX_SANITIZE} ${QX_USER_SANITIZERS})
list(REMOVE_DUPLICATES QX_SANITIZERS)

include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Reproducible.cmake)

function(qx_project_target target)
  qx_harden(${target})
  qx_reproducible(${target})
  # By the front end, not the compiler: clang-cl takes MSVC's options and reads -Wall as
  # -Weverything.
  if(QX_MSVC_FRONT_END)
    target_compile_options(${target} PRIVATE /W4 /permissive- /EHsc /utf-8 /Zc:__cplusplus)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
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
