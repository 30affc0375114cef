# SPDX-License-Identifier: MIT
# cmake -DNM=nm -DOBJECTS="a.o|b.o" -P check_child_object.cmake
# Fails when the child's object (child.cpp's) needs a symbol from anywhere
# else: the child runs in the caller's memory until it execs, and a call into
# the C library, a sanitizer's runtime or the compiler's would run the
# caller's code there.
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object IN LISTS objects)
  if(object MATCHES "/child\\.cpp\\.o(bj)?$")
    set(child_object ${object})
  endif()
endforeach()
if(NOT child_object)
  message(FATAL_ERROR "no object of child.cpp among: ${OBJECTS}")
endif()
execute_process(COMMAND ${NM} -u ${child_object}
  OUTPUT_VARIABLE imports RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${child_object} failed")
endif()
# The linker's own symbols are no call into other code: i386's
# position-independent code names the GOT.
string(REGEX REPLACE "[ \t]*U _GLOBAL_OFFSET_TABLE_\n?" "" imports "${imports}")
if(NOT imports STREQUAL "")
  message(FATAL_ERROR "the child's code must not call anything outside it, but ${child_object} "
                      "imports:\n${imports}")
endif()
