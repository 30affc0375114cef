#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cppcheck and clang-tidy over the program, the library and the tests, both
# required clean. Uses the compile database of the strict preset.
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/strict
cmake --preset strict >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'tests/*.c' 'bench/*.cpp')

# unusedStructMember: test-case tables are read through GetParam(), which
# cppcheck does not follow. useStlAlgorithm: a style preference, not a fault.
cppcheck --quiet --error-exitcode=1 --inline-suppr --library=googletest \
  --enable=warning,style,performance,portability \
  --suppress=missingIncludeSystem --suppress=useStlAlgorithm \
  --suppress='unusedStructMember:tests/*' \
  --project="$db/compile_commands.json" -i build
echo "cppcheck: clean"

# One clang-tidy per file, as many at once as there are processors: it takes
# each file in turn, and the whole tree took minutes on one. Its "N warnings
# generated" lines dropped from stderr, in a pipeline (not a process
# substitution, which would outlive this script).
{ printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy --quiet -p "$db" 2>&1 1>&3 3>&- |
  { grep -v "warnings generated" || true; } >&2; } 3>&1
echo "clang-tidy: ${#sources[@]} files clean"
