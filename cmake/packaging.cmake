# SPDX-License-Identifier: MIT
# cpack, or `cmake --workflow --preset package`, from a build configured for
# the prefix /usr (so that the libraries go to Debian's multiarch directory):
#   DEB  launcher (the program and launcher(1)) and launcher-dev (what
#        `--component library` installs: header, runner library, CMake
#        package, launcher.pc, run_shell_command(3)), and with a shared
#        runner liblauncher-runnerN (the shared object), each with what Debian
#        asks of every package: a copyright file, a changelog (made from
#        CHANGELOG.md) and, for the one lintian tag that is right here, an
#        override that says why
#   TGZ  launcher-VERSION-ARCH-linux-LIBC.tar.gz: the program, launcher(1),
#        LICENSE and README.md, to unpack anywhere (--strip-components=1 into
#        a prefix); with the musl program it runs on any Linux
# The files only packages carry are installed only by CPack (components
# debian, debian-dev, debian-runtime and archive), never by a plain
# `cmake --install`.
# cmake/cpack_generators.cmake chooses among them for each generator.
# Needs launcher_contact from the top-level CMakeLists.txt.

set(CPACK_PACKAGE_NAME launcher)
set(CPACK_PACKAGE_VENDOR "The launcher developers")
set(CPACK_PACKAGE_CONTACT "${launcher_contact}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_generators.cmake)
find_program(LAUNCHER_DPKG_DEB dpkg-deb)
if(LAUNCHER_DPKG_DEB)
  set(CPACK_GENERATOR DEB TGZ)
else()
  set(CPACK_GENERATOR TGZ)
endif()
if(LAUNCHER_LIBC STREQUAL "musl")
  set(launcher_archive_system linux-musl)
else()
  set(launcher_archive_system linux-gnu)
endif()
set(CPACK_ARCHIVE_FILE_NAME
  "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-${launcher_archive_system}")

# Each package's own synopsis (under 80 characters, no article, no full
# stop) is the first line of its description.
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION "run a shell command line with default signal dispositions
launcher sets SIGPIPE, SIGINT, SIGHUP, SIGQUIT and SIGCHLD back to their
default actions, echoes the command line, runs it with /bin/sh -c and
waits for it.
.
An ignored signal survives fork and exec, and a non-interactive shell
cannot undo one it inherited: nohup, service managers and language runtimes
hand their ignores to every command they start. Under launcher a pipeline
ends quietly when its reader goes, ^C stops the command, and a program's
own waitpid finds its children.")
# What the library does, said by both of its packages.
set(launcher_library_description "run_shell_command() runs one command line with /bin/sh -c in a child
process, echoes it first and waits for it; it changes no signal
disposition of the caller. run_shell_command_with_default_signals() does
the same with SIGPIPE, SIGINT, SIGHUP, SIGQUIT and SIGCHLD at their
defaults in the command, as the launcher program runs it.
.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "C library to run a shell command line in a child and wait for it
${launcher_library_description}
This package holds the header, the runner library, its CMake package
(find_package(launcher), target launcher::runner), its pkg-config file and
the manual page run_shell_command(3).")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME launcher)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME launcher-dev)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(launcher_program_is_static OFF)
if(LAUNCHER_STATIC OR LAUNCHER_LIBC STREQUAL "musl")
  set(launcher_program_is_static ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# A shared runner goes into a package of its own, named after its SONAME as
# Debian names library packages, with its shlibs file and the ldconfig
# trigger; the -dev package depends on it.
get_target_property(launcher_runner_type launcher_runner TYPE)
set(CPACK_LAUNCHER_SHARED_RUNNER OFF)
if(launcher_runner_type STREQUAL "SHARED_LIBRARY")
  set(CPACK_LAUNCHER_SHARED_RUNNER ON)
  set(launcher_runtime_package liblauncher-runner${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${launcher_runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${launcher_runtime_package} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "shared library to run a shell command line in a child and wait for it
${launcher_library_description}
This package holds the shared library that programs load at run time;
launcher-dev holds what building against it takes.")
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE)
set(launcher_deb_dir ${PROJECT_BINARY_DIR}/debian)

# launcher_rfc2822_date(OUT YYYY-MM-DD): the date at midnight UTC as Debian
# changelogs write it, e.g. "Thu, 31 Dec 2026 00:00:00 +0000".
function(launcher_rfc2822_date out date)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" ok "${date}")
  if(NOT ok)
    message(FATAL_ERROR "CHANGELOG.md: '${date}' is not a YYYY-MM-DD date")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(year_text ${CMAKE_MATCH_1})
  set(month_text ${CMAKE_MATCH_2})
  set(day_text ${CMAKE_MATCH_3})
  string(REGEX REPLACE "^0" "" month "${month_text}")
  string(REGEX REPLACE "^0" "" day "${day_text}")
  # Days since 1970-01-01 (a Thursday), counting years from March so that
  # the leap day comes last.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted "${month} + 9")
  else()
    math(EXPR shifted "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR yoe "${year} - ${era} * 400")
  math(EXPR doy "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR days "${era} * 146097 + ${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy} - 719468")
  math(EXPR weekday "(${days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET months ${month_index} month_name)
  set(${out} "${weekday_name}, ${day_text} ${month_name} ${year_text} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# launcher_read_lines(OUT FILE): the file's lines as a list, semicolons kept
# (each is "\;" in the list and ";" again in foreach(... IN LISTS ...)).
function(launcher_read_lines out file)
  file(READ ${file} content)
  string(REPLACE ";" "\\;" content "${content}")
  string(REPLACE "\n" ";" content "${content}")
  set(${out} "${content}" PARENT_SCOPE)
endfunction()

# The Debian changelog: an entry for each "## VERSION - DATE" of
# CHANGELOG.md, its "- " items as "  * " items. The newest entry must be
# this version, so that a release cannot leave CHANGELOG.md behind.
function(launcher_write_debian_changelog path)
  launcher_read_lines(lines ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  set(text "")
  set(newest "")
  set(trailer "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) - (.+)$")
      set(version ${CMAKE_MATCH_1})
      launcher_rfc2822_date(date ${CMAKE_MATCH_2})
      if(newest STREQUAL "")
        set(newest ${version})
      else()
        string(APPEND text "${trailer}\n")
      endif()
      string(APPEND text "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${launcher_contact}  ${date}\n")
    elseif(trailer STREQUAL "")
      # The file's preamble, before the first version.
    elseif(line MATCHES "^ *$")
    elseif(line MATCHES "^- (.+)$")
      string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
      string(APPEND text "  * ${item}\n")
    elseif(line MATCHES "^  +(.+)$")
      string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
      string(APPEND text "    ${item}\n")
    endif()
  endforeach()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "CHANGELOG.md: the newest entry is '${newest}', not this "
                        "version; add a '## ${PROJECT_VERSION} - YYYY-MM-DD' entry")
  endif()
  file(WRITE ${path} "${text}${trailer}")
endfunction()

# The machine-readable copyright file, with the licence text of LICENSE
# (Debian calls the MIT licence "Expat"); WITH_PROGRAM: the package holds
# the program, and what it carries of the C library.
function(launcher_write_debian_copyright path with_program)
  launcher_read_lines(lines ${PROJECT_SOURCE_DIR}/LICENSE)
  set(holder "")
  set(body "")
  foreach(line IN LISTS lines)
    if(holder STREQUAL "")
      if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(holder "${CMAKE_MATCH_1}")
      endif()
    elseif(line STREQUAL "")
      string(APPEND body " .\n")
    else()
      string(APPEND body " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" body "${body}")
  string(REGEX REPLACE "( \\.\n)+$" "" body "${body}")
  if(holder STREQUAL "" OR body STREQUAL "")
    message(FATAL_ERROR "LICENSE: no 'Copyright (c) ...' line followed by the licence text")
  endif()
  # What a static program carries of the C library is part of the package.
  set(text
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "Upstream-Contact: ${launcher_contact}\n")
  if(with_program AND LAUNCHER_LIBC STREQUAL "musl")
    list(APPEND text "Comment: usr/bin/launcher is linked statically with musl,\n"
                     " Copyright 2005-2020 Rich Felker, et al., under the same licence.\n")
  elseif(with_program AND launcher_program_is_static)
    list(APPEND text "Comment: usr/bin/launcher is linked statically with the GNU C\n"
                     " Library (LGPL-2.1+, see /usr/share/common-licenses/LGPL-2.1).\n")
  endif()
  string(CONCAT text ${text})
  string(APPEND text "\nFiles: *\nCopyright: ${holder}\nLicense: Expat\n\nLicense: Expat\n${body}")
  file(WRITE ${path} "${text}")
endfunction()

launcher_write_debian_changelog(${launcher_deb_dir}/changelog)
launcher_write_debian_copyright(${launcher_deb_dir}/launcher/copyright ON)
launcher_write_debian_copyright(${launcher_deb_dir}/launcher-dev/copyright OFF)
execute_process(COMMAND ${LAUNCHER_GZIP} -9nf changelog
  WORKING_DIRECTORY ${launcher_deb_dir} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${launcher_deb_dir}/changelog failed")
endif()
install(FILES ${launcher_deb_dir}/changelog.gz ${launcher_deb_dir}/launcher/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/launcher COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${launcher_deb_dir}/changelog.gz ${launcher_deb_dir}/launcher-dev/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/launcher-dev COMPONENT debian-dev EXCLUDE_FROM_ALL)
if(CPACK_LAUNCHER_SHARED_RUNNER)
  launcher_write_debian_copyright(${launcher_deb_dir}/${launcher_runtime_package}/copyright OFF)
  install(FILES ${launcher_deb_dir}/changelog.gz ${launcher_deb_dir}/${launcher_runtime_package}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${launcher_runtime_package}
    COMPONENT debian-runtime EXCLUDE_FROM_ALL)
  file(WRITE ${launcher_deb_dir}/${launcher_runtime_package}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${launcher_deb_dir}/${launcher_runtime_package}/triggers)
  file(WRITE ${launcher_deb_dir}/${launcher_runtime_package}.lintian-overrides
"# CPack writes postinst and postrm scripts that run ldconfig for a package
# with a shared library in it; the ldconfig trigger of this package does the
# same job, so the calls are redundant, not wrong.
${launcher_runtime_package}: maintscript-calls-ldconfig [postinst]
${launcher_runtime_package}: maintscript-calls-ldconfig [postrm]
")
  install(FILES ${launcher_deb_dir}/${launcher_runtime_package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${launcher_runtime_package}
    COMPONENT debian-runtime EXCLUDE_FROM_ALL)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/launcher COMPONENT archive EXCLUDE_FROM_ALL)

if(launcher_program_is_static)
  file(WRITE ${launcher_deb_dir}/launcher.lintian-overrides
"# Static on purpose: the program runs in front of every command it is given,
# so its start-up is its whole cost, and a static program skips the dynamic
# loader and its relocations (see the start-up figures in the README).
launcher: statically-linked-binary [usr/bin/launcher]
")
  install(FILES ${launcher_deb_dir}/launcher.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME launcher
    COMPONENT debian EXCLUDE_FROM_ALL)
endif()

include(CPackComponent)
cpack_add_component_group(launcher)
cpack_add_component_group(dev)
cpack_add_component(program GROUP launcher)
cpack_add_component(debian GROUP launcher)
cpack_add_component(library GROUP dev)
cpack_add_component(debian-dev GROUP dev)
cpack_add_component_group(runtime)
cpack_add_component(runtime GROUP runtime)
cpack_add_component(debian-runtime GROUP runtime)
cpack_add_component(archive)
include(CPack)
