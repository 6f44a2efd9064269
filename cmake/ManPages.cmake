# SPDX-License-Identifier: Apache-2.0
# The manual pages, from the roff sources under docs/man/ with the build's default key file and
# version filled in; compressed (gzip -9n, as Debian wants them) where gzip is there. The tools'
# pages (section 1) go with the tools, the call's page (section 3) with the development files.
if(NOT UNIX)
  return()
endif()
find_program(QX_GZIP gzip)
set(qx_man_dir "${PROJECT_BINARY_DIR}/man")
set(qx_man_outputs)
foreach(page qx-plemvar-decrypt.1 qx-plemvar-encrypt.1 QxPlemvarDecrypt10.3)
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}.in" "${qx_man_dir}/${page}" @ONLY)
  set(output "${qx_man_dir}/${page}")
  if(QX_GZIP)
    add_custom_command(OUTPUT "${qx_man_dir}/${page}.gz"
      COMMAND "${QX_GZIP}" -9nc "${qx_man_dir}/${page}" > "${qx_man_dir}/${page}.gz"
      DEPENDS "${qx_man_dir}/${page}" VERBATIM)
    set(output "${qx_man_dir}/${page}.gz")
  endif()
  list(APPEND qx_man_outputs "${output}")
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${page}")
  if(section STREQUAL "1")
    install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
  else()
    install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT dev)
  endif()
endforeach()
add_custom_target(qxManPages ALL DEPENDS ${qx_man_outputs})
set(QX_MAN_PAGES "${qx_man_outputs}")
