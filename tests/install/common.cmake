# SPDX-License-Identifier: MIT
# Helpers for the install and package checks, which run as cmake -P scripts.

# The checks read what other programs print (readelf, nm, the compilers,
# Python's and the shell's errors) and compare it with English: every
# program they start speaks the C locale's, whatever the caller's locale
# and LANGUAGE, which gettext reads before the locale.
set(ENV{LC_ALL} C.UTF-8)
unset(ENV{LANGUAGE})

# require_vars(NAME...): each must be given with -DNAME=...
function(require_vars)
  foreach(var ${ARGN})
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} not set")
    endif()
  endforeach()
endfunction()

# run(COMMAND...): runs it, fails the check unless it exits 0, and leaves
# its standard output in `out`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_output actual expected what)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: expected\n[${expected}]\ngot\n[${actual}]")
  endif()
endfunction()

# expect_contains(TEXT PIECE WHAT): TEXT must contain PIECE.
function(expect_contains text piece what)
  string(FIND "${text}" "${piece}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: expected to find\n[${piece}]\nin\n[${text}]")
  endif()
endfunction()

# What the consumer programs (consumer/app.c, app.cpp) print when they work.
set(consumer_c_output "echo from C\nfrom C\necho with default signals\nwith default signals\nabsent=-1 ran=0 reset=0\n")

# expect_tree(DIR WHAT ENTRY...): DIR holds exactly these entries (relative
# paths, files and directories), none when no ENTRY is given.
function(expect_tree dir what)
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT found)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT "${found}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: ${dir} holds\n[${found}]\nexpected\n[${expected}]")
  endif()
endfunction()

# elf_dynamic(FILE): the file's dynamic section as readelf shows it, in
# `dynamic`; empty for a static program. Needs -DREADELF=...
function(elf_dynamic file)
  run(${READELF} --dynamic --wide "${file}")
  if(out MATCHES "There is no dynamic section")
    set(out "")
  endif()
  set(dynamic "${out}" PARENT_SCOPE)
endfunction()

# needed_libraries(FILE): the NEEDED entries of FILE, as a list in `needed`.
function(needed_libraries file)
  elf_dynamic("${file}")
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${dynamic}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(needed "${names}" PARENT_SCOPE)
endfunction()

# nested_compilers(): the compilers of the build under test, given as
# -DC_COMPILER and -DCXX_COMPILER, as arguments for a nested configure, in
# `compilers` (empty when not given).
macro(nested_compilers)
  set(compilers "")
  if(C_COMPILER AND CXX_COMPILER)
    set(compilers "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
  endif()
endmacro()
