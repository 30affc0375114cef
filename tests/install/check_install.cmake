# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DLIBDIR=... -P check_install.cmake
# Installs the build into a fresh prefix, checks the tree, then builds and
# runs a consumer project against it through find_package(launcher-runner).
# LIBDIR is the library directory the configure chose (lib, or Debian's
# multiarch lib/x86_64-linux-gnu for the prefix /usr).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(BUILD_DIR WORK_DIR SOURCE_DIR LIBDIR)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(path
    bin/launcher
    share/man/man1/launcher.1.gz
    share/man/man3/run_shell_command.3.gz
    share/man/man3/run_shell_command_with_default_signals.3.gz
    share/man/man3/run_shell_command_with_status.3.gz
    include/launcher/run_shell_command.h)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
foreach(file cmake/launcher-runner/launcher-runner-config.cmake
    cmake/launcher-runner/launcher-runner-config-version.cmake
    cmake/launcher-runner/launcher-runner-targets.cmake
    pkgconfig/launcher-runner.pc)
  if(NOT EXISTS "${prefix}/${LIBDIR}/${file}")
    message(FATAL_ERROR "not installed: ${LIBDIR}/${file}")
  endif()
endforeach()
file(GLOB runner_library "${prefix}/${LIBDIR}/liblauncher-runner.*")
if(NOT runner_library)
  message(FATAL_ERROR "the runner library was not installed in ${LIBDIR}")
endif()
# The second function's page is a link to the first, not a copy of it.
run(gzip -dc "${prefix}/share/man/man3/run_shell_command_with_default_signals.3.gz")
expect_output("${out}" ".so man3/run_shell_command.3\n" "the second page of run_shell_command(3)")

run("${prefix}/bin/launcher" "echo installed")
expect_output("${out}" "echo installed\ninstalled\n" "installed launcher")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/consumer"
    "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/app_c")
expect_output("${out}" "${consumer_c_output}" "C consumer")
run("${WORK_DIR}/consumer/app_cxx")
expect_output("${out}" "echo from C++\nfrom C++\nabsent=-1 ran=0\n" "C++ consumer")

# The build tree serves find_package as well, without an install.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/build-tree-consumer"
    "-Dlauncher-runner_DIR=${BUILD_DIR}" -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build-tree-consumer" --target app_c)
run("${WORK_DIR}/build-tree-consumer/app_c")
expect_output("${out}" "${consumer_c_output}" "C consumer of the build tree")

# A version the package does not claim to be compatible with must be refused.
file(WRITE "${WORK_DIR}/too_new/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\nproject(too_new LANGUAGES C)\nfind_package(launcher-runner 99 REQUIRED)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/too_new" -B "${WORK_DIR}/too_new/build"
                "-DCMAKE_PREFIX_PATH=${prefix}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package(launcher-runner 99) succeeded against version 0.x")
endif()
message(STATUS "install tree and consumers: ok")
