# `cpack -G DEB`: one Debian package with everything `cmake --install` lays out. The library's
# default key file is fixed when it is built, so only a build configured for the prefix /usr
# (whose key directory is /etc/QxPlemvarDecrypt10) makes a package; cpack refuses others.
set(CPACK_PACKAGE_NAME qxplemvardecrypt10)
set(CPACK_PACKAGE_CONTACT "QxPlemvarDecrypt10 developers <qx-plemvar-decrypt@localhost>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A shared library that a host application loads to decrypt short base64 texts holding one "
  "RSA-OAEP block, made with the public half of the host's key; with its header, CMake and "
  "pkg-config files and its command line tools. The key directory is created empty.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds libssl3, libstdc++6 and the rest from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Hosts built against 1.x run with any later 1.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Read by cpack, which checks the build's prefix there.
set(CPACK_QX_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_QX_DEFAULT_KEY_FILE "${QX_PLEMVAR_DEFAULT_KEY_FILE}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackChecks.cmake")

include(CPack)
