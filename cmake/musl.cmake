# SPDX-License-Identifier: MIT
# Finds musl as its wrapper installs it (musl-gcc and its specs file) and
# derives the header and library directories from that specs file, so that
# any architecture or prefix of the install is found the same way.
#
# Sets launcher_musl_found, launcher_musl_why_not and launcher_musl_hint (when
# not found: the reason and what to do),
# LAUNCHER_MUSL_SPECS, launcher_musl_include_dir, launcher_musl_lib_dir and
# launcher_compiler_include_dir (the compiler's own stddef.h, stdarg.h...).

set(launcher_musl_found FALSE)
set(launcher_musl_why_not "")
set(launcher_musl_hint
  "Install musl (Debian: apt-get install musl-tools) or point LAUNCHER_MUSL_SPECS at its musl-gcc.specs")

if(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(CONCAT launcher_musl_why_not
    "the musl program is built by gcc and g++ through musl's specs file; "
    "this build uses ${CMAKE_C_COMPILER_ID} and ${CMAKE_CXX_COMPILER_ID}")
  set(launcher_musl_hint "Use CC=gcc CXX=g++")
  return()
endif()

set(launcher_specs_doc "musl-gcc.specs of the musl install to link the program against")
if(NOT LAUNCHER_MUSL_SPECS)
  # The wrapper names its specs file on its last line: -specs "PATH".
  find_program(LAUNCHER_MUSL_GCC musl-gcc DOC "musl's gcc wrapper")
  if(LAUNCHER_MUSL_GCC AND EXISTS "${LAUNCHER_MUSL_GCC}")
    file(READ "${LAUNCHER_MUSL_GCC}" launcher_wrapper LIMIT 4096)
    if(launcher_wrapper MATCHES "-specs[ =]\"?([^\" \n]+)" AND EXISTS "${CMAKE_MATCH_1}")
      set(LAUNCHER_MUSL_SPECS "${CMAKE_MATCH_1}" CACHE FILEPATH "${launcher_specs_doc}" FORCE)
    endif()
  endif()
endif()
if(NOT LAUNCHER_MUSL_SPECS)
  # No wrapper: the usual places of a distribution's or musl's own install.
  string(REGEX REPLACE "-gnu[a-z0-9]*$" "-musl" launcher_musl_arch "${CMAKE_LIBRARY_ARCHITECTURE}")
  find_file(LAUNCHER_MUSL_SPECS musl-gcc.specs
    PATHS /usr/lib/${launcher_musl_arch} /usr/local/musl/lib /usr/lib/musl/lib
    NO_DEFAULT_PATH DOC "${launcher_specs_doc}")
endif()

if(NOT LAUNCHER_MUSL_SPECS)
  set(launcher_musl_why_not "musl-gcc and its musl-gcc.specs were not found (Debian: musl-tools)")
  return()
elseif(NOT EXISTS "${LAUNCHER_MUSL_SPECS}")
  set(launcher_musl_why_not "LAUNCHER_MUSL_SPECS names no file: ${LAUNCHER_MUSL_SPECS}")
  return()
endif()

file(READ "${LAUNCHER_MUSL_SPECS}" launcher_specs)
# The headers are the -isystem that is not the compiler's own (include%s);
# the libraries are the -L that is not ".%s".
string(REGEX MATCHALL "-isystem [^ \n]+" launcher_isystems "${launcher_specs}")
foreach(dir IN LISTS launcher_isystems)
  string(REPLACE "-isystem " "" dir "${dir}")
  if(NOT dir MATCHES "%s$")
    set(launcher_musl_include_dir "${dir}")
    break()
  endif()
endforeach()
string(REGEX MATCHALL "-L[^ \n]+" launcher_lib_dirs "${launcher_specs}")
foreach(dir IN LISTS launcher_lib_dirs)
  string(REGEX REPLACE "^-L" "" dir "${dir}")
  if(NOT dir MATCHES "%s$")
    set(launcher_musl_lib_dir "${dir}")
    break()
  endif()
endforeach()

if(NOT EXISTS "${launcher_musl_include_dir}/signal.h" OR NOT EXISTS "${launcher_musl_lib_dir}/libc.a")
  set(launcher_musl_why_not
    "${LAUNCHER_MUSL_SPECS} names no usable musl (headers '${launcher_musl_include_dir}', static libc.a in '${launcher_musl_lib_dir}')")
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE launcher_compiler_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${launcher_compiler_include_dir}/stddef.h")
  set(launcher_musl_why_not "${CMAKE_CXX_COMPILER} does not report its own include directory")
  return()
endif()

set(launcher_musl_found TRUE)
