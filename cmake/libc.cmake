# SPDX-License-Identifier: MIT
# LAUNCHER_LIBC: the C library the program is linked against.
#   musl   static, the default where musl is installed: the smallest start-up
#          (no tunables scan of the environment, a few thousand instructions)
#   glibc  the system's C library, static or dynamic after LAUNCHER_STATIC;
#          what sanitizers, valgrind and distributions that forbid static
#          programs need
# The runner library that other code links always uses the system's C library.
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)

if(NOT DEFINED CACHE{LAUNCHER_LIBC})
  if(LAUNCHER_SANITIZERS OR NOT LAUNCHER_STATIC)
    set(launcher_libc_default glibc)
  elseif(launcher_musl_found)
    set(launcher_libc_default musl)
  else()
    message(NOTICE "launcher: linking the program against glibc: ${launcher_musl_why_not}")
    set(launcher_libc_default glibc)
  endif()
  set(LAUNCHER_LIBC ${launcher_libc_default} CACHE STRING
    "C library of the launcher program: musl (static) or glibc")
endif()
set_property(CACHE LAUNCHER_LIBC PROPERTY STRINGS musl glibc)

if(LAUNCHER_LIBC STREQUAL "musl")
  if(NOT LAUNCHER_STATIC)
    message(FATAL_ERROR
      "LAUNCHER_LIBC=musl links the program statically only; "
      "for a dynamic program configure with -DLAUNCHER_LIBC=glibc")
  endif()
  if(NOT launcher_musl_found)
    message(FATAL_ERROR
      "LAUNCHER_LIBC=musl, but ${launcher_musl_why_not}. "
      "${launcher_musl_hint}, or configure with -DLAUNCHER_LIBC=glibc.")
  endif()
  if(LAUNCHER_SANITIZERS)
    message(FATAL_ERROR "Sanitizers need the glibc program: configure with -DLAUNCHER_LIBC=glibc")
  endif()
elseif(NOT LAUNCHER_LIBC STREQUAL "glibc")
  message(FATAL_ERROR "LAUNCHER_LIBC must be musl or glibc, not '${LAUNCHER_LIBC}'")
endif()
