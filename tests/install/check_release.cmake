# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check_release.cmake
# scripts/release, run twice into two directories with SOURCE_DATE_EPOCH
# unset and different umasks, makes the same tarball byte for byte, with a
# SHA256SUMS that matches it. (The script itself checks the unpacked
# tarball: the program, and a musl-gcc -static program linked with its
# archive.)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR)

find_program(MUSL_GCC musl-gcc)
find_program(BASH bash)
if(NOT MUSL_GCC OR NOT BASH)
  message(STATUS "SKIPPED: the release tarball needs bash and musl-gcc (Debian: musl-tools)")
  return()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
unset(ENV{SOURCE_DATE_EPOCH})
foreach(run first second)
  if(run STREQUAL "first")
    set(mask 022)
  else()
    set(mask 077)
  endif()
  run(${BASH} -c "umask ${mask} && exec \"$1\" \"$2\"" release
      "${SOURCE_DIR}/scripts/release" "${WORK_DIR}/${run}")
  file(GLOB tarball "${WORK_DIR}/${run}/launcher-*-linux-musl.tar.gz")
  if(NOT tarball)
    message(FATAL_ERROR "scripts/release made no tarball in ${WORK_DIR}/${run}:\n${out}")
  endif()
  file(SHA256 "${tarball}" sum_${run})
  file(READ "${WORK_DIR}/${run}/SHA256SUMS" sums)
  get_filename_component(name "${tarball}" NAME)
  expect_output("${sums}" "${sum_${run}}  ${name}\n" "SHA256SUMS of the ${run} run")
endforeach()
if(NOT sum_first STREQUAL sum_second)
  message(FATAL_ERROR "two runs of scripts/release made different tarballs: "
                      "${WORK_DIR}/first and ${WORK_DIR}/second")
endif()
message(STATUS "release tarball: ok, reproducible")
