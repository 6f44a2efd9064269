# SPDX-License-Identifier: Apache-2.0
# The hardening a distribution gives its binaries, here for every build a user ships rather than
# only through dpkg-buildflags: stack protector, FORTIFY_SOURCE where optimising, full RELRO, no
# executable stack, and PIE for executables; on Windows their counterpart (below). Sanitized
# builds stay as they are: FORTIFY's checked functions hide accesses from the sanitizers, and
# their runtimes bring their own linking rules. A sanitizer is seen both in QX_SANITIZE and in
# flags the user passes (QX_SANITIZERS).

set(QX_HARDENING_ENABLED OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$"
   AND NOT QX_SANITIZERS AND NOT QX_BUILD_FUZZERS)
  set(QX_HARDENING_ENABLED ON)
  include(CheckPIESupported)
  include(CheckCXXCompilerFlag)
  check_pie_supported(LANGUAGES CXX)
  # What Debian's dpkg-buildflags adds as well, where the compiler and the target know it: control
  # flow protection is -fcf-protection on x86, -mbranch-protection=standard on AArch64.
  check_cxx_compiler_flag(-fstack-clash-protection QX_HAVE_STACK_CLASH_PROTECTION)
  check_cxx_compiler_flag(-fcf-protection QX_HAVE_CF_PROTECTION)
  check_cxx_compiler_flag(-mbranch-protection=standard QX_HAVE_BRANCH_PROTECTION)
endif()
# Windows: what its loader enforces, asked for rather than left to each linker's defaults: a
# relocatable image at a high-entropy address (ASLR), data that never runs (DEP), and with an
# MSVC-style compiler, Control Flow Guard for indirect calls.
set(QX_WINDOWS_HARDENING OFF)
set(QX_HAVE_GUARD_CF OFF)
if(WIN32 AND NOT QX_SANITIZERS)
  set(QX_WINDOWS_HARDENING ON)
  if(QX_MSVC_FRONT_END)
    # The guard's check and dispatch pointers and its load configuration come from the static
    # part of the C runtime: one without them (a cross kit's own) cannot link /guard:cf code.
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS /guard:cf)
    set(CMAKE_REQUIRED_LINK_OPTIONS /guard:cf)
    check_cxx_source_compiles("int f() { return 0; }
      int (*volatile call)() = f;
      int main() { return call(); }" QX_HAVE_GUARD_CF)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(NOT QX_HAVE_GUARD_CF)
      message(STATUS "No Control Flow Guard (/guard:cf): this C runtime cannot link it "
                      "(no __guard_dispatch_icall_fptr or load configuration); ASLR and DEP stay")
    endif()
  endif()
endif()

# A level the user chose (dpkg-buildflags gives one) is kept as it is.
set(qx_all_cxx_flags "${CMAKE_CXX_FLAGS}")
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  string(APPEND qx_all_cxx_flags " ${CMAKE_CXX_FLAGS_${config}}")
endforeach()
set(qx_user_fortify OFF)
if(qx_all_cxx_flags MATCHES "_FORTIFY_SOURCE")
  set(qx_user_fortify ON)
endif()

function(qx_harden_windows target)
  get_target_property(type ${target} TYPE)
  set(linked OFF)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(linked ON)
  endif()
  if(QX_MSVC_FRONT_END)
    if(QX_HAVE_GUARD_CF)
      target_compile_options(${target} PRIVATE /guard:cf)
    endif()
    if(linked)
      target_link_options(${target} PRIVATE $<$<BOOL:${QX_HAVE_GUARD_CF}>:/guard:cf>
        /DYNAMICBASE /HIGHENTROPYVA /NXCOMPAT)
    endif()
  elseif(linked)
    target_link_options(${target} PRIVATE
      "LINKER:--dynamicbase" "LINKER:--high-entropy-va" "LINKER:--nxcompat")
  endif()
endfunction()

function(qx_harden target)
  if(QX_WINDOWS_HARDENING)
    qx_harden_windows(${target})
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT QX_HARDENING_ENABLED OR "${options}" MATCHES "-fsanitize=")
    return()
  endif()
  target_compile_options(${target} PRIVATE -fstack-protector-strong
    $<$<BOOL:${QX_HAVE_STACK_CLASH_PROTECTION}>:-fstack-clash-protection>
    $<$<BOOL:${QX_HAVE_CF_PROTECTION}>:-fcf-protection>
    $<$<BOOL:${QX_HAVE_BRANCH_PROTECTION}>:-mbranch-protection=standard>)
  if(NOT qx_user_fortify)
    # -U first: some compilers predefine a level, and a second definition would warn.
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    target_link_options(${target} PRIVATE "LINKER:-z,relro,-z,now" "LINKER:-z,noexecstack")
  endif()
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
