# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place, by component:
#   program   bin/launcher and launcher(1)
#   library   the header, the runner library, its CMake package,
#             launcher-runner.pc and run_shell_command(3)
#   runtime   a shared runner's liblauncher-runner.so.N (BUILD_SHARED_LIBS)
#   musl-library  the runner archive built against musl (release tarball only)
# Included when LAUNCHER_INSTALL is on. Each install records what it put where
# (cmake/install_manifest.cmake), for build/uninstall.cmake; those two rules
# come first and last.

set(launcher_manifest_dir ${PROJECT_BINARY_DIR}/install-manifests)
set(launcher_manifest_code
  "set(launcher_manifest_dir [==[${launcher_manifest_dir}]==])
set(launcher_manifest_script [==[${PROJECT_BINARY_DIR}/cmake_install.cmake]==])
include([==[${CMAKE_CURRENT_LIST_DIR}/install_manifest.cmake]==])")
install(CODE "set(launcher_manifest_step begin)\n${launcher_manifest_code}" ALL_COMPONENTS)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/uninstall.cmake CONTENT
"# cmake -P uninstall.cmake [PREFIX]: removes what the installs from this
# build tree put under PREFIX (default @CMAKE_INSTALL_PREFIX@), with DESTDIR
# from the environment as cmake --install takes it.
set(launcher_default_prefix [==[@CMAKE_INSTALL_PREFIX@]==])
set(launcher_manifest_step uninstall)
@launcher_manifest_code@
" @ONLY)

install(TARGETS launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# A shared runner's object and SONAME link are what programs load at run
# time (component runtime); the link without a version is for linking.
install(TARGETS launcher_runner EXPORT launcher-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT library
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/launcher/run_shell_command.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/launcher COMPONENT library)
include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)

set(launcher_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/launcher-runner)
install(EXPORT launcher-targets NAMESPACE launcher-runner:: FILE launcher-runner-targets.cmake
  DESTINATION ${launcher_cmake_dir} COMPONENT library)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/launcher-runner-config.cmake.in
  ${PROJECT_BINARY_DIR}/launcher-runner-config.cmake
  INSTALL_DESTINATION ${launcher_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/launcher-runner-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/launcher-runner-config.cmake
              ${PROJECT_BINARY_DIR}/launcher-runner-config-version.cmake
  DESTINATION ${launcher_cmake_dir} COMPONENT library)

# find_package(launcher-runner) also works against this build tree.
export(EXPORT launcher-targets NAMESPACE launcher-runner::
  FILE ${PROJECT_BINARY_DIR}/launcher-runner-targets.cmake)

# pkg-config for C users and other build systems. An install to the system
# prefix /usr says so (prefix=/usr), so that pkgconf drops /usr/include and
# the system's library directory from the flags it gives. An install to any
# other prefix finds it from the file's own place, so that such a tree can
# be installed (cmake --install --prefix) or unpacked anywhere and still be
# right. Which of the two is chosen when the install runs.
file(RELATIVE_PATH launcher_pc_to_prefix
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
foreach(kind relocatable usr)
  if(kind STREQUAL "usr")
    set(launcher_pc_prefix /usr)
  else()
    string(REGEX REPLACE "/$" "" launcher_pc_prefix "\${pcfiledir}/${launcher_pc_to_prefix}")
  endif()
  foreach(dir INCLUDEDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(launcher_pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(launcher_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher-runner.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig-${kind}/launcher-runner.pc @ONLY)
endforeach()
install(CODE "
if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  set(launcher_pc_kind usr)
else()
  set(launcher_pc_kind relocatable)
endif()
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
  FILES \"${PROJECT_BINARY_DIR}/pkgconfig-\${launcher_pc_kind}/launcher-runner.pc\")
" COMPONENT library)

# The runner archive built against musl, with the header, pkg-config file
# and pages that go with it, for the musl release tarball (scripts/release)
# only: never part of a plain install. Its CMake package would name the
# system's archive, so it has none.
if(TARGET launcher_runner_musl)
  install(FILES $<TARGET_FILE:launcher_runner_musl>
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT musl-library EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/include/launcher/run_shell_command.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/launcher COMPONENT musl-library EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig-relocatable/launcher-runner.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT musl-library EXCLUDE_FROM_ALL)
endif()

install(CODE "set(launcher_manifest_step end)\n${launcher_manifest_code}" ALL_COMPONENTS)
