# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DWORK_DIR=... -P check_deb.cmake
# Builds the Debian package, checks what it holds and that its program runs,
# then has lintian judge it: no error and no warning may remain.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(BUILD_DIR WORK_DIR)

find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message(STATUS "SKIPPED: dpkg-deb not found, the Debian package cannot be checked")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
run(cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
file(GLOB deb "${WORK_DIR}/launcher_*.deb")
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one launcher_*.deb in ${WORK_DIR}, found: ${deb}")
endif()

run(dpkg-deb --field "${deb}" Version)
string(STRIP "${out}" version)
run(dpkg-deb --field "${deb}" Package Maintainer Description)
foreach(field "Package: launcher\n" "Maintainer: " "Description: ")
  string(FIND "${out}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "control field missing: ${field}\n${out}")
  endif()
endforeach()

run(dpkg-deb --contents "${deb}")
foreach(path
    ./usr/bin/launcher
    ./usr/share/man/man1/launcher.1.gz
    ./usr/share/doc/launcher/copyright
    ./usr/share/doc/launcher/changelog.gz)
  string(FIND "${out}" " ${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${path} not in the package:\n${out}")
  endif()
endforeach()
foreach(path run_shell_command liblauncher_runner launcher-config.cmake launcher.pc)
  string(FIND "${out}" "${path}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the program's package should not carry ${path}:\n${out}")
  endif()
endforeach()

set(root "${WORK_DIR}/root")
run(dpkg-deb -x "${deb}" "${root}")
run("${root}/usr/bin/launcher" "echo packaged")
expect_output("${out}" "echo packaged\npackaged\n" "packaged launcher")

# The changelog is made from CHANGELOG.md; its newest entry must be the
# package's version, or users read the history of another release.
run(gzip -dc "${root}/usr/share/doc/launcher/changelog.gz")
string(FIND "${out}" "launcher (${version}) " at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "the changelog does not start with version ${version}:\n${out}")
endif()
file(READ "${root}/usr/share/doc/launcher/copyright" copyright)
foreach(text "License: Expat" "Permission is hereby granted")
  string(FIND "${copyright}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the copyright file lacks '${text}':\n${copyright}")
  endif()
endforeach()

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(STATUS "SKIPPED: lintian not found (Debian: apt-get install lintian); "
                 "the package was built and checked, but not linted")
  return()
endif()
# lintian exits 0 with --fail-on when nothing at those levels remains; the
# output is read as well, for a lintian that ignores --fail-on.
execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info "${deb}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian (exit ${rc}):\n${out}${err}")
endif()
message(STATUS "lintian: no errors or warnings\n${out}")
message(STATUS "Debian package: ok")
