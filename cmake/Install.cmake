# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` lays out: the shared library with its SONAME links, the public header, a
# relocatable CMake package, a pkg-config file, the README, the documents and the licence, and the
# key directory.
# The cipher core is linked into the library and is neither installed nor exported. Each rule
# names the component it belongs to: runtime (the library and the key directory), dev (what a host
# is built with), tools, and docs; debian/*.install split the same install into the packages.
include(CMakePackageConfigHelpers)

# The directory of the default key file, fixed when the build is configured.
get_filename_component(qx_key_dir "${QX_PLEMVAR_DEFAULT_KEY_FILE}" DIRECTORY)

set_target_properties(QxPlemvarDecrypt10 PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME PlemvarDecrypt10)

set(QX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/QxPlemvarDecrypt10"
    CACHE STRING "Where the CMake package files go, relative to the install prefix")

install(TARGETS QxPlemvarDecrypt10 EXPORT QxPlemvarDecrypt10Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/Qx/PlemvarDecrypt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Qx COMPONENT dev)
if(QX_MSVC_FRONT_END)
  # The DLL's symbols beside it, where Visual Studio's debugger looks; its import library
  # QxPlemvarDecrypt10.lib is the ARCHIVE above.
  install(FILES $<TARGET_PDB_FILE:QxPlemvarDecrypt10> DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT dev OPTIONAL)
endif()

install(EXPORT QxPlemvarDecrypt10Targets NAMESPACE Qx:: DESTINATION ${QX_INSTALL_CMAKEDIR}
  COMPONENT dev)
# The package files are written where find_package never looks (the build tree's top is one of
# its places): they name the install's targets file, which only an install has. Older trees wrote
# them at the top; those copies go.
set(qx_package_files "${CMAKE_CURRENT_BINARY_DIR}/installedPackage")
file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/QxPlemvarDecrypt10Config.cmake"
     "${CMAKE_CURRENT_BINARY_DIR}/QxPlemvarDecrypt10ConfigVersion.cmake")
configure_package_config_file(cmake/QxPlemvarDecrypt10Config.cmake.in
  ${qx_package_files}/QxPlemvarDecrypt10Config.cmake
  INSTALL_DESTINATION ${QX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${qx_package_files}/QxPlemvarDecrypt10ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${qx_package_files}/QxPlemvarDecrypt10Config.cmake
  ${qx_package_files}/QxPlemvarDecrypt10ConfigVersion.cmake
  DESTINATION ${QX_INSTALL_CMAKEDIR} COMPONENT dev)

# The documents every install and every package carries: the README and the pages under docs/
# that it links to, the security policy and the changelog (relative to the source tree, kept in
# their folders so that the links hold).
file(GLOB qx_doc_pages CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" docs/*.md)
# The examples the documents link to (host projects, senders, the service unit) go with them.
file(GLOB_RECURSE qx_examples CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" examples/*)
set(QX_SHIPPED_DOCS README.md SECURITY.md CHANGELOG.md ${qx_doc_pages} ${qx_examples})
# The example unit names the tool and the key as a /usr build installs and reads them; an install
# gets a copy that names its own, the tool in the bin directory of the prefix it goes to and the
# key file the build reads.
set(qx_unit examples/systemd/qx-plemvar-host.service)
function(qx_install_unit destination component)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/installedUnit/${component}/qx-plemvar-host.service")
  install(CODE "
    set(qx_bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(qx_dest \"${destination}\")
    foreach(dir qx_bindir qx_dest)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    file(READ \"${PROJECT_SOURCE_DIR}/${qx_unit}\" qx_text)
    # Through placeholders, since the new paths may hold the old ones.
    foreach(pair \"/usr/bin/qx-plemvar-decrypt;@QX_TOOL@\"
                 \"/etc/QxPlemvarDecrypt10/decryption-key.pem;@QX_KEY@\"
                 \"/etc/QxPlemvarDecrypt10;@QX_KEY_DIR@\"
                 \"@QX_TOOL@;\${qx_bindir}/qx-plemvar-decrypt\"
                 \"@QX_KEY@;${QX_PLEMVAR_DEFAULT_KEY_FILE}\"
                 \"@QX_KEY_DIR@;${qx_key_dir}\")
      list(GET pair 0 from)
      list(GET pair 1 to)
      string(REPLACE \"\${from}\" \"\${to}\" qx_text \"\${qx_text}\")
    endforeach()
    file(WRITE \"${out}\" \"\${qx_text}\")
    file(INSTALL DESTINATION \"\${qx_dest}\" TYPE FILE FILES \"${out}\")"
    COMPONENT ${component} ${ARGN})
endfunction()
function(qx_install_docs destination component)
  foreach(doc IN LISTS QX_SHIPPED_DOCS)
    get_filename_component(folder "${doc}" DIRECTORY)
    if(doc STREQUAL qx_unit AND NOT WIN32)
      qx_install_unit("${destination}/${folder}" ${component} ${ARGN})
    else()
      install(FILES "${PROJECT_SOURCE_DIR}/${doc}" DESTINATION "${destination}/${folder}"
              COMPONENT ${component} ${ARGN})
    endif()
  endforeach()
endfunction()
qx_install_docs("${CMAKE_INSTALL_DOCDIR}" docs)
install(FILES LICENSE NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

# The pkg-config file names the prefix the install really goes to (`--prefix` included), so it is
# written at install time. Packaging installs through DESTDIR, which leaves the prefix as it is.
set(qx_pc_in "${CMAKE_CURRENT_LIST_DIR}/QxPlemvarDecrypt10.pc.in")
set(qx_pc_out "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/QxPlemvarDecrypt10.pc")
install(CODE "
  set(QX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${QX_PC_\${dir}}\")
      set(QX_PC_\${dir} \"\\\${prefix}/\${QX_PC_\${dir}}\")
    endif()
  endforeach()
  set(QX_PC_VERSION \"${PROJECT_VERSION}\")
  set(QX_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  configure_file(\"${qx_pc_in}\" \"${qx_pc_out}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${qx_pc_out}\")" COMPONENT dev)

# The directory of the default key file, root's and its group's alone (0750) and empty: the key is
# the administrator's to put there. Only the project's own directory is made, never a directory the
# cache variable points elsewhere, and only by an install to the prefix the library was built
# for, since the library looks there and nowhere else. Not on Windows, where modes mean nothing.
set(QX_OWN_KEY_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/QxPlemvarDecrypt10")
if(qx_key_dir STREQUAL QX_OWN_KEY_DIR AND NOT WIN32)
  set(qx_empty_key_dir "${CMAKE_CURRENT_BINARY_DIR}/keyDirectory/QxPlemvarDecrypt10")
  file(MAKE_DIRECTORY "${qx_empty_key_dir}")
  get_filename_component(qx_key_parent "${qx_key_dir}" DIRECTORY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
      file(INSTALL DESTINATION \"${qx_key_parent}\" TYPE DIRECTORY FILES \"${qx_empty_key_dir}\"
           DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    else()
      message(STATUS \"Skipping the key directory ${qx_key_dir}: the library was built for the \"
                     \"prefix ${CMAKE_INSTALL_PREFIX}, not \${CMAKE_INSTALL_PREFIX}\")
    endif()" COMPONENT runtime)
else()
  message(STATUS "No key directory is installed for the default key file ${QX_PLEMVAR_DEFAULT_KEY_FILE}")
endif()
