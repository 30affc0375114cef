# SPDX-License-Identifier: MIT
# cmake -DCHANGELOG=CHANGELOG.md -DVERSION=X.Y.Z -DCONTACT="NAME <ADDRESS>"
#       -DOUTPUT=FILE -P cmake/debian_changelog.cmake
# Writes the Debian changelog made from CHANGELOG.md: an entry for each
# "## VERSION - YYYY-MM-DD", its "- " items as "  * " items, signed by
# CONTACT at midnight UTC of that date; the oldest entry, the package's
# first, says "Initial release." instead. The newest entry must be VERSION, so
# that a release cannot leave CHANGELOG.md behind. debian/changelog is this
# script's output (the suite checks that it still is).
foreach(var CHANGELOG VERSION CONTACT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# rfc2822_date(OUT YYYY-MM-DD): e.g. "Thu, 31 Dec 2026 00:00:00 +0000".
function(rfc2822_date out date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "${CHANGELOG}: '${date}' is not a YYYY-MM-DD date")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(year_text ${CMAKE_MATCH_1})
  set(month_text ${CMAKE_MATCH_2})
  set(day_text ${CMAKE_MATCH_3})
  string(REGEX REPLACE "^0" "" month "${month_text}")
  string(REGEX REPLACE "^0" "" day "${day_text}")
  # Days since 1970-01-01 (a Thursday), counting years from March so that
  # the leap day comes last.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted "${month} + 9")
  else()
    math(EXPR shifted "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR yoe "${year} - ${era} * 400")
  math(EXPR doy "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR days "${era} * 146097 + ${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy} - 719468")
  math(EXPR weekday "(${days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET months ${month_index} month_name)
  set(${out} "${weekday_name}, ${day_text} ${month_name} ${year_text} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(READ ${CHANGELOG} content)
string(REPLACE ";" "\\;" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(text "")
set(newest "")
set(heading "")
set(items "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) - (.+)$")
    set(version ${CMAKE_MATCH_1})
    rfc2822_date(date ${CMAKE_MATCH_2})
    if(newest STREQUAL "")
      set(newest ${version})
    else()
      string(APPEND text "${heading}${items}${trailer}\n")
    endif()
    set(heading "launcher (${version}) unstable; urgency=medium\n\n")
    set(items "")
    set(trailer "\n -- ${CONTACT}  ${date}\n")
  elseif(trailer STREQUAL "")
    # The file's preamble, before the first version.
  elseif(line MATCHES "^ *$")
  elseif(line MATCHES "^- (.+)$")
    string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
    string(APPEND items "  * ${item}\n")
  elseif(line MATCHES "^  +(.+)$")
    string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
    string(APPEND items "    ${item}\n")
  endif()
endforeach()
# The oldest version is the first release of the package, which is what
# its entry says; what that version does is in CHANGELOG.md.
set(items "  * Initial release.\n")
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest entry is '${newest}', not this "
                      "version; add a '## ${VERSION} - YYYY-MM-DD' entry")
endif()
file(WRITE ${OUTPUT} "${text}${heading}${items}${trailer}")
