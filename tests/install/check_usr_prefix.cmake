# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... [-DC_COMPILER=...
#       -DCXX_COMPILER=...] -P check_usr_prefix.cmake
# A configure for the prefix /usr, as a distribution's package build makes
# it, staged with DESTDIR: the library files go where GNUInstallDirs says for
# /usr (Debian's multiarch directory), pkg-config gives no system directory
# (prefix=/usr), and the CMake and C consumers build against the staged tree.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR VERSION)

file(REMOVE_RECURSE "${WORK_DIR}")
nested_compilers()
set(build "${WORK_DIR}/build")
set(stage "${WORK_DIR}/stage")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" ${compilers}
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${build}" --parallel 2)
set(ENV{DESTDIR} "${stage}")
run(${CMAKE_COMMAND} --install "${build}")

file(STRINGS "${build}/CMakeCache.txt" libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
# What GNUInstallDirs picks for /usr on a Debian system; lib elsewhere.
if(EXISTS /etc/debian_version AND NOT libdir MATCHES "^lib/[a-z0-9_]+-linux-[a-z0-9_]+$")
  message(FATAL_ERROR "a configure for /usr on Debian chose the library directory '${libdir}'")
endif()
foreach(path
    usr/bin/launcher
    usr/include/launcher/run_shell_command.h
    usr/${libdir}/liblauncher-runner.a
    usr/${libdir}/pkgconfig/launcher-runner.pc
    usr/${libdir}/cmake/launcher-runner/launcher-runner-config.cmake
    usr/share/man/man1/launcher.1.gz
    usr/share/man/man3/run_shell_command.3.gz)
  if(NOT EXISTS "${stage}/${path}")
    message(FATAL_ERROR "a configure for /usr did not install ${path}")
  endif()
endforeach()

set(pc_dir "${stage}/usr/${libdir}/pkgconfig")
file(READ "${pc_dir}/launcher-runner.pc" pc)
expect_contains("${pc}" "\nprefix=/usr\n" "launcher-runner.pc for /usr")
if(pc MATCHES "pcfiledir")
  message(FATAL_ERROR "launcher-runner.pc for /usr is found from its own place:\n${pc}")
endif()
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG)
  # The system's directories are left out of the flags, as for every
  # library of the system.
  set(ENV{PKG_CONFIG_LIBDIR} "${pc_dir}")
  unset(ENV{PKG_CONFIG_PATH})
  run(${PKG_CONFIG} --modversion launcher-runner)
  expect_output("${out}" "${VERSION}\n" "pkg-config --modversion launcher-runner")
  run(${PKG_CONFIG} --cflags --libs launcher-runner)
  string(STRIP "${out}" flags)
  expect_output("${flags}" "-llauncher-runner" "pkg-config --cflags --libs for /usr")
endif()

# The CMake package finds itself from where it was staged.
unset(ENV{DESTDIR})
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/consumer" ${compilers}
    "-DCMAKE_PREFIX_PATH=${stage}/usr" -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer" --target app_c)
run("${WORK_DIR}/consumer/app_c")
expect_output("${out}" "${consumer_c_output}" "C consumer of the /usr tree")

set(ENV{DESTDIR} "${stage}")
run(${CMAKE_COMMAND} -P "${build}/uninstall.cmake")
expect_tree("${stage}" "after the uninstall of the /usr tree")
message(STATUS "configure for /usr: ok")
