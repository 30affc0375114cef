#!/usr/bin/env bash
# Puts known faults into the program one at a time and checks that the test
# suite catches each: a suite that stays green under a fault proves nothing.
# Usage: scripts/mutants.sh [build-root]   (default: build/mutants)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/build/mutants}
rm -rf "$root"
mkdir -p "$root"

# name | file | sed expression that breaks it
mutants=(
  "sigpipe-not-reset|src/main.cpp|s/{SIGPIPE, SIGINT,/{SIGINT,/"
  "sigint-not-reset|src/main.cpp|s/SIGPIPE, SIGINT, SIGHUP/SIGPIPE, SIGHUP/"
  "sighup-not-reset|src/main.cpp|s/SIGINT, SIGHUP, SIGQUIT/SIGINT, SIGQUIT/"
  "sigquit-not-reset|src/main.cpp|s/SIGHUP, SIGQUIT, SIGCHLD/SIGHUP, SIGCHLD/"
  "sigchld-not-reset|src/main.cpp|s/SIGQUIT, SIGCHLD}/SIGQUIT}/"
  "echo-not-flushed|src/run_shell_command.cpp|/puts(command_line);/{n;d}"
  "caller-output-not-flushed|src/run_shell_command.cpp|/written again by its flush/{n;d}"
  "stopped-child-ends-wait|src/run_shell_command.cpp|s/waitpid(child, nullptr, 0)/waitpid(child, nullptr, WUNTRACED)/"
  "fork-failure-as-success|src/run_shell_command.cpp|s/if (child < 0)\$/if (child < 0) return 0; if (0)/"
  "wait-failure-as-success|src/run_shell_command.cpp|s/> 0 ? 0 : -1/>= -1 ? 0 : -1/"
  "echo-can-kill-child|src/run_shell_command.cpp|0,/ignore_sigpipe(&caller_sigpipe);/s//sigaction(SIGPIPE, nullptr, \&caller_sigpipe);/"
  "pending-sigpipe-kept|src/run_shell_command.cpp|0,/    ignore_sigpipe(nullptr);/{/    ignore_sigpipe(nullptr);/d}"
  "sigpipe-left-ignored|src/run_shell_command.cpp|s/sigaction(SIGPIPE, \&caller_sigpipe, nullptr);//"
  "options-read-by-shell|src/run_shell_command.cpp|s/const_cast<char \*>(\"--\"), //"
  "shell-looked-up-in-path|src/run_shell_command.cpp|s/execv(shell_path/execvp(\"sh\"/"
  "exit-runs-atexit|src/run_shell_command.cpp|s/_exit(shell_not_started_status)/exit(shell_not_started_status)/;s/#include <unistd.h>/#include <unistd.h>\n#include <stdlib.h>/"
  "no-error-line|src/run_shell_command.cpp|s/puts(\"error\");//"
  "absent-runs-anyway|src/run_shell_command.cpp|s/if (command_line == nullptr)/if (false)/"
)

# One copy of the tree and one build: each mutant rebuilds only what its
# file touches.
tree=$root/tree
mkdir -p "$tree"
(cd "$here" && git ls-files -z | xargs -0 cp --parents -t "$tree")
cmake -S "$tree" -B "$tree/build" -DLAUNCHER_STATIC=OFF >/dev/null
cmake --build "$tree/build" -j >/dev/null

survivors=0
for entry in "${mutants[@]}"; do
  IFS='|' read -r name file expr <<<"$entry"
  cp "$here/$file" "$tree/$file"
  sed -i -e "$expr" "$tree/$file"
  if cmp -s "$here/$file" "$tree/$file"; then
    echo "mutant $name: the expression changed nothing; fix this script"; survivors=$((survivors + 1)); continue
  fi
  if ! cmake --build "$tree/build" -j >"$root/$name.build.log" 2>&1; then
    echo "mutant $name: does not build; fix this script"; survivors=$((survivors + 1))
  elif (cd "$tree/build" && ctest -j8 --timeout 60 >"$root/$name.log" 2>&1); then
    echo "mutant $name: SURVIVED (no test failed)"; survivors=$((survivors + 1))
  else
    echo "mutant $name: caught ($(grep -E 'tests failed out of' "$root/$name.log"))"
  fi
  cp "$here/$file" "$tree/$file"
done
echo "${#mutants[@]} mutants, $survivors survived"
[ "$survivors" -eq 0 ]
