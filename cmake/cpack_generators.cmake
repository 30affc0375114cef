# SPDX-License-Identifier: MIT
# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE): which
# components go into which packages.
if(CPACK_GENERATOR STREQUAL "DEB")
  # A package per component group (cmake/packaging.cmake).
  set(CPACK_COMPONENTS_ALL program debian library debian-dev)
  if(CPACK_LAUNCHER_SHARED_RUNNER)
    list(APPEND CPACK_COMPONENTS_ALL runtime debian-runtime)
  endif()
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  # Each package's synopsis is the first line of its own description;
  # CPack puts a summary other than its default above every description.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
elseif(CPACK_GENERATOR MATCHES "^(TGZ|TXZ|TBZ2|TZST|ZIP|7Z|TAR)$")
  # One archive with the program, its page, the licence and the README.
  set(CPACK_COMPONENTS_ALL program archive)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_ARCHIVE_FILE_NAME}")
endif()
