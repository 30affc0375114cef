# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DREADELF=... -P check_release.cmake
# scripts/release, run twice into two directories with SOURCE_DATE_EPOCH
# unset and different umasks, makes the same tarball byte for byte, with a
# SHA256SUMS that matches it. The tarball holds exactly the program, the
# musl archive with its header, .pc and pages, the licence, the README and
# musl's notice; its program is static and stripped, and runs in a root
# with nothing else in it (no C library, no loader; then with a shell).
# (The script itself links a musl-gcc -static program with the archive.)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR READELF)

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

# ---- What the tarball holds.
get_filename_component(top "${tarball}" NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
set(unpacked "${WORK_DIR}/unpacked")
file(MAKE_DIRECTORY "${unpacked}")
run(${CMAKE_COMMAND} -E chdir "${unpacked}" ${CMAKE_COMMAND} -E tar xzf "${tarball}")
expect_tree("${unpacked}" "the tarball" ${top}
  ${top}/bin ${top}/bin/launcher
  ${top}/include ${top}/include/launcher ${top}/include/launcher/run_shell_command.h
  ${top}/lib ${top}/lib/liblauncher-runner.a ${top}/lib/pkgconfig ${top}/lib/pkgconfig/launcher-runner.pc
  ${top}/share ${top}/share/man ${top}/share/man/man1 ${top}/share/man/man1/launcher.1.gz
  ${top}/share/man/man3 ${top}/share/man/man3/run_shell_command.3.gz
  ${top}/share/man/man3/run_shell_command_with_default_signals.3.gz
  ${top}/share/man/man3/run_shell_command_with_status.3.gz
  ${top}/share/doc ${top}/share/doc/launcher ${top}/share/doc/launcher/COPYRIGHT.musl
  ${top}/share/doc/launcher/LICENSE ${top}/share/doc/launcher/README.md
  ${top}/share/doc/launcher/CHANGELOG.md ${top}/share/doc/launcher/docs
  ${top}/share/doc/launcher/docs/building.md ${top}/share/doc/launcher/docs/library.md
  ${top}/share/doc/launcher/docs/packaging.md ${top}/share/doc/launcher/tests
  ${top}/share/doc/launcher/tests/README.md ${top}/share/doc/launcher/bench
  ${top}/share/doc/launcher/bench/RESULTS.md)
foreach(file README.md LICENSE CHANGELOG.md docs/packaging.md bench/RESULTS.md)
  file(SHA256 "${SOURCE_DIR}/${file}" want)
  file(SHA256 "${unpacked}/${top}/share/doc/launcher/${file}" got)
  if(NOT want STREQUAL got)
    message(FATAL_ERROR "the tarball's ${file} is not the source tree's")
  endif()
endforeach()
file(READ "${unpacked}/${top}/share/doc/launcher/COPYRIGHT.musl" notice)
expect_contains("${notice}" "Rich Felker" "musl's copyright notice in the tarball")
set(program "${unpacked}/${top}/bin/launcher")
run(${READELF} --program-headers --section-headers --dynamic --wide "${program}")
if(out MATCHES "INTERP|NEEDED|\\.symtab|\\.debug_")
  message(FATAL_ERROR "the tarball's ${program} is not a stripped static program:\n${out}")
endif()

# ---- Its program in a root with nothing else.
set(skipped "")
set(alone "${WORK_DIR}/alone")
file(COPY "${unpacked}/${top}/" DESTINATION "${alone}/usr/local")
find_program(CHROOT chroot PATHS /usr/sbin /sbin)
find_program(UNSHARE unshare)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CHROOT AND uid STREQUAL "0")
  set(in_root ${CHROOT} "${alone}")
elseif(CHROOT AND UNSHARE)
  set(in_root ${UNSHARE} --map-root-user ${CHROOT} "${alone}")
else()
  set(in_root "")
endif()
if(in_root)
  execute_process(COMMAND ${in_root} /usr/local/bin/launcher "echo alone"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(NOT in_root OR err MATCHES "(^|\n)(chroot|unshare): ")
  set(skipped "cannot chroot here (${err}), so the tarball's program was not run in an empty root")
else()
  # No /bin/sh: the program runs, says so and exits 0.
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the tarball's program in an empty root (${rc}):\n${out}${err}")
  endif()
  expect_output("${out}" "echo alone\nerror\n" "the tarball's program in a root without /bin/sh")
  # With a shell and what it needs, and nothing else.
  execute_process(COMMAND ldd /bin/sh OUTPUT_VARIABLE libraries RESULT_VARIABLE rc)
  string(REGEX MATCHALL "(/[^ \n]+) \\(0x" paths "${libraries}")
  set(needs /bin/sh)
  foreach(path IN LISTS paths)
    string(REGEX REPLACE " \\(0x$" "" path "${path}")
    list(APPEND needs "${path}")
  endforeach()
  foreach(path IN LISTS needs)
    get_filename_component(dir "${path}" DIRECTORY)
    file(REAL_PATH "${path}" real)
    file(MAKE_DIRECTORY "${alone}${dir}")
    file(COPY_FILE "${real}" "${alone}${path}")
    file(CHMOD "${alone}${path}" PERMISSIONS OWNER_READ OWNER_EXECUTE OWNER_WRITE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  run(${in_root} /usr/local/bin/launcher "echo alone")
  expect_output("${out}" "echo alone\nalone\n" "the tarball's program in a root with /bin/sh alone")
endif()
if(skipped)
  message(STATUS "SKIPPED: ${skipped}; the tarball is reproducible and holds what it should")
  return()
endif()
message(STATUS "release tarball: ok, reproducible")
