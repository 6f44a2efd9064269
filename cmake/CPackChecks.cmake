# SPDX-License-Identifier: Apache-2.0
# Read by cpack for each generator. A Debian package installs under /usr, so the library in it
# must have been built for /usr: built for another prefix it would look for its key elsewhere.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QX_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "This build is configured for the prefix ${CPACK_QX_INSTALL_PREFIX}, so its library reads "
    "its default key from ${CPACK_QX_DEFAULT_KEY_FILE}. A Debian package needs a build "
    "configured with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()

# Each Debian package's description starts with its own synopsis; cpack would put the project's
# summary before it.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
