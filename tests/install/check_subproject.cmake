# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DC_COMPILER=... -DCXX_COMPILER=...]
#       -P check_subproject.cmake
# Builds a parent project (subproject/) that takes launcher from source
# through add_subdirectory and through FetchContent, with GoogleTest out of
# reach, builds the parent's default target, which must not build the
# launcher program it does not use, runs the parent's program that links
# launcher-runner::launcher-runner, and installs the parent, which must get
# none of launcher's files.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(SOURCE_DIR WORK_DIR)

file(REMOVE_RECURSE "${WORK_DIR}")
nested_compilers()

foreach(via add_subdirectory fetchcontent)
  set(build "${WORK_DIR}/${via}")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/subproject" -B "${build}" ${compilers}
      -DVIA=${via} "-DLAUNCHER_SOURCE_DIR=${SOURCE_DIR}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
  foreach(file CPackConfig.cmake CPackSourceConfig.cmake DartConfiguration.tcl)
    if(EXISTS "${build}/${file}")
      message(FATAL_ERROR "${via}: launcher wrote the parent's ${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE test_files "${build}/CTestTestfile.cmake")
  if(test_files)
    message(FATAL_ERROR "${via}: launcher added tests to the parent: ${test_files}")
  endif()
  run(${CMAKE_COMMAND} --build "${build}" --parallel 2)
  # src/main.cpp is the program's alone.
  file(GLOB_RECURSE program_objects "${build}/*/main.cpp.o")
  foreach(program "${build}/launcher/launcher" "${build}/_deps/launcher-build/launcher")
    if(EXISTS "${program}" AND NOT IS_DIRECTORY "${program}")
      list(APPEND program_objects "${program}")
    endif()
  endforeach()
  if(program_objects)
    message(FATAL_ERROR "${via}: the parent's build built the launcher program: ${program_objects}")
  endif()
  run("${build}/app")
  expect_output("${out}" "${consumer_c_output}" "${via}: parent's program")
  # The parent installs what it chooses to; launcher's rules stay off
  # (LAUNCHER_INSTALL defaults to PROJECT_IS_TOP_LEVEL).
  run(${CMAKE_COMMAND} --install "${build}" --prefix "${build}/prefix")
  file(GLOB_RECURSE installed "${build}/prefix/*")
  if(installed)
    message(FATAL_ERROR "${via}: installing the parent installed launcher's files: ${installed}")
  endif()
endforeach()
message(STATUS "use as a subproject: ok")
