# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... -DCONTACT=...
#       -P check_debian.cmake
# The Debian source package agrees with the tree: debian/changelog is what
# cmake/debian_changelog.cmake makes of CHANGELOG.md, and the shared
# library's symbols file lists exactly the version script's functions, in
# its version node.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR VERSION CONTACT)

file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} -DCHANGELOG=${SOURCE_DIR}/CHANGELOG.md -DVERSION=${VERSION}
    "-DCONTACT=${CONTACT}" -DOUTPUT=${WORK_DIR}/changelog
    -P ${SOURCE_DIR}/cmake/debian_changelog.cmake)
file(READ "${WORK_DIR}/changelog" expected)
file(READ "${SOURCE_DIR}/debian/changelog" actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "debian/changelog is not what CHANGELOG.md makes; run\n"
    "  cmake -DCHANGELOG=CHANGELOG.md -DVERSION=${VERSION} \"-DCONTACT=${CONTACT}\" "
    "-DOUTPUT=debian/changelog -P cmake/debian_changelog.cmake")
endif()

# The version script: one node, its global names.
file(READ "${SOURCE_DIR}/cmake/runner.map" map)
string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" map "${map}")
if(NOT map MATCHES "^[ \n]*([A-Za-z_0-9.]+)[ \n]*{[ \n]*global:([^}]*)local:")
  message(FATAL_ERROR "cmake/runner.map: not one node with global: and local:\n${map}")
endif()
set(node "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" functions "${CMAKE_MATCH_2}")
set(want "${node}@${node}")
foreach(function IN LISTS functions)
  list(APPEND want "${function}@${node}")
endforeach()
list(SORT want)

file(GLOB symbols_files "${SOURCE_DIR}/debian/*.symbols")
if(NOT symbols_files)
  message(FATAL_ERROR "debian/ has no symbols file")
endif()
foreach(symbols_file IN LISTS symbols_files)
  file(STRINGS "${symbols_file}" lines REGEX "^ [^ ]+@[^ ]+ ")
  set(have "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^ ([^ ]+) .*$" "\\1" symbol "${line}")
    list(APPEND have "${symbol}")
  endforeach()
  list(SORT have)
  expect_output("${have}" "${want}" "${symbols_file} against cmake/runner.map")
endforeach()
message(STATUS "Debian files: ok")
