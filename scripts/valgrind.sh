#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# valgrind memcheck on a dynamically linked launcher and on the C host of the
# library, through both functions: no error and no leak in any case below.
# The child is checked up to its exec of /bin/sh; the shell itself is not
# traced.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind --target launcher library_host >/dev/null
bin=build/valgrind
memcheck=(valgrind --quiet --tool=memcheck --error-exitcode=99 --leak-check=full
          --show-leak-kinds=all --errors-for-leak-kinds=all --track-fds=no
          --trace-children=no --child-silent-after-fork=no)

failed=0
# valgrind does not know futex_waitv (449), which the runner probes for and
# does without where the answer is ENOSYS; it says so in five lines. Any
# other line, another call's warning included, fails the run.
known_gap='^--[0-9]+-- (WARNING: unhandled [a-z0-9]+-linux syscall: 449|You may be able to write your own handler\.|Read the file README_MISSING_SYSCALL_OR_IOCTL\.|Nevertheless we consider this a bug\.  Please report|it at http://valgrind\.org/support/bug_reports\.html\.)$'
check() {
  local expect=$1; shift
  local status=0
  "${memcheck[@]}" "$@" >/dev/null 2>"$bin/valgrind.raw" </dev/null || status=$?
  grep -Ev "$known_gap" "$bin/valgrind.raw" >"$bin/valgrind.log" || true
  if [ "$status" -ne "$expect" ] || [ -s "$bin/valgrind.log" ]; then
    echo "memcheck: $* -> status $status (expected $expect)"; cat "$bin/valgrind.log"; failed=1
  fi
}

check 0   "$bin/launcher" 'echo hello'
check 0   "$bin/launcher" 'exit 3'
check 0   "$bin/launcher" ''
check 0   "$bin/launcher" 'kill -TERM $$'
check 0   "$bin/launcher" 'echo one' 'echo two'
check 255 "$bin/launcher"
runs=6
for function in plain default; do
  check 0 "$bin/tests/library_host" $function plain 'echo hi'
  check 0 "$bin/tests/library_host" $function absent
  check 0 "$bin/tests/library_host" $function pending 'echo hi'
  check 0 "$bin/tests/library_host" $function ignore-chld 'true'
  check 0 "$bin/tests/library_host" $function keeps-signals 'true'
  check 0 "$bin/tests/library_host" $function own-children 'true'
  runs=$((runs + 6))
done
[ "$failed" -eq 0 ] && echo "valgrind memcheck: $runs runs, no errors, no leaks"
exit "$failed"
