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
# The architectures the packages are for: those that are built and
# checked, amd64 natively and the others by scripts/cross-check; the code
# refuses to compile for any other (src/kernel_abi.h).
file(STRINGS "${SOURCE_DIR}/scripts/cross-check" targets REGEX "^  \"[a-z0-9]+ [^ ]+ [^ ]+\"$")
set(checked amd64)
foreach(target IN LISTS targets)
  string(REGEX REPLACE "^  \"([a-z0-9]+) .*$" "\\1" arch "${target}")
  list(APPEND checked ${arch})
endforeach()
list(REMOVE_DUPLICATES checked)
list(SORT checked)
file(STRINGS "${SOURCE_DIR}/debian/control" architectures REGEX "^Architecture:")
foreach(line IN LISTS architectures)
  string(REGEX REPLACE "^Architecture: *" "" listed "${line}")
  string(REPLACE " " ";" listed "${listed}")
  list(SORT listed)
  expect_output("${listed}" "${checked}"
    "debian/control's Architecture against the architectures built and checked")
endforeach()

# debian/source/options: tar leaves out every file or directory whose name
# is a tar-ignore pattern, at any depth; below the top of the tree none may
# have such a name, or it would go missing from the source package.
file(STRINGS "${SOURCE_DIR}/debian/source/options" ignores REGEX "^tar-ignore *= *")
set(ignored_names "")
foreach(line IN LISTS ignores)
  string(REGEX REPLACE "^tar-ignore *= *" "" pattern "${line}")
  string(REPLACE "." "\\." pattern "${pattern}")
  string(REPLACE "*" ".*" pattern "${pattern}")
  string(REPLACE "?" "." pattern "${pattern}")
  list(APPEND ignored_names "${pattern}")
endforeach()
list(JOIN ignored_names "|" ignored_names)
if(ignored_names STREQUAL "")
  message(FATAL_ERROR "debian/source/options has no tar-ignore pattern")
endif()
# The source's own files: those git knows in a checkout (a build tree of any
# name inside it is not the source's), otherwise every file of the tree.
find_program(GIT git)
set(below "")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" ls-files
    OUTPUT_VARIABLE below RESULT_VARIABLE git_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT git_status EQUAL 0)
    message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
  endif()
  string(REPLACE "\n" ";" below "${below}")
else()
  file(GLOB top_entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*" "${SOURCE_DIR}/.*")
  foreach(entry IN LISTS top_entries)
    if(entry MATCHES "^(${ignored_names}|\\.git)$" OR NOT IS_DIRECTORY "${SOURCE_DIR}/${entry}")
      continue()
    endif()
    file(GLOB_RECURSE entry_files LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${entry}/*")
    list(APPEND below ${entry_files})
  endforeach()
endif()
foreach(path IN LISTS below)
  if(path MATCHES "/(${ignored_names})(/|$)")
    message(FATAL_ERROR "${path}: its name is a tar-ignore pattern of debian/source/options, "
                        "so the source package would leave it out; rename it")
  endif()
endforeach()
message(STATUS "Debian files: ok")
