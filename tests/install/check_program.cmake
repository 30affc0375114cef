# SPDX-License-Identifier: MIT
# cmake -DPROGRAM=... -DLIBC=musl|glibc -DSTATIC=ON|OFF -DPIE=ON|OFF -DREADELF=...
#       -DNM=... -P check_program.cmake
# The built program is linked the way LAUNCHER_LIBC and LAUNCHER_STATIC ask:
# a musl program is one static file with musl's start-up and nothing of glibc
# or of the C++ runtime in it; a dynamic glibc program needs the C library
# (and the runner, when that is shared) and nothing else. Every program is
# position-independent (a static one as a static PIE unless PIE is off), is
# bound at load time, has read-only relocations and a build-id.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(PROGRAM LIBC STATIC PIE READELF NM)

run(${READELF} --program-headers --wide "${PROGRAM}")
set(headers "${out}")
elf_dynamic("${PROGRAM}")
needed_libraries("${PROGRAM}")

if(LIBC STREQUAL "musl" OR STATIC)
  if(headers MATCHES "INTERP" OR needed)
    message(FATAL_ERROR "${PROGRAM} should be static: interpreter or libraries [${needed}]\n${headers}")
  endif()
else()
  foreach(name IN LISTS needed)
    if(NOT name MATCHES "^(libc\\.so|liblauncher-runner\\.so)")
      message(FATAL_ERROR "the dynamic program needs ${name}; only the C library and the runner are used")
    endif()
  endforeach()
endif()

run(${READELF} --file-header --notes --wide "${PROGRAM}")
set(header_and_notes "${out}")
if(NOT header_and_notes MATCHES "Build ID: [0-9a-f]+")
  message(FATAL_ERROR "${PROGRAM} has no build-id note:\n${header_and_notes}")
endif()
if(NOT headers MATCHES "GNU_RELRO")
  message(FATAL_ERROR "${PROGRAM} has no read-only relocations (GNU_RELRO):\n${headers}")
endif()
if(PIE OR NOT (LIBC STREQUAL "musl" OR STATIC))
  if(NOT header_and_notes MATCHES "Type: +DYN" OR NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*PIE")
    message(FATAL_ERROR "${PROGRAM} is not position-independent:\n${header_and_notes}\n${dynamic}")
  endif()
  if(NOT dynamic MATCHES "\\(FLAGS(_1)?\\)[^\n]*(BIND_)?NOW")
    message(FATAL_ERROR "${PROGRAM} is not bound at load time (-z now):\n${dynamic}")
  endif()
elseif(NOT header_and_notes MATCHES "Type: +EXEC")
  message(FATAL_ERROR "${PROGRAM} was asked for without PIE:\n${header_and_notes}")
endif()

if(LIBC STREQUAL "musl")
  run(${NM} --format=posix "${PROGRAM}")
  set(symbols "${out}")
  # musl's start-up, and none of glibc's (its tunables scan of the
  # environment is the cost this build exists to avoid).
  if(NOT symbols MATCHES "(^|\n)__init_libc ")
    message(FATAL_ERROR "${PROGRAM} has no musl start-up (__init_libc)")
  endif()
  foreach(foreign "__tunables_init" "__libc_setup_tls" "__gxx_personality_v0" "__cxa_[a-z_]+" "_ZSt[A-Za-z0-9_]+" "_Unwind_[A-Za-z]+")
    if(symbols MATCHES "(^|\n)(${foreign}) ")
      message(FATAL_ERROR "the musl program holds ${CMAKE_MATCH_2}: glibc or the C++ runtime was linked in")
    endif()
  endforeach()
endif()
message(STATUS "program linkage (${LIBC}): ok")
