# SPDX-License-Identifier: Apache-2.0
# `cpack -G DEB`: the Debian packages, split as Debian splits a library:
#   libqxplemvardecrypt10-1       the shared library (SONAME 1) and the empty key directory
#   libqxplemvardecrypt10-dev     the header, the .so link, the CMake package, the pkg-config file
#   qxplemvardecrypt10-tools      the two tools and their manual pages
#   ...-dbgsym                    the debug information of the two packages with binaries
# The library's default key file is fixed when it is built, so only a build configured for the
# prefix /usr (whose key directory is /etc/QxPlemvarDecrypt10) makes packages; cpack refuses
# others.
set(QX_PACKAGE_MAINTAINER "QxPlemvarDecrypt10 Maintainers <qx-plemvar-decrypt@packages.example.org>"
    CACHE STRING "Maintainer named in the Debian packages and their changelog")
set(CPACK_PACKAGE_CONTACT "${QX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_NAME qxplemvardecrypt10)
set(CPACK_PACKAGE_VENDOR "The QxPlemvarDecrypt10 developers")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped packages, with the debug information in -dbgsym packages beside them. cpack's Debian
# generator moves the debug information out and strips the binaries itself, so the files reach
# it unstripped.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian/FinishDbgsym.cmake")
# Only the maintainer scripts and control files below, with the modes dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(qx_runtime_package libqxplemvardecrypt10-${PROJECT_VERSION_MAJOR})
set(qx_exact_runtime "${qx_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qx_runtime_package})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqxplemvardecrypt10-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qxplemvardecrypt10-tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)

# Descriptions: each package's own synopsis, then lines under 80 columns (cpack indents them by
# one space). CPackChecks.cmake keeps cpack from putting the project's summary before each.
set(qx_about
  "The library decrypts short base64 texts, each holding one RSA-OAEP block\n"
  "(SHA-1) made with the public half of the host's key, inside the process\n"
  "of the host application that loads it. OpenSSL's libcrypto does the\n"
  "cryptography.\n\n")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "RSA-OAEP decryption library for host processes\n" ${qx_about}
  "This package holds the shared library and creates the empty key\n"
  "directory /etc/QxPlemvarDecrypt10; the key is never part of a package.")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "RSA-OAEP decryption library for host processes (development files)\n" ${qx_about}
  "This package holds the header, the CMake package and the pkg-config\n"
  "file that a host application is built with.")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tools for the QxPlemvarDecrypt10 library\n"
  "qx-plemvar-decrypt decrypts texts through the library as a host does and\n"
  "checks whether the deployed key is usable; qx-plemvar-encrypt encrypts\n"
  "texts for a host with its public key, as the library expects them.")

# dpkg-shlibdeps finds libssl3, libstdc++6 and the rest from the binaries themselves; the
# library's own package is named outright, at the exact version the others were built with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need the library, which dpkg-shlibdeps finds in the runtime package's staging
# directory beside theirs (cpack runs it in the package's own).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${qx_exact_runtime}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qx_exact_runtime}")

# The runtime's control files: our own shlibs and symbols (hosts built against 1.0.0 run with any
# later 1.x; the one export is the symbol the version script keeps), an ldconfig trigger, which is why cpack's shlibs and ldconfig calls are not used; the
# maintainer scripts say where the key goes and that a purge leaves it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
get_filename_component(QX_KEY_DIRECTORY "${QX_PLEMVAR_DEFAULT_KEY_FILE}" DIRECTORY)
set(qx_control_dir "${PROJECT_BINARY_DIR}/debian/control")
configure_file(cmake/debian/shlibs.in "${qx_control_dir}/shlibs" @ONLY)
configure_file(cmake/debian/triggers "${qx_control_dir}/triggers" COPYONLY)
configure_file(cmake/debian/symbols "${qx_control_dir}/symbols" COPYONLY)
foreach(script postinst postrm)
  configure_file(cmake/debian/${script}.in "${qx_control_dir}/${script}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${qx_control_dir}/shlibs;${qx_control_dir}/symbols;${qx_control_dir}/triggers;${qx_control_dir}/postinst;${qx_control_dir}/postrm")

# Each package's /usr/share/doc/<package>: the DEP-5 copyright and the changelog (gzip -9n). A
# plain `cmake --install` leaves these out (EXCLUDE_FROM_ALL); cpack installs them with their
# component.
set(qx_doc_dir "${PROJECT_BINARY_DIR}/debian/doc")
configure_file(cmake/debian/copyright.in "${qx_doc_dir}/copyright" @ONLY)
configure_file(cmake/debian/changelog.in "${qx_doc_dir}/changelog" @ONLY)
find_program(QX_GZIP gzip)
if(QX_GZIP)
  add_custom_command(OUTPUT "${qx_doc_dir}/changelog.gz"
    COMMAND "${QX_GZIP}" -9nc "${qx_doc_dir}/changelog" > "${qx_doc_dir}/changelog.gz"
    DEPENDS "${qx_doc_dir}/changelog" VERBATIM)
  add_custom_target(qxDebianChangelog ALL DEPENDS "${qx_doc_dir}/changelog.gz")
endif()
set(qx_doc_root "${CMAKE_INSTALL_DATAROOTDIR}/doc")
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES "${qx_doc_dir}/copyright" "${qx_doc_dir}/changelog.gz"
          DESTINATION "${qx_doc_root}/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# Every package carries the documents and the examples they link to, so that whichever is
# installed has them.
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  qx_install_docs("${qx_doc_root}/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}" ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES cmake/debian/${qx_runtime_package}.lintian-overrides
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME ${qx_runtime_package} COMPONENT runtime EXCLUDE_FROM_ALL)

# Read by cpack, which checks the build's prefix there.
set(CPACK_QX_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_QX_DEFAULT_KEY_FILE "${QX_PLEMVAR_DEFAULT_KEY_FILE}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackChecks.cmake")

include(CPack)
