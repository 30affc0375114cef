# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DC_COMPILER=... -DCXX_COMPILER=...]
#       -P check_configure.cmake
# What a configure decides on its own: glibc with a notice where musl is
# missing, a clear stop where musl is asked for and missing or asked for a
# dynamic program, and no tests (but a working configure) without GoogleTest.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR)

file(REMOVE_RECURSE "${WORK_DIR}")
nested_compilers()
set(no_musl "-DLAUNCHER_MUSL_SPECS=${WORK_DIR}/no-such/musl-gcc.specs")

# configure(NAME EXPECT-RC CACHE-ARGS...): standard error in `err`, both
# outputs in `out`. Notices belong on standard error, where a user sees them.
function(configure name expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}" ${compilers} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(expect STREQUAL "fails" AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: the configure should have failed\n${stdout}\n${stderr}")
  elseif(expect STREQUAL "succeeds" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the configure failed (${rc})\n${stdout}\n${stderr}")
  endif()
  set(out "${stdout}${stderr}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_cache name variable value)
  file(STRINGS "${WORK_DIR}/${name}/CMakeCache.txt" line REGEX "^${variable}:")
  if(NOT line MATCHES ":[A-Z]+=${value}$")
    message(FATAL_ERROR "${name}: expected ${variable}=${value}, got ${line}")
  endif()
endfunction()

configure(musl-missing succeeds ${no_musl} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
expect_contains("${err}" "linking the program against glibc" "musl missing")
expect_contains("${err}" "GoogleTest not found, the tests are not built" "GoogleTest missing")
expect_cache(musl-missing LAUNCHER_LIBC glibc)
expect_cache(musl-missing BUILD_TESTING OFF)

configure(musl-asked-missing fails -DLAUNCHER_LIBC=musl ${no_musl} -DBUILD_TESTING=OFF)
expect_contains("${out}" "LAUNCHER_LIBC=musl, but" "musl asked for and missing")

configure(musl-dynamic fails -DLAUNCHER_LIBC=musl -DLAUNCHER_STATIC=OFF -DBUILD_TESTING=OFF)
expect_contains("${out}" "links the program statically only" "a dynamic musl program")

configure(tests-asked-without-gtest fails -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
expect_contains("${out}" "GTest" "tests asked for without GoogleTest")
message(STATUS "configure choices: ok")
