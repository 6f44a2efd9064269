# SPDX-License-Identifier: Apache-2.0
# The public header states the release in macros that hosts test at compile time; they must say
# what project(VERSION) says, or a host would be told one release and linked against another.
file(STRINGS "${PROJECT_SOURCE_DIR}/include/Qx/PlemvarDecrypt.h" qx_version_lines
     REGEX "^#define QX_PLEMVAR_DECRYPT_VERSION_")
set(qx_header_version "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "QX_PLEMVAR_DECRYPT_VERSION_${part} ([0-9]+)" qx_match "${qx_version_lines}")
  list(APPEND qx_header_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN qx_header_version "." qx_header_version)
string(REGEX MATCH "QX_PLEMVAR_DECRYPT_VERSION_STRING \"([^\"]*)\"" qx_match "${qx_version_lines}")
set(qx_header_string "${CMAKE_MATCH_1}")
if(NOT qx_header_version STREQUAL PROJECT_VERSION OR NOT qx_header_string STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "include/Qx/PlemvarDecrypt.h says version ${qx_header_version} (string \"${qx_header_string}\") "
    "but project() says ${PROJECT_VERSION}: change both together")
endif()
