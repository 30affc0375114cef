# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DC_COMPILER=...
#       -P check_archive_in_shared_object.cmake
# Links the installed runner archive into a shared object, loads that with
# dlopen as an interpreter loads an extension, and runs a command through it.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
require_vars(BUILD_DIR WORK_DIR SOURCE_DIR C_COMPILER)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
file(GLOB_RECURSE archive "${prefix}/liblauncher-runner.a")
if(NOT archive)
  message(STATUS "SKIPPED: this build installs no runner archive (BUILD_SHARED_LIBS=ON)")
  return()
endif()

set(plugin_dir "${SOURCE_DIR}/tests/programs/plugin")
run(${C_COMPILER} -shared -fPIC -Wl,--no-undefined -o "${WORK_DIR}/libplugin.so"
    "${plugin_dir}/plugin.c" "-I${prefix}/include" ${archive})
run(${C_COMPILER} -o "${WORK_DIR}/host" "${plugin_dir}/host.c" -ldl)
run("${WORK_DIR}/host" "${WORK_DIR}/libplugin.so" "echo from a plugin")
expect_output("${out}" "echo from a plugin\nfrom a plugin\nplugin_run=0\n" "shared object with the archive")
message(STATUS "archive in a shared object: ok")
