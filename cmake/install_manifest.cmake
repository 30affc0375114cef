# SPDX-License-Identifier: MIT
# What each `cmake --install` put where, so that build/uninstall.cmake can
# take it away again: the files, and the directories the install created.
# One manifest per install root (DESTDIR and prefix) in the build tree's
# install-manifests/, so that an install elsewhere, a cpack run (which
# installs into a staging root of its own) or cmake's own
# install_manifest*.txt, which every such run rewrites, cannot change what an
# uninstall of this root removes. Installs to the same root add up until the
# uninstall; files are removed only where they still are, directories only
# where they are empty.
#
# At install time cmake_install.cmake includes this file twice, with
# launcher_manifest_step set to `begin` (before the first rule: which of the
# directories the rules install into are missing) and `end` (after the
# last: what was installed, and which of those directories now exist);
# launcher_manifest_script names cmake_install.cmake. As
# build/uninstall.cmake [PREFIX] it runs with the step `uninstall`.
# launcher_manifest_dir names the directory of the manifests.

# launcher_manifest_root(OUT PREFIX): the absolute, normalized root that an
# install to PREFIX writes under, DESTDIR included.
function(launcher_manifest_root out prefix)
  cmake_path(ABSOLUTE_PATH prefix NORMALIZE)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    set(destdir "$ENV{DESTDIR}")
    cmake_path(ABSOLUTE_PATH destdir NORMALIZE)
    string(REGEX REPLACE "/$" "" destdir "${destdir}")
    set(prefix "${destdir}${prefix}")
  endif()
  if(NOT prefix STREQUAL "/")
    string(REGEX REPLACE "/$" "" prefix "${prefix}")
  endif()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

# launcher_manifest_file(OUT ROOT): the manifest of ROOT.
function(launcher_manifest_file out root)
  string(MD5 key "${root}")
  set(${out} "${launcher_manifest_dir}/${key}.cmake" PARENT_SCOPE)
endfunction()

# launcher_install_destinations(OUT SCRIPT): every DESTINATION of the install
# script SCRIPT and of the subdirectory scripts it includes, as absolute
# paths under the install root.
function(launcher_install_destinations out script)
  file(READ "${script}" text)
  string(REGEX MATCHALL "DESTINATION \"[^\"]*\"" found "${text}")
  set(dests "")
  foreach(entry IN LISTS found)
    string(REGEX REPLACE "^DESTINATION \"(.*)\"$" "\\1" dest "${entry}")
    string(CONFIGURE "${dest}" dest)
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      set(dest "$ENV{DESTDIR}${dest}")
    endif()
    cmake_path(ABSOLUTE_PATH dest NORMALIZE)
    list(APPEND dests "${dest}")
  endforeach()
  string(REGEX MATCHALL "include\\(\"[^\"]*/cmake_install\\.cmake\"\\)" subdirs "${text}")
  foreach(entry IN LISTS subdirs)
    string(REGEX REPLACE "^include\\(\"(.*)\"\\)$" "\\1" subdir_script "${entry}")
    if(EXISTS "${subdir_script}")
      launcher_install_destinations(more "${subdir_script}")
      list(APPEND dests ${more})
    endif()
  endforeach()
  set(${out} "${dests}" PARENT_SCOPE)
endfunction()

# launcher_write_manifest(FILE ROOT FILES DIRS)
function(launcher_write_manifest file root files dirs)
  set(text "# Written by cmake --install; read by uninstall.cmake.\n")
  string(APPEND text "set(launcher_manifest_root [==[${root}]==])\n")
  foreach(list files dirs)
    string(APPEND text "set(launcher_manifest_${list}\n")
    foreach(path IN LISTS ${list})
      string(APPEND text "  [==[${path}]==]\n")
    endforeach()
    string(APPEND text ")\n")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()

if(launcher_manifest_step STREQUAL "begin")
  launcher_install_destinations(launcher_manifest_dests "${launcher_manifest_script}")
  set(launcher_manifest_missing "")
  foreach(dir IN LISTS launcher_manifest_dests)
    while(NOT EXISTS "${dir}" AND NOT dir STREQUAL "/")
      list(APPEND launcher_manifest_missing "${dir}")
      cmake_path(GET dir PARENT_PATH dir)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES launcher_manifest_missing)

elseif(launcher_manifest_step STREQUAL "end")
  launcher_manifest_root(launcher_manifest_this_root "${CMAKE_INSTALL_PREFIX}")
  # cpack installs into a staging tree of its own, which nobody uninstalls.
  if(launcher_manifest_this_root MATCHES "/_CPack_Packages/")
    return()
  endif()
  launcher_manifest_file(launcher_manifest_this_file "${launcher_manifest_this_root}")
  set(launcher_manifest_files "")
  set(launcher_manifest_dirs "")
  if(EXISTS "${launcher_manifest_this_file}")
    include("${launcher_manifest_this_file}")
  endif()
  # cmake lists the installed files without DESTDIR.
  launcher_manifest_root(launcher_manifest_destdir "/")
  string(REGEX REPLACE "/$" "" launcher_manifest_destdir "${launcher_manifest_destdir}")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    list(APPEND launcher_manifest_files "${launcher_manifest_destdir}${file}")
  endforeach()
  foreach(dir IN LISTS launcher_manifest_missing)
    if(IS_DIRECTORY "${dir}")
      list(APPEND launcher_manifest_dirs "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES launcher_manifest_files)
  list(REMOVE_DUPLICATES launcher_manifest_dirs)
  launcher_write_manifest("${launcher_manifest_this_file}" "${launcher_manifest_this_root}"
    "${launcher_manifest_files}" "${launcher_manifest_dirs}")
  set(launcher_manifest_how "cmake -P ${launcher_manifest_dir}/../uninstall.cmake ${CMAKE_INSTALL_PREFIX}")
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    set(launcher_manifest_how "DESTDIR=$ENV{DESTDIR} ${launcher_manifest_how}")
  endif()
  cmake_path(NORMAL_PATH launcher_manifest_how)
  message(STATUS "Uninstall: ${launcher_manifest_how}")

elseif(launcher_manifest_step STREQUAL "uninstall")
  # cmake -P uninstall.cmake [PREFIX]
  set(prefix "${launcher_default_prefix}")
  if(CMAKE_ARGC GREATER 3)
    set(prefix "${CMAKE_ARGV3}")
  endif()
  launcher_manifest_root(root "${prefix}")
  launcher_manifest_file(manifest "${root}")
  if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "uninstall: this build tree installed nothing to ${root} "
                        "(or it was uninstalled already)")
  endif()
  include("${manifest}")
  set(removed 0)
  foreach(file IN LISTS launcher_manifest_files)
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      file(REMOVE "${file}")
      math(EXPR removed "${removed} + 1")
    endif()
  endforeach()
  # Deepest first, so that a directory is empty once its own are gone.
  list(SORT launcher_manifest_dirs)
  list(REVERSE launcher_manifest_dirs)
  set(kept "")
  set(removed_dirs 0)
  foreach(dir IN LISTS launcher_manifest_dirs)
    if(IS_DIRECTORY "${dir}")
      file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
      if(left)
        list(APPEND kept "${dir}")
      else()
        file(REMOVE_RECURSE "${dir}")
        math(EXPR removed_dirs "${removed_dirs} + 1")
      endif()
    endif()
  endforeach()
  file(REMOVE "${manifest}")
  message(STATUS "uninstall: removed ${removed} files and ${removed_dirs} directories under ${root}")
  foreach(dir IN LISTS kept)
    message(STATUS "uninstall: kept ${dir}: not empty")
  endforeach()

else()
  message(FATAL_ERROR "install_manifest.cmake: unknown step '${launcher_manifest_step}'")
endif()
