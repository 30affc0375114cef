# SPDX-License-Identifier: MIT
# cmake -DEXAMPLE=NAME -DDOCUMENTS=FILE;... -DLAUNCHER=... -DWORK_DIR=...
#       [-DBUILD_DIR=... -DSOURCE_DIR=... -DC_COMPILER=... -DPYTHON=...
#       -DSYSTEMD_ANALYZE=... -DMAKE=... -DBASH=...] -P check_example.cmake
# Runs the example NAME as it is written in the document that marks it, with
# `launcher` on PATH, and checks that it does what the document says it does.
# Each example has one branch below, `EXAMPLE STREQUAL "NAME"`; the configure
# (CMakeLists.txt here) matches those branches against the documents' markers.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
require_vars(EXAMPLE DOCUMENTS LAUNCHER WORK_DIR)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/bin")
file(CREATE_LINK "${LAUNCHER}" "${WORK_DIR}/bin/launcher" SYMBOLIC)
set(ENV{PATH} "${WORK_DIR}/bin:$ENV{PATH}")

# readme_example(NAME OUT): the text of the fenced block that follows the
# line "<!-- example: NAME -->" in the one document of DOCUMENTS that has
# it, with its last newline.
function(readme_example name out)
  set(found "")
  foreach(document IN LISTS DOCUMENTS)
    file(READ "${document}" text)
    string(FIND "${text}" "<!-- example: ${name} -->\n" at)
    if(NOT at EQUAL -1)
      set(found "${document}")
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "no document has the example '${name}' (a line <!-- example: ${name} -->): ${DOCUMENTS}")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(REGEX MATCH "^<!-- example: [^\n]* -->\n```[a-z]*\n" head "${text}")
  if(head STREQUAL "")
    message(FATAL_ERROR "${found}: no fenced block right after <!-- example: ${name} -->")
  endif()
  string(LENGTH "${head}" length)
  string(SUBSTRING "${text}" ${length} -1 text)
  string(FIND "${text}" "\n```\n" end)
  string(SUBSTRING "${text}" 0 ${end} block)
  set(${out} "${block}\n" PARENT_SCOPE)
endfunction()

# shell(DIR SCRIPT): runs SCRIPT with sh -c in DIR; exit status in `rc`,
# standard output and error together in `out`, in the order written.
function(shell dir script)
  execute_process(COMMAND sh -c "${script}" WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

# expect_status(WHAT EXPECTED)
macro(expect_status what expected)
  if(NOT "${rc}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: exit status ${rc}, expected ${expected}\n${out}")
  endif()
endmacro()

readme_example(${EXAMPLE} block)

if(EXAMPLE STREQUAL "quick-start")
  # The quick start, the install to a prefix of one's own and the uninstall
  # from it, one after the other, as a reader of a fresh clone runs them: in
  # a tree that mirrors the source (so that its build/ is this check's own),
  # with HOME in the work directory, every signal at its default, and
  # scripts/setup, which would install packages, standing in.
  require_vars(SOURCE_DIR)
  readme_example(quick-start-install install)
  readme_example(quick-start-uninstall uninstall)
  set(tree "${WORK_DIR}/tree")
  set(home "${WORK_DIR}/home")
  file(MAKE_DIRECTORY "${tree}/scripts" "${home}")
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(REMOVE_ITEM entries build scripts .git)
  foreach(entry IN LISTS entries)
    file(CREATE_LINK "${SOURCE_DIR}/${entry}" "${tree}/${entry}" SYMBOLIC)
  endforeach()
  file(GLOB scripts RELATIVE "${SOURCE_DIR}/scripts" "${SOURCE_DIR}/scripts/*")
  list(REMOVE_ITEM scripts setup)
  foreach(script IN LISTS scripts)
    file(CREATE_LINK "${SOURCE_DIR}/scripts/${script}" "${tree}/scripts/${script}" SYMBOLIC)
  endforeach()
  file(WRITE "${tree}/scripts/setup" "#!/bin/sh\necho \"$*\" >>\"${WORK_DIR}/setup-modes\"\n")
  file(CHMOD "${tree}/scripts/setup" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{HOME} "${home}")

  # What the command sees with every signal at its default but those the
  # test itself cannot reset: the launcher must pass on exactly that.
  execute_process(COMMAND env --default-signal sh -c "grep ^SigIgn /proc/self/status"
    RESULT_VARIABLE rc OUTPUT_VARIABLE baseline ERROR_VARIABLE out)
  expect_status("env --default-signal, for the SigIgn every command here starts with" 0)
  if(NOT block MATCHES "build/launcher '([^']+)'")
    message(FATAL_ERROR "the quick start does not run build/launcher with a command line:\n${block}")
  endif()
  set(command_line "${CMAKE_MATCH_1}")
  expect_contains("${command_line}" "seq 999999 | head -n1" "the quick start's command line")
  execute_process(COMMAND env --default-signal sh -ec "${block}" WORKING_DIRECTORY "${tree}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_status("the quick start\n${err}" 0)
  string(LENGTH "${command_line}\n1\n${baseline}" length)
  string(LENGTH "${out}" all)
  if(all LESS length)
    set(length ${all})
  endif()
  math(EXPR from "${all} - ${length}")
  string(SUBSTRING "${out}" ${from} -1 tail)
  expect_output("${tail}" "${command_line}\n1\n${baseline}" "the end of the quick start's output")
  if(err MATCHES "Broken pipe|seq:")
    message(FATAL_ERROR "the quick start's command wrote to standard error:\n${err}")
  endif()
  # scripts/setup was asked for a mode the real one has.
  set(modes "")
  if(EXISTS "${WORK_DIR}/setup-modes")
    file(STRINGS "${WORK_DIR}/setup-modes" modes)
  endif()
  file(READ "${SOURCE_DIR}/scripts/setup" setup)
  foreach(mode IN LISTS modes)
    if(NOT setup MATCHES "\n *${mode}\\)")
      message(FATAL_ERROR "the quick start runs `scripts/setup ${mode}`, which scripts/setup does not know")
    endif()
  endforeach()

  # The install: the program runs from the prefix, and the library is there.
  shell("${tree}" "${install}")
  expect_status("${install}" 0)
  execute_process(COMMAND "${home}/.local/bin/launcher" "echo installed"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect_status("the installed launcher" 0)
  expect_output("${out}" "echo installed\ninstalled\n" "the installed launcher")
  file(GLOB_RECURSE library "${home}/.local/lib*/liblauncher*")
  if(NOT EXISTS "${home}/.local/include/launcher/run_shell_command.h" OR library STREQUAL "")
    message(FATAL_ERROR "the install put no header or no library in ${home}/.local")
  endif()

  # The uninstall leaves HOME as it was: empty.
  shell("${tree}" "${uninstall}")
  expect_status("${uninstall}" 0)
  expect_tree("${home}" "after the uninstall")

elseif(EXAMPLE STREQUAL "exit-status")
  # The command of the example, then commands that end the shell with exit.
  string(FIND "${block}" "make test" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the exit-status example no longer runs `make test`:\n${block}")
  endif()
  foreach(case "exit 4=4" "exit 0=0" "true=0" "false=1" "test -e /nonexistent=1")
    string(REGEX REPLACE "=([0-9]+)$" "" command "${case}")
    string(REGEX REPLACE "^.*=" "" status "${case}")
    string(REPLACE "make test" "${command}" line "${block}")
    file(REMOVE "${WORK_DIR}/status")
    shell("${WORK_DIR}" "${line}")
    expect_status("${line}" ${status})
    file(READ "${WORK_DIR}/status" kept)
    expect_output("${kept}" "${status}\n" "${line}: the status file")
  endforeach()
  # A command that kills its shell reports nothing: a status file left from
  # an earlier run must not stand in for it.
  file(WRITE "${WORK_DIR}/status" "0\n")
  string(REPLACE "make test" "kill -TERM $$" line "${block}")
  execute_process(COMMAND "${ORPHAN_REAPER}" sh -c "${line}" WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect_status("${line}, over a stale status file" 255)
  if(EXISTS "${WORK_DIR}/status")
    message(FATAL_ERROR "${line}: the stale status file is still there")
  endif()
  if(MAKE)
    file(WRITE "${WORK_DIR}/Makefile" "test:\n\t@exit 3\n")
    shell("${WORK_DIR}" "${block}")
    expect_status("${block} (make failing)" 2)
  endif()

elseif(EXAMPLE STREQUAL "makefile")
  if(NOT MAKE)
    message(STATUS "SKIPPED: make not found, the Makefile recipe was not run")
    return()
  endif()
  if(NOT block MATCHES "\n\t")
    message(FATAL_ERROR "the Makefile recipe's lines must start with a tab:\n${block}")
  endif()
  file(WRITE "${WORK_DIR}/Makefile" "${block}")
  foreach(status 0 3)
    file(WRITE "${WORK_DIR}/run-tests" "#!/bin/sh\necho tests ran\nexit ${status}\n")
    file(CHMOD "${WORK_DIR}/run-tests" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${MAKE} -s test WORKING_DIRECTORY "${WORK_DIR}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(status EQUAL 0)
      expect_status("make test, tests passing" 0)
    elseif(rc EQUAL 0)
      message(FATAL_ERROR "make test succeeded with failing tests:\n${out}")
    endif()
    expect_contains("${out}" "(./run-tests); echo $? >test.status\ntests ran\n" "make test")
    file(READ "${WORK_DIR}/test.status" kept)
    expect_output("${kept}" "${status}\n" "make test: test.status")
  endforeach()
  # Tests that kill the shell that runs them, over a stale passing status.
  file(WRITE "${WORK_DIR}/test.status" "0\n")
  file(WRITE "${WORK_DIR}/run-tests" "#!/bin/sh\necho tests ran\nkill -TERM $PPID\n")
  execute_process(COMMAND "${ORPHAN_REAPER}" ${MAKE} -s test WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "make test succeeded when the tests killed their shell:\n${out}")
  endif()
  expect_contains("${out}" "tests ran\n" "make test, the shell killed")

elseif(EXAMPLE STREQUAL "ci-step")
  # The step's `run: |` lines, run as the CI runs them (bash -e), with a
  # ctest that ends as it is told.
  if(NOT BASH)
    message(STATUS "SKIPPED: bash not found, the CI step was not run")
    return()
  endif()
  string(REGEX MATCH "\n( *)run: \\|\n(( +[^\n]*\n)+)" found "\n${block}")
  if(found STREQUAL "")
    message(FATAL_ERROR "the CI step has no `run: |` lines:\n${block}")
  endif()
  set(lines "${CMAKE_MATCH_2}")
  string(REGEX MATCH "^ +" indent "${lines}")
  string(REGEX REPLACE "(^|\n)${indent}" "\\1" script "${lines}")
  file(WRITE "${WORK_DIR}/step.sh" "${script}")
  file(WRITE "${WORK_DIR}/bin/ctest"
    "#!/bin/sh\necho \"ctest $*\"\n[ \"$CTEST_STATUS\" != kill ] || kill -TERM $PPID\nexit \"$CTEST_STATUS\"\n")
  file(CHMOD "${WORK_DIR}/bin/ctest" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  foreach(status 0 8)
    set(ENV{CTEST_STATUS} ${status})
    execute_process(COMMAND ${BASH} --noprofile --norc -eo pipefail step.sh
      WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    expect_status("the CI step, ctest ending with ${status}" ${status})
    expect_contains("${out}" "\nctest --test-dir build --output-on-failure\n" "the CI step")
  endforeach()
  # A ctest that kills the shell that runs it, over a stale passing status.
  file(WRITE "${WORK_DIR}/ctest.status" "0\n")
  set(ENV{CTEST_STATUS} kill)
  execute_process(COMMAND "${ORPHAN_REAPER}" ${BASH} --noprofile --norc -eo pipefail step.sh
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the CI step succeeded when ctest killed its shell:\n${out}")
  endif()

elseif(EXAMPLE STREQUAL "systemd-unit")
  if(NOT SYSTEMD_ANALYZE)
    message(STATUS "SKIPPED: systemd-analyze not found (Debian: systemd), the unit was not verified")
    return()
  endif()
  # verify wants the program where ExecStart names it: this build's.
  string(REGEX MATCH "\nExecStart=([^ \n]+)" found "${block}")
  set(program "${CMAKE_MATCH_1}")
  if(NOT program MATCHES "/launcher$")
    message(FATAL_ERROR "the unit does not start launcher:\n${block}")
  endif()
  string(REPLACE "ExecStart=${program} " "ExecStart=${LAUNCHER} " unit "${block}")
  file(WRITE "${WORK_DIR}/report.service" "${unit}")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify "${WORK_DIR}/report.service"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (exit ${rc}):\n${out}\n${unit}")
  endif()

  # The unit that fails with the command: verified the same way, and its
  # Exec lines run in turn as systemd runs them ($$ for $; their quoting is
  # single quotes, which sh reads as systemd does), with the command line
  # and the files in this work directory.
  readme_example(systemd-unit-status status_unit)
  string(REGEX MATCH "^\\[Unit\\]\n[^[]*" unit_section "${block}")
  string(REPLACE "${program}" "${LAUNCHER}" unit "${unit_section}${status_unit}")
  file(WRITE "${WORK_DIR}/report-status.service" "${unit}")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify "${WORK_DIR}/report-status.service"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (exit ${rc}):\n${out}\n${unit}")
  endif()
  set(command_line "/usr/local/bin/report | head -n 50 >/var/lib/report/top.txt")
  string(FIND "${status_unit}" "${command_line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the failing unit does not run the report:\n${status_unit}")
  endif()
  # One list item a line: the lines' own semicolons stand aside meanwhile.
  string(REPLACE ";" "<semicolon>" exec_text "\n${status_unit}")
  string(REGEX MATCHALL "\nExecStart(Pre)?=[^\n]+" exec_lines "${exec_text}")
  foreach(case "exit 3=3" "true=0")
    string(REGEX REPLACE "=([0-9]+)$" "" command "${case}")
    string(REGEX REPLACE "^.*=" "" expected "${case}")
    set(rc 0)
    foreach(exec IN LISTS exec_lines)
      string(REGEX REPLACE "^\nExecStart(Pre)?=" "" exec "${exec}")
      string(REPLACE "<semicolon>" ";" exec "${exec}")
      string(REPLACE "$$" "$" exec "${exec}")
      string(REPLACE "${command_line}" "${command}" exec "${exec}")
      string(REPLACE "/run/report.status" "${WORK_DIR}/report.status" exec "${exec}")
      string(REPLACE "${program}" "${LAUNCHER}" exec "${exec}")
      shell("${WORK_DIR}" "${exec}")
      if(NOT rc EQUAL 0)
        break()
      endif()
    endforeach()
    expect_status("the failing unit's Exec lines with the command '${command}'" ${expected})
  endforeach()

elseif(EXAMPLE STREQUAL "python-subprocess")
  if(NOT PYTHON)
    message(STATUS "SKIPPED: python3 not found, the Python example was not run")
    return()
  endif()
  file(WRITE "${WORK_DIR}/example.py" "${block}")
  file(WRITE "${WORK_DIR}/check.py" [=[
import sys
sys.path.insert(0, ".")
from example import run

for command_line, status in [("test -e /nonexistent", 1), ("exit 5", 5), ("true", 0), ("exit 0", 0)]:
    got = run(command_line)
    print(f"{command_line} -> {got}", flush=True)
    if got != status:
        sys.exit(f"run({command_line!r}) returned {got}, expected {status}")
]=])
  execute_process(COMMAND ${PYTHON} check.py WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect_status("the subprocess example" 0)
  expect_contains("${out}" "(test -e /nonexistent); echo $? >" "the echo of the line it runs")

elseif(EXAMPLE STREQUAL "python-ctypes")
  if(NOT PYTHON)
    message(STATUS "SKIPPED: python3 not found, the ctypes example was not run")
    return()
  endif()
  require_vars(SOURCE_DIR)
  # The shared runner, installed to a prefix of its own, found as the
  # README says: through LD_LIBRARY_PATH.
  set(prefix "${WORK_DIR}/prefix")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -DBUILD_SHARED_LIBS=ON
      -DBUILD_TESTING=OFF -DLAUNCHER_LIBC=glibc -DLAUNCHER_STATIC=OFF -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_C_COMPILER=${C_COMPILER}")
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/build" --parallel 2)
  foreach(component library runtime)
    run(${CMAKE_COMMAND} --install "${WORK_DIR}/build" --component ${component} --prefix "${prefix}")
  endforeach()
  file(GLOB_RECURSE library "${prefix}/liblauncher-runner.so.0")
  get_filename_component(libdir "${library}" DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} "${libdir}")
  file(WRITE "${WORK_DIR}/example.py" "${block}")
  execute_process(COMMAND ${PYTHON} example.py WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_status("the ctypes example" 0)
  expect_output("${out}${err}" "before\nyes | head -n1\ny\n" "the ctypes example")
  # With run_shell_command, yes inherits CPython's SIGPIPE ignore.
  string(REPLACE "runner.run_shell_command_with_default_signals" "runner.run_shell_command"
    plain "${block}")
  file(WRITE "${WORK_DIR}/plain.py" "${plain}")
  execute_process(COMMAND ${PYTHON} plain.py WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_status("the ctypes example with run_shell_command" 0)
  expect_contains("${err}" "Broken pipe" "the ctypes example with run_shell_command")

elseif(EXAMPLE STREQUAL "c-program")
  require_vars(BUILD_DIR SOURCE_DIR)
  # A reader who followed the quick start has what its scripts/setup build
  # installed: that must include the pkg-config the session runs.
  file(STRINGS "${SOURCE_DIR}/scripts/setup" build_packages REGEX "^build_packages=")
  if(NOT build_packages MATCHES "[( ]pkg-?conf(ig)?[ )]")
    message(FATAL_ERROR "the C program is built with pkg-config, which `scripts/setup build` "
                        "does not install: ${build_packages}")
  endif()
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message(STATUS "SKIPPED: pkg-config not found, the C program was not built as the README builds it")
    return()
  endif()
  # Installed to a prefix of its own, found as the README says: through
  # PKG_CONFIG_PATH.
  set(prefix "${WORK_DIR}/prefix")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  file(GLOB_RECURSE pc_file "${prefix}/launcher-runner.pc")
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  file(GLOB_RECURSE shared "${prefix}/liblauncher-runner.so.0")
  if(shared)
    get_filename_component(libdir "${shared}" DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} "${libdir}")
  endif()
  file(WRITE "${WORK_DIR}/run.c" "${block}")
  # The session: each "$ " line is run, the lines up to the next are what it
  # prints (its exit status is not shown, so not checked).
  readme_example(c-program-session session)
  string(REGEX REPLACE "\n$" "" session "${session}")
  string(REPLACE ";" "\\;" session "${session}")
  string(REPLACE "\n" ";" session_lines "${session}")
  set(command "")
  set(commands 0)
  foreach(line IN LISTS session_lines ITEMS "$ ")
    if(line MATCHES "^\\$ ?(.*)$")
      set(next "${CMAKE_MATCH_1}")
      if(NOT command STREQUAL "")
        shell("${WORK_DIR}" "${command}")
        expect_output("${out}" "${expected}" "${command}")
        math(EXPR commands "${commands} + 1")
      endif()
      set(command "${next}")
      set(expected "")
    else()
      string(APPEND expected "${line}\n")
    endif()
  endforeach()
  if(commands LESS 2)
    message(FATAL_ERROR "the C program's session has no commands to run:\n${session}")
  endif()

else()
  message(FATAL_ERROR "no check for the README example '${EXAMPLE}'")
endif()
message(STATUS "README example ${EXAMPLE}: ok")
