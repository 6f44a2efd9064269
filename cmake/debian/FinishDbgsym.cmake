# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). Its -dbgsym packages need
# three repairs to be what Debian makes: md5sums name the files by their paths in the package
# (cpack writes its staging paths), the debug files are not executable, and the documentation
# directory is a link to that of the package whose binaries they belong to. Each is rebuilt in
# its place, which cpack then copies out.
find_program(QX_DPKG_DEB dpkg-deb REQUIRED)
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(dir "${ddeb}" DIRECTORY)
  set(tree "${dir}/_dbgsym_tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${QX_DPKG_DEB}" --raw-extract "${ddeb}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${QX_DPKG_DEB}" --field "${ddeb}" Package Depends
                  OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "Package: ([^\n]+)" _ "${fields}")
  set(package "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Depends: ([^ \n]+)" _ "${fields}")
  set(parent "${CMAKE_MATCH_1}")

  file(GLOB_RECURSE debug_files RELATIVE "${tree}" "${tree}/usr/*")
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${file}" sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${parent}" "${tree}/usr/share/doc/${package}" SYMBOLIC)

  file(REMOVE "${ddeb}")
  execute_process(COMMAND "${QX_DPKG_DEB}" --root-owner-group --build "${tree}" "${ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
