# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DC_COMPILER=... -DVERSION=...
#       -P check_pkg_config.cmake
# Installs the build into a fresh prefix and builds a C program against it
# the way a Makefile would: with the flags pkg-config gives for launcher-runner.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(BUILD_DIR WORK_DIR SOURCE_DIR C_COMPILER VERSION)

find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(STATUS "SKIPPED: pkg-config not found, launcher-runner.pc cannot be checked")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
file(GLOB_RECURSE pc_file "${prefix}/launcher-runner.pc")
get_filename_component(pc_dir "${pc_file}" DIRECTORY)

# Only this prefix: a launcher-runner.pc of the system must not answer instead.
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dir}")
unset(ENV{PKG_CONFIG_PATH})
run(${PKG_CONFIG} --modversion launcher-runner)
expect_output("${out}" "${VERSION}\n" "pkg-config --modversion launcher-runner")
run(${PKG_CONFIG} --cflags launcher-runner)
separate_arguments(cflags UNIX_COMMAND "${out}")
run(${PKG_CONFIG} --libs launcher-runner)
separate_arguments(libs UNIX_COMMAND "${out}")
run(${PKG_CONFIG} --variable=libdir launcher-runner)
string(STRIP "${out}" libdir)
expect_contains("${cflags}" "${prefix}/" "pkg-config --cflags names the install prefix")

# The run path serves a shared runner; a static one needs none.
run(${C_COMPILER} -o "${WORK_DIR}/app_pc" "${SOURCE_DIR}/tests/install/consumer/app.c"
    ${cflags} ${libs} "-Wl,-rpath,${libdir}")
run("${WORK_DIR}/app_pc")
expect_output("${out}" "${consumer_c_output}" "C program built through pkg-config")
message(STATUS "pkg-config consumer: ok")
