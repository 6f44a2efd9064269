# SPDX-License-Identifier: Apache-2.0
# The tools' manual pages, from the roff sources under doc/man/ with the build's default key file
# and version filled in; compressed (gzip -9n, as Debian wants them) where gzip is there.
if(NOT UNIX)
  return()
endif()
find_program(QX_GZIP gzip)
set(qx_man_dir "${PROJECT_BINARY_DIR}/man")
set(qx_man_outputs)
foreach(page qx-plemvar-decrypt.1 qx-plemvar-encrypt.1)
  configure_file("${PROJECT_SOURCE_DIR}/doc/man/${page}.in" "${qx_man_dir}/${page}" @ONLY)
  if(QX_GZIP)
    add_custom_command(OUTPUT "${qx_man_dir}/${page}.gz"
      COMMAND "${QX_GZIP}" -9nc "${qx_man_dir}/${page}" > "${qx_man_dir}/${page}.gz"
      DEPENDS "${qx_man_dir}/${page}" VERBATIM)
    list(APPEND qx_man_outputs "${qx_man_dir}/${page}.gz")
  else()
    list(APPEND qx_man_outputs "${qx_man_dir}/${page}")
  endif()
endforeach()
add_custom_target(qxManPages ALL DEPENDS ${qx_man_outputs})
set(QX_MAN_PAGES "${qx_man_outputs}")
install(FILES ${qx_man_outputs} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
