# SPDX-License-Identifier: MIT
# launcher_options: flags every target of this project builds with. It is an
# interface target so that none of this leaks into CMAKE_<LANG>_FLAGS or into
# the exported runner library.
add_library(launcher_options INTERFACE)

target_compile_options(launcher_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  $<$<BOOL:${LAUNCHER_WERROR}>:-Werror>)

if(LAUNCHER_SANITIZERS)
  list(JOIN LAUNCHER_SANITIZERS "," launcher_sanitize_list)
  target_compile_options(launcher_options INTERFACE
    -fsanitize=${launcher_sanitize_list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(launcher_options INTERFACE -fsanitize=${launcher_sanitize_list})
  if(LAUNCHER_STATIC)
    message(FATAL_ERROR "Sanitizers need a dynamic program: configure with -DLAUNCHER_STATIC=OFF")
  endif()
endif()
