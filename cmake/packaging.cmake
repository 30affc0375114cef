# SPDX-License-Identifier: MIT
# cpack -G DEB: a package with the program and its manual page, and what
# Debian asks of every package: a copyright file, a changelog (made from
# CHANGELOG.md) and, for the one lintian tag that is right here, an override
# that says why. Those three are installed only by CPack (component debian),
# never by a plain `cmake --install`.
# Needs launcher_contact from cmake/manpages.cmake.

set(CPACK_PACKAGE_NAME launcher)
set(CPACK_PACKAGE_VENDOR "The launcher developers")
set(CPACK_PACKAGE_CONTACT "${launcher_contact}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian synopsis: under 80 characters, no article, no full stop.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a shell command line with default signal dispositions")
# The extended description; CPack puts the synopsis above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "launcher sets SIGPIPE, SIGINT, SIGHUP, SIGQUIT and SIGCHLD back to their
default actions, echoes the command line, runs it with /bin/sh -c and
waits for it.
.
An ignored signal survives fork and exec, and a non-interactive shell
cannot undo one it inherited: nohup, service managers and language runtimes
hand their ignores to every command they start. Under launcher a pipeline
ends quietly when its reader goes, ^C stops the command, and a program's
own waitpid finds its children.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(launcher_program_is_static OFF)
if(LAUNCHER_STATIC OR LAUNCHER_LIBC STREQUAL "musl")
  set(launcher_program_is_static ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE)
set(launcher_deb_dir ${PROJECT_BINARY_DIR}/debian)
set(launcher_deb_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})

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
# (Debian calls the MIT licence "Expat").
function(launcher_write_debian_copyright path)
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
  if(LAUNCHER_LIBC STREQUAL "musl")
    list(APPEND text "Comment: usr/bin/launcher is linked statically with musl,\n"
                     " Copyright 2005-2020 Rich Felker, et al., under the same licence.\n")
  elseif(launcher_program_is_static)
    list(APPEND text "Comment: usr/bin/launcher is linked statically with the GNU C\n"
                     " Library (LGPL-2.1+, see /usr/share/common-licenses/LGPL-2.1).\n")
  endif()
  string(CONCAT text ${text})
  string(APPEND text "\nFiles: *\nCopyright: ${holder}\nLicense: Expat\n\nLicense: Expat\n${body}")
  file(WRITE ${path} "${text}")
endfunction()

launcher_write_debian_changelog(${launcher_deb_dir}/changelog)
launcher_write_debian_copyright(${launcher_deb_dir}/copyright)
execute_process(COMMAND ${LAUNCHER_GZIP} -9nf changelog
  WORKING_DIRECTORY ${launcher_deb_dir} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${launcher_deb_dir}/changelog failed")
endif()
install(FILES ${launcher_deb_dir}/changelog.gz ${launcher_deb_dir}/copyright
  DESTINATION ${launcher_deb_docdir} COMPONENT debian EXCLUDE_FROM_ALL)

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

include(CPack)
