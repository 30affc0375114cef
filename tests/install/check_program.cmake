# SPDX-License-Identifier: MIT
# cmake -DPROGRAM=... -DLIBC=musl|glibc -DSTATIC=ON|OFF -DPIE=ON|OFF -DREADELF=...
#       -DNM=... -P check_program.cmake
# The built program is linked the way LAUNCHER_LIBC and LAUNCHER_STATIC ask:
# a musl program is one static file with musl's start-up and nothing of glibc
# or of the C++ runtime in it; a dynamic glibc program needs the C library
# (and the runner, when that is shared) and nothing else. Every program is
# position-independent (a static one as a static PIE unless PIE is off), is
# bound at load time, has read-only relocations and a build-id, and its
# relocated data is read-only while it runs a command.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

# relro_range(HEADERS): from readelf's program headers, the virtual address
# of the first LOAD segment (relro_load) and the GNU_RELRO range
# (relro_start, relro_end), in decimal.
function(relro_range headers)
  set(hex "0x[0-9a-f]+")
  if(NOT headers MATCHES "\n +LOAD +${hex} +(${hex})")
    message(FATAL_ERROR "no LOAD segment:\n${headers}")
  endif()
  math(EXPR load "${CMAKE_MATCH_1}")
  if(NOT headers MATCHES "\n +GNU_RELRO +${hex} +(${hex}) +${hex} +${hex} +(${hex})")
    message(FATAL_ERROR "no GNU_RELRO segment:\n${headers}")
  endif()
  math(EXPR start "${CMAKE_MATCH_1}")
  math(EXPR end "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
  set(relro_load ${load} PARENT_SCOPE)
  set(relro_start ${start} PARENT_SCOPE)
  set(relro_end ${end} PARENT_SCOPE)
endfunction()

# expect_read_only(MAPS INODE PAGE LOAD START END WHAT): in MAPS (a
# /proc/PID/maps), the program whose file has INODE was loaded where its
# mapping at offset 0 starts; the whole pages of START..END (virtual
# addresses, the first LOAD at LOAD), placed there, are mapped without
# write permission.
function(expect_read_only maps inode page load start end what)
  string(REPLACE "\n" ";" lines "${maps}")
  set(base "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+)-[0-9a-f]+ [-rwxps]+ 0+ [0-9a-f]+:[0-9a-f]+ ${inode} ")
      math(EXPR base "0x${CMAKE_MATCH_1} - (${load} - ${load} % ${page})")
      break()
    endif()
  endforeach()
  if(base STREQUAL "")
    message(FATAL_ERROR "${what}: no mapping of its file (inode ${inode}) at offset 0:\n${maps}")
  endif()
  math(EXPR first "${base} + ${start} - (${base} + ${start}) % ${page}")
  math(EXPR last "${base} + ${end} - (${base} + ${end}) % ${page}")
  if(NOT first LESS last)
    message(STATUS "the read-only range has no whole page")
    return()
  endif()
  set(covered ${first})
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9a-f]+)-([0-9a-f]+) ([-rwxps]+) ")
      continue()
    endif()
    set(from_text "${CMAKE_MATCH_1}")
    set(to_text "${CMAKE_MATCH_2}")
    set(perms "${CMAKE_MATCH_3}")
    # Kernel addresses ([vsyscall]) are past what math() takes, and past
    # any program.
    if(from_text MATCHES "^[89a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
      continue()
    endif()
    math(EXPR from "0x${from_text}")
    math(EXPR to "0x${to_text}")
    if(from LESS last AND to GREATER first)
      if(perms MATCHES "w")
        message(FATAL_ERROR "${what}: its relocated data is writable while it runs a command "
                            "(${line}):\n${maps}")
      endif()
      if(to GREATER covered)
        set(covered ${to})
      endif()
    endif()
  endforeach()
  if(covered LESS last)
    message(FATAL_ERROR "${what}: part of its read-only range is not mapped:\n${maps}")
  endif()
endfunction()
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
# What the GNU_RELRO header promises, seen as a user would: while the
# program waits for its command, the command finds the pages of that range
# read-only in /proc/$PPID/maps (the shell's parent is the program).
relro_range("${headers}")
run(getconf PAGESIZE)
string(STRIP "${out}" page)
# The program's file as maps names it, by its inode: maps gives the device
# of the file under an overlay (a chroot builder's root), where stat gives
# the overlay's, and no other file is mapped at offset 0 with that inode.
run(stat -L -c "%i" "${PROGRAM}")
string(STRIP "${out}" inode)
run("${PROGRAM}" "cat /proc/$PPID/maps")
# The echo of the command line first, then the maps.
string(FIND "${out}" "\n" echo_end)
math(EXPR echo_end "${echo_end} + 1")
string(SUBSTRING "${out}" ${echo_end} -1 maps)
expect_read_only("${maps}" "${inode}" ${page} ${relro_load} ${relro_start} ${relro_end} "${PROGRAM}")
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
