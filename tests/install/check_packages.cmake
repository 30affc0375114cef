# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DVERSION=...
#       -DREADELF=... -DNM=... -P check_packages.cmake
# Builds the packages as `cmake --workflow --preset package` does, then:
#   - the tarball holds the program, launcher(1), LICENSE and README.md, and
#     its program runs where it is unpacked, and in a root with nothing else
#     in it (no C library, no loader; then with a shell);
#   - the two Debian packages hold what `cmake --install` gives, split as
#     the program and the C library's files, pass lintian with no error and
#     no warning, install with dpkg into a scratch root, and a C and a C++
#     program build against what they installed, through find_package and
#     through pkg-config, and run;
#   - with a shared runner (BUILD_SHARED_LIBS=ON), the shared object is a
#     third package's, and the same holds for the three.
# What the machine cannot do (no dpkg, no lintian, no chroot) is named at the
# end on a SKIPPED: line; everything else is still checked.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR C_COMPILER VERSION READELF)

file(REMOVE_RECURSE "${WORK_DIR}")
set(skipped "")
set(build "${WORK_DIR}/build")
set(packages "${WORK_DIR}/packages")
get_filename_component(cmake_bin "${CMAKE_COMMAND}" DIRECTORY)

execute_process(COMMAND ${CMAKE_COMMAND} --preset package -B "${build}"
  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  if("${out}${err}" MATCHES "LAUNCHER_LIBC=musl, but")
    message(STATUS "SKIPPED: no musl here (Debian: musl-tools); the packages are built with it")
    return()
  endif()
  message(FATAL_ERROR "cmake --preset package failed (${rc}):\n${out}\n${err}")
endif()
run(${CMAKE_COMMAND} --build "${build}" --parallel 2)
run("${cmake_bin}/cpack" --config "${build}/CPackConfig.cmake" -B "${packages}")

# static_and_stripped(FILE WHAT)
function(static_and_stripped file what)
  run(${READELF} --program-headers --section-headers --wide "${file}")
  if(out MATCHES "INTERP|\\.dynamic|\\.symtab|\\.debug_")
    message(FATAL_ERROR "${what}: ${file} is not a stripped static program:\n${out}")
  endif()
endfunction()

# ---- The tarball.
execute_process(COMMAND uname -m OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
set(top "launcher-${VERSION}-${machine}-linux-musl")
set(tarball "${packages}/${top}.tar.gz")
if(NOT EXISTS "${tarball}")
  file(GLOB made "${packages}/*")
  message(FATAL_ERROR "no ${top}.tar.gz; cpack made: ${made}")
endif()
set(unpacked "${WORK_DIR}/unpacked")
file(MAKE_DIRECTORY "${unpacked}")
run(${CMAKE_COMMAND} -E chdir "${unpacked}" ${CMAKE_COMMAND} -E tar xzf "${tarball}")
expect_tree("${unpacked}" "the tarball" ${top}
  ${top}/bin ${top}/bin/launcher
  ${top}/share ${top}/share/man ${top}/share/man/man1 ${top}/share/man/man1/launcher.1.gz
  ${top}/share/doc ${top}/share/doc/launcher
  ${top}/share/doc/launcher/LICENSE ${top}/share/doc/launcher/README.md)
file(SHA256 "${SOURCE_DIR}/README.md" want)
file(SHA256 "${unpacked}/${top}/share/doc/launcher/README.md" got)
if(NOT want STREQUAL got)
  message(FATAL_ERROR "the tarball's README.md is not the source tree's")
endif()
static_and_stripped("${unpacked}/${top}/bin/launcher" "the tarball")
run("${unpacked}/${top}/bin/launcher" "echo unpacked")
expect_output("${out}" "echo unpacked\nunpacked\n" "the tarball's program where it was unpacked")

# ---- The Debian packages.
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  list(APPEND skipped "dpkg-deb not found, so no .deb was built or checked")
else()
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  if(DPKG_ARCHITECTURE)
    run(${DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH)
  else()
    run(${C_COMPILER} -print-multiarch)
  endif()
  string(STRIP "${out}" multiarch)
  set(libdir usr/lib/${multiarch})

  file(GLOB program_deb "${packages}/launcher_${VERSION}_*.deb")
  file(GLOB dev_deb "${packages}/launcher-dev_${VERSION}_*.deb")
  if(NOT program_deb OR NOT dev_deb)
    file(GLOB made "${packages}/*.deb")
    message(FATAL_ERROR "expected launcher_${VERSION}_*.deb and launcher-dev_${VERSION}_*.deb, cpack made: ${made}")
  endif()

  # Each its own synopsis, the first line of its description.
  set(synopses "")
  foreach(pair "launcher;${program_deb};utils" "launcher-dev;${dev_deb};libdevel")
    list(GET pair 0 name)
    list(GET pair 1 deb)
    list(GET pair 2 section)
    run(dpkg-deb --field "${deb}" Package Section Maintainer Description)
    foreach(field "Package: ${name}\n" "Section: ${section}\n" "Maintainer: launcher developers <")
      expect_contains("${out}" "${field}" "control fields of ${name}")
    endforeach()
    string(REGEX MATCH "Description: [^\n]*" synopsis "${out}")
    list(APPEND synopses "${synopsis}")
  endforeach()
  list(REMOVE_DUPLICATES synopses)
  list(LENGTH synopses count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "the two packages share a synopsis: ${synopses}")
  endif()

  # contents(DEB OUT): the regular files and links of DEB, as ./usr/... paths.
  function(contents deb out_var)
    run(dpkg-deb --contents "${deb}")
    string(REGEX MATCHALL "(^|\n)[-l][rwxs-]+ [^\n]* \\./[^\n]*" lines "${out}")
    set(paths "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^.* (\\./[^ ]+)( -> .*)?$" "\\1" path "${line}")
      list(APPEND paths "${path}")
    endforeach()
    list(SORT paths)
    set(${out_var} "${paths}" PARENT_SCOPE)
  endfunction()

  contents("${program_deb}" program_files)
  set(expected
    ./usr/bin/launcher
    ./usr/share/doc/launcher/changelog.gz
    ./usr/share/doc/launcher/copyright
    ./usr/share/lintian/overrides/launcher
    ./usr/share/man/man1/launcher.1.gz)
  if(NOT program_files STREQUAL expected)
    message(FATAL_ERROR "the program's package holds\n[${program_files}]\nexpected\n[${expected}]")
  endif()
  contents("${dev_deb}" dev_files)
  set(expected
    ./usr/include/launcher/run_shell_command.h
    ./${libdir}/cmake/launcher/launcher-config-version.cmake
    ./${libdir}/cmake/launcher/launcher-config.cmake
    ./${libdir}/cmake/launcher/launcher-targets-release.cmake
    ./${libdir}/cmake/launcher/launcher-targets.cmake
    ./${libdir}/liblauncher_runner.a
    ./${libdir}/pkgconfig/launcher.pc
    ./usr/share/doc/launcher-dev/changelog.gz
    ./usr/share/doc/launcher-dev/copyright
    ./usr/share/man/man3/run_shell_command.3.gz
    ./usr/share/man/man3/run_shell_command_with_default_signals.3.gz
    ./usr/share/man/man3/run_shell_command_with_status.3.gz)
  list(SORT expected)
  if(NOT dev_files STREQUAL expected)
    message(FATAL_ERROR "the -dev package holds\n[${dev_files}]\nexpected\n[${expected}]")
  endif()

  set(extracted "${WORK_DIR}/extracted")
  run(dpkg-deb -x "${program_deb}" "${extracted}")
  run(dpkg-deb -x "${dev_deb}" "${extracted}")
  run(dpkg-deb --field "${program_deb}" Version)
  string(STRIP "${out}" version)
  foreach(name launcher launcher-dev)
    # The changelog is made from CHANGELOG.md; its newest entry must be the
    # package's version, or users read the history of another release.
    run(gzip -dc "${extracted}/usr/share/doc/${name}/changelog.gz")
    string(FIND "${out}" "launcher (${version}) " at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "${name}: the changelog does not start with version ${version}:\n${out}")
    endif()
    file(READ "${extracted}/usr/share/doc/${name}/copyright" copyright)
    foreach(text "License: Expat" "Permission is hereby granted")
      expect_contains("${copyright}" "${text}" "${name}'s copyright file")
    endforeach()
  endforeach()
  file(READ "${extracted}/usr/share/doc/launcher/copyright" copyright)
  expect_contains("${copyright}" "linked statically with musl" "the program's copyright file")
  static_and_stripped("${extracted}/usr/bin/launcher" "the program's package")

  find_program(LINTIAN lintian)
  if(NOT LINTIAN)
    list(APPEND skipped "lintian not found (Debian: lintian), the packages were not linted")
  else()
    # lintian exits 0 with --fail-on when nothing at those levels remains;
    # the output is read as well, for a lintian that ignores --fail-on.
    execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info
                            "${program_deb}" "${dev_deb}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
      message(FATAL_ERROR "lintian (exit ${rc}):\n${out}${err}")
    endif()
    message(STATUS "lintian: no errors or warnings\n${out}")
  endif()

  # Installed by dpkg into a root of its own, with a database of its own.
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(DPKG dpkg)
  if(NOT DPKG OR NOT uid STREQUAL "0")
    list(APPEND skipped "dpkg -i needs dpkg and root, so the packages were not installed")
  else()
    set(root "${WORK_DIR}/dpkg-root")
    file(MAKE_DIRECTORY "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates"
                        "${root}/var/lib/dpkg/triggers" "${root}/var/log")
    file(WRITE "${root}/var/lib/dpkg/status" "")
    file(WRITE "${root}/var/lib/dpkg/available" "")
    run(${DPKG} --root=${root} --force-script-chrootless -i "${program_deb}" "${dev_deb}")
    run(${DPKG} --root=${root} -s launcher launcher-dev)
    string(REGEX MATCHALL "Status: install ok installed" statuses "${out}")
    list(LENGTH statuses count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "dpkg -s after the install:\n${out}")
    endif()

    run("${root}/usr/bin/launcher" "echo from the package")
    expect_output("${out}" "echo from the package\nfrom the package\n" "the installed program")
    run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/consumer"
        "-DCMAKE_PREFIX_PATH=${root}/usr" -DCMAKE_BUILD_TYPE=Release
        "-DCMAKE_C_COMPILER=${C_COMPILER}")
    run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
    run("${WORK_DIR}/consumer/app_c")
    expect_output("${out}" "${consumer_c_output}" "C consumer of the -dev package, find_package")
    run("${WORK_DIR}/consumer/app_cxx")
    expect_output("${out}" "echo from C++\nfrom C++\nabsent=-1 ran=0\n" "C++ consumer of the -dev package")

    find_program(PKG_CONFIG NAMES pkg-config pkgconf)
    if(NOT PKG_CONFIG)
      list(APPEND skipped "pkg-config not found, launcher.pc of the -dev package was not used")
    else()
      set(ENV{PKG_CONFIG_LIBDIR} "${root}/${libdir}/pkgconfig")
      unset(ENV{PKG_CONFIG_PATH})
      run(${PKG_CONFIG} --cflags --libs launcher)
      separate_arguments(flags UNIX_COMMAND "${out}")
      run(${C_COMPILER} -o "${WORK_DIR}/app_pc" "${SOURCE_DIR}/tests/install/consumer/app.c" ${flags})
      run("${WORK_DIR}/app_pc")
      expect_output("${out}" "${consumer_c_output}" "C consumer of the -dev package, pkg-config")
    endif()

    # Removed again, nothing of theirs is left.
    run(${DPKG} --root=${root} --force-script-chrootless --purge launcher launcher-dev)
    file(GLOB_RECURSE left "${root}/usr/*")
    if(left)
      message(FATAL_ERROR "dpkg --purge left: ${left}")
    endif()
  endif()

  # A shared runner: a third package, named after the SONAME, holds the
  # shared object; launcher-dev the link to it and depends on it.
  set(shared_build "${WORK_DIR}/shared-build")
  set(shared_packages "${WORK_DIR}/shared-packages")
  execute_process(COMMAND ${CMAKE_COMMAND} --preset package -B "${shared_build}" -DBUILD_SHARED_LIBS=ON
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --preset package -DBUILD_SHARED_LIBS=ON failed (${rc}):\n${out}\n${err}")
  endif()
  run(${CMAKE_COMMAND} --build "${shared_build}" --parallel 2)
  run("${cmake_bin}/cpack" -G DEB --config "${shared_build}/CPackConfig.cmake" -B "${shared_packages}")
  file(GLOB shared_debs "${shared_packages}/*.deb")
  list(SORT shared_debs)
  set(names "")
  foreach(deb IN LISTS shared_debs)
    run(dpkg-deb --field "${deb}" Package)
    string(STRIP "${out}" name)
    list(APPEND names "${name}")
  endforeach()
  if(NOT names STREQUAL "launcher-dev;launcher;liblauncher-runner0")
    message(FATAL_ERROR "a shared runner's packages: [${names}], expected launcher, launcher-dev and liblauncher-runner0")
  endif()
  list(GET shared_debs 0 shared_dev_deb)
  list(GET shared_debs 2 runtime_deb)
  run(dpkg-deb --field "${shared_dev_deb}" Depends)
  expect_contains("${out}" "liblauncher-runner0 (= ${version})" "launcher-dev's Depends")
  contents("${runtime_deb}" runtime_files)
  set(expected
    ./${libdir}/liblauncher_runner.so.0
    ./${libdir}/liblauncher_runner.so.${VERSION}
    ./usr/share/doc/liblauncher-runner0/changelog.gz
    ./usr/share/doc/liblauncher-runner0/copyright
    ./usr/share/lintian/overrides/liblauncher-runner0)
  list(SORT expected)
  if(NOT runtime_files STREQUAL expected)
    message(FATAL_ERROR "the shared library's package holds\n[${runtime_files}]\nexpected\n[${expected}]")
  endif()
  contents("${shared_dev_deb}" dev_files)
  expect_contains("${dev_files}" "./${libdir}/liblauncher_runner.so;" "launcher-dev of a shared runner")
  if(LINTIAN)
    execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info ${shared_debs}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
      message(FATAL_ERROR "lintian, a shared runner's packages (exit ${rc}):\n${out}${err}")
    endif()
  endif()
  if(DPKG AND uid STREQUAL "0")
    set(root "${WORK_DIR}/dpkg-root-shared")
    file(MAKE_DIRECTORY "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates"
                        "${root}/var/lib/dpkg/triggers" "${root}/var/log")
    file(WRITE "${root}/var/lib/dpkg/status" "")
    file(WRITE "${root}/var/lib/dpkg/available" "")
    # libc6, which the shared library depends on, is not in the scratch
    # root. The library package's postinst runs ldconfig outside the root
    # (chrootless), which rebuilds the machine's cache as it was.
    run(${DPKG} --root=${root} --force-script-chrootless --force-depends -i ${shared_debs})
    run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/shared-consumer"
        "-DCMAKE_PREFIX_PATH=${root}/usr" -DCMAKE_BUILD_TYPE=Release
        "-DCMAKE_C_COMPILER=${C_COMPILER}")
    run(${CMAKE_COMMAND} --build "${WORK_DIR}/shared-consumer" --target app_c)
    needed_libraries("${WORK_DIR}/shared-consumer/app_c")
    expect_contains("${needed}" "liblauncher_runner.so.0" "the consumer of a shared runner")
    set(ENV{LD_LIBRARY_PATH} "${root}/${libdir}")
    run("${WORK_DIR}/shared-consumer/app_c")
    unset(ENV{LD_LIBRARY_PATH})
    expect_output("${out}" "${consumer_c_output}" "C consumer of the shared runner's packages")
  endif()
endif()

# ---- The tarball's program in a root with nothing else.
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
  list(APPEND skipped "cannot chroot here (${err}), so the tarball was not run in an empty root")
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
    file(COPY_FILE "${real}" "${alone}${path}" RESULT failed)
    if(failed)
      file(MAKE_DIRECTORY "${alone}${dir}")
      file(COPY_FILE "${real}" "${alone}${path}")
    endif()
    file(CHMOD "${alone}${path}" PERMISSIONS OWNER_READ OWNER_EXECUTE OWNER_WRITE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  run(${in_root} /usr/local/bin/launcher "echo alone")
  expect_output("${out}" "echo alone\nalone\n" "the tarball's program in a root with /bin/sh alone")
endif()

if(skipped)
  list(JOIN skipped ". " reasons)
  message(STATUS "SKIPPED: ${reasons}")
  return()
endif()
message(STATUS "packages: ok")
