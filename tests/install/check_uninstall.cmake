# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DPROGRAM_NAME=...
#       -DREADELF=... -DNM=... -P check_uninstall.cmake
# build/uninstall.cmake takes away exactly what the installs to a prefix put
# there, the directories they created included, whatever ran in between:
# an install elsewhere, a component install (each rewrites cmake's own
# install_manifest*.txt). The README's install lines strip the program.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(BUILD_DIR WORK_DIR SOURCE_DIR PROGRAM_NAME READELF)

file(REMOVE_RECURSE "${WORK_DIR}")
set(uninstall "${BUILD_DIR}/uninstall.cmake")

# Prefixes that exist and are empty, as a user's would, one of them with
# something of its own that the uninstall must leave.
set(full "${WORK_DIR}/full")
set(other "${WORK_DIR}/other")
set(program_only "${WORK_DIR}/program-only")
file(MAKE_DIRECTORY "${full}" "${other}" "${program_only}/share/man")
file(WRITE "${program_only}/share/man/mine.txt" "not the launcher's\n")

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${full}" --strip)
expect_contains("${out}" "Uninstall: cmake -P ${uninstall} ${full}" "the install says how to uninstall")
file(GLOB_RECURSE installed LIST_DIRECTORIES true RELATIVE "${full}" "${full}/*")
expect_contains("${installed}" "bin/${PROGRAM_NAME}" "the install")

# Stripped: no symbol table, no debug information.
run(${READELF} --section-headers --wide "${full}/bin/${PROGRAM_NAME}")
if(out MATCHES "\\.symtab|\\.debug_")
  message(FATAL_ERROR "cmake --install --strip left symbols or debug information:\n${out}")
endif()

# Installed again over itself: nothing new, and the uninstall still knows
# which directories the first one created.
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${full}" --strip)
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${other}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${program_only}" --component program)

run(${CMAKE_COMMAND} -P "${uninstall}" "${full}")
expect_tree("${full}" "after the uninstall")
expect_tree("${program_only}" "a prefix the first uninstall was not about"
  bin "bin/${PROGRAM_NAME}" share share/man share/man/man1 share/man/man1/launcher.1.gz
  share/man/mine.txt)

run(${CMAKE_COMMAND} -P "${uninstall}" "${program_only}")
expect_tree("${program_only}" "after the program's uninstall: what was there before"
  share share/man share/man/mine.txt)

# A second uninstall of the same prefix has nothing to do, and says so.
execute_process(COMMAND ${CMAKE_COMMAND} -P "${uninstall}" "${full}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a second uninstall of ${full} succeeded:\n${out}${err}")
endif()
expect_contains("${err}" "installed nothing to" "a second uninstall")

# DESTDIR, as a packager stages an install: the same root both ways.
file(MAKE_DIRECTORY "${WORK_DIR}/stage")
set(ENV{DESTDIR} "${WORK_DIR}/stage")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /opt/launcher)
if(NOT EXISTS "${WORK_DIR}/stage/opt/launcher/bin/${PROGRAM_NAME}")
  message(FATAL_ERROR "DESTDIR install: no ${WORK_DIR}/stage/opt/launcher/bin/${PROGRAM_NAME}")
endif()
run(${CMAKE_COMMAND} -P "${uninstall}" /opt/launcher)
unset(ENV{DESTDIR})
expect_tree("${WORK_DIR}/stage" "after the DESTDIR uninstall")

run(${CMAKE_COMMAND} -P "${uninstall}" "${other}")
expect_tree("${other}" "after the uninstall of the other prefix")
message(STATUS "uninstall: ok")
