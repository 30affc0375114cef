# SPDX-License-Identifier: MIT
# Included for the shared runner: it is linked with the compiler's
# crtbeginS.o and crtendS.o, but without the C library's crti.o and crtn.o.
# Those two hold only the prologue and epilogue of _init and _fini, the old
# .init/.fini scheme that nothing here uses (constructors go through
# .init_array), and Debian 12's are built without an indirect branch target
# at _init and without the x86 IBT and SHSTK note. The linker marks its
# output as control-flow protected only when every input is, so with them
# no compile flag (-fcf-protection) could make the library so.
# Only shared objects are linked after crtendS.o: the runner takes no member
# of libgcc.a or libc_nonshared.a (a link with -Wl,--trace shows none), so
# crtendS.o's end of .eh_frame stays the last.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_C_COMPILER_ID MATCHES "^(GNU|Clang)$")
  return()
endif()
foreach(file crtbeginS.o crtendS.o)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${file}
    OUTPUT_VARIABLE launcher_${file} OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler prints the bare name when it has no such file.
  if(NOT IS_ABSOLUTE "${launcher_${file}}" OR NOT EXISTS "${launcher_${file}}")
    return()
  endif()
endforeach()
target_link_options(launcher_runner PRIVATE -nostartfiles "${launcher_crtbeginS.o}")
target_link_libraries(launcher_runner PRIVATE "${launcher_crtendS.o}")
