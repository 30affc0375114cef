# SPDX-License-Identifier: MIT
# Manual pages: man/NAME.SECTION.in, configured into the build tree's man/
# with the project's version and contact (scripts/man-lint.sh lints them
# there), installed gzipped with the part they document. gzip -9n gives the
# best compression and leaves out the name and time stamp, so the same
# sources give the same bytes, as Debian wants its pages.

find_program(LAUNCHER_GZIP gzip REQUIRED)
set(launcher_man_dir ${PROJECT_BINARY_DIR}/man)

# launcher_add_manpage(SOURCE COMPONENT [ALIAS...]): each ALIAS (a function
# the page documents as well) is a link page (".so manN/PAGE"), so that
# `man ALIAS` finds the page and no install holds a second copy of it.
function(launcher_add_manpage source component)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX MATCH "[1-8]$" section ${page})
  # configure_file would put an empty string for a name it does not know.
  file(STRINGS ${source} placeholders REGEX "@[A-Za-z_]+@")
  string(REGEX MATCHALL "@[A-Za-z_]+@" placeholders "${placeholders}")
  foreach(placeholder IN LISTS placeholders)
    string(REPLACE "@" "" name ${placeholder})
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "${source}: ${placeholder} names no variable of the build")
    endif()
  endforeach()
  configure_file(${source} ${launcher_man_dir}/${page} @ONLY)
  execute_process(COMMAND ${LAUNCHER_GZIP} -9nkf ${page}
    WORKING_DIRECTORY ${launcher_man_dir} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${launcher_man_dir}/${page} failed")
  endif()
  set(files ${launcher_man_dir}/${page}.gz)
  foreach(alias ${ARGN})
    # In a directory of their own: scripts/man-lint.sh lints the pages.
    set(link_dir ${launcher_man_dir}/links)
    file(WRITE ${link_dir}/${alias}.${section} ".so man${section}/${page}\n")
    execute_process(COMMAND ${LAUNCHER_GZIP} -9nkf ${alias}.${section}
      WORKING_DIRECTORY ${link_dir} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${link_dir}/${alias}.${section} failed")
    endif()
    list(APPEND files ${link_dir}/${alias}.${section}.gz)
  endforeach()
  install(FILES ${files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  # The library's pages go into the musl release tarball as well.
  if(component STREQUAL "library" AND TARGET launcher_runner_musl)
    install(FILES ${files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
      COMPONENT musl-library EXCLUDE_FROM_ALL)
  endif()
endfunction()

launcher_add_manpage(${PROJECT_SOURCE_DIR}/man/launcher.1.in program)
launcher_add_manpage(${PROJECT_SOURCE_DIR}/man/run_shell_command.3.in library
  run_shell_command_with_default_signals run_shell_command_with_status)
