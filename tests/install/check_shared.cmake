# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DLIBC=... -DREADELF=... -DNM=...
#       [-DC_COMPILER=... -DCXX_COMPILER=...] -P check_shared.cmake
# Builds the source tree with BUILD_SHARED_LIBS=ON twice and installs each:
#   - a dynamic glibc program, which must use the shared runner and find it
#     once installed, with no help from the environment;
#   - static programs (glibc, and LIBC), which must stay one file that needs
#     nothing.
# The shared runner must carry its SONAME and export the public functions only.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR LIBC READELF NM)

file(REMOVE_RECURSE "${WORK_DIR}")
nested_compilers()

# build_and_install(NAME CACHE-ARGS...): the prefix is left in `prefix`.
function(build_and_install name)
  set(build "${WORK_DIR}/${name}/build")
  set(prefix "${WORK_DIR}/${name}/prefix")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" ${compilers}
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON ${ARGN})
  run(${CMAKE_COMMAND} --build "${build}" --parallel 2)
  run(${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}")
  set(prefix "${prefix}" PARENT_SCOPE)
endfunction()

build_and_install(dynamic -DLAUNCHER_LIBC=glibc -DLAUNCHER_STATIC=OFF)
file(GLOB_RECURSE library "${prefix}/liblauncher-runner.so.*.*")
if(NOT library)
  message(FATAL_ERROR "no versioned liblauncher-runner.so installed under ${prefix}")
endif()

elf_dynamic("${library}")
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[liblauncher-runner\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "the shared runner has no SONAME liblauncher-runner.so.N:\n${dynamic}")
endif()
needed_libraries("${library}")
foreach(name IN LISTS needed)
  if(NOT name MATCHES "^libc\\.so")
    message(FATAL_ERROR "the shared runner needs ${name}; it should need the C library only")
  endif()
endforeach()

# Defined dynamic symbols, less the version node itself (an absolute symbol).
run(${NM} --dynamic --defined-only --format=posix "${library}")
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[^ ]+ A ")
    string(REGEX REPLACE "[@ ].*" "" symbol "${line}")
    list(APPEND exported "${symbol}")
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL
   "run_shell_command;run_shell_command_with_default_signals;run_shell_command_with_status")
  message(FATAL_ERROR "the shared runner exports [${exported}]; only the public functions may be")
endif()

# The installed program runs from its prefix alone.
unset(ENV{LD_LIBRARY_PATH})
needed_libraries("${prefix}/bin/launcher")
list(FILTER needed INCLUDE REGEX "^liblauncher-runner\\.so")
if(NOT needed)
  message(FATAL_ERROR "the dynamic program does not use the shared runner")
endif()
run("${prefix}/bin/launcher" "echo shared")
expect_output("${out}" "echo shared\nshared\n" "installed program with the shared runner")

# A static program beside a shared runner (glibc, and LIBC when that is
# musl): one file, nothing needed.
set(libcs glibc ${LIBC})
list(REMOVE_DUPLICATES libcs)
foreach(libc IN LISTS libcs)
  build_and_install(static-${libc} -DLAUNCHER_LIBC=${libc} -DLAUNCHER_STATIC=ON)
  elf_dynamic("${prefix}/bin/launcher")
  if(dynamic MATCHES "NEEDED")
    message(FATAL_ERROR "the ${libc} program should be static beside a shared runner:\n${dynamic}")
  endif()
  run("${prefix}/bin/launcher" "echo static")
  expect_output("${out}" "echo static\nstatic\n" "static ${libc} program beside the shared runner")
endforeach()
message(STATUS "shared runner library: ok")
