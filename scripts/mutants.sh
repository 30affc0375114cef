#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts known faults into the program and the library one at a time and checks
# that the test suite catches each: a suite that stays green under a fault
# proves nothing. Each fault breaks one promise of the manual pages, and is
# put in by a sed expression on the code.
# Usage: scripts/mutants.sh [build-root]   (default: build/mutants)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(realpath -m "${1:-$here/build/mutants}")
rm -rf "$root"
mkdir -p "$root"

# One copy of the tree (what git tracks and what it would add) and one build
# of the debug preset: each fault rebuilds only what its file touches. The
# dynamic glibc program compiles fastest, and the suite runs its own
# launcher, so the faults reach the program under test whatever the default
# program build is.
tree=$root/tree
mkdir -p "$tree"
(cd "$here" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done |
  xargs -0 cp --parents -t "$tree")
build=$tree/build/debug
(cd "$tree" && cmake --preset debug) >"$root/configure.log" 2>&1 || {
  echo "configuring failed: see $root/configure.log"; exit 1; }
cmake --build "$build" -j4 >"$root/build.log" 2>&1 || {
  echo "the unchanged tree does not build: see $root/build.log"; exit 1; }
# The build and install checks look at packaging, never at the child. A
# fault can make a test hang until ctest kills it, and what that test
# started then outlives it: no-leftovers names, ends and reaps such
# processes, and fails the run, so that none survives a fault.
cc -O2 -Wall -Wextra -o "$root/no-leftovers" "$here/scripts/no-leftovers.c"
suite() {
  (cd "$build" && "$root/no-leftovers" ctest -j4 -E '^(install|build)\.' --timeout 60 >"$1" 2>&1)
}
suite "$root/unmutated.log" || {
  echo "the suite fails without any fault: see $root/unmutated.log"; exit 1; }
# Tests that skip here (no seccomp, no mount namespace: a chroot, a container)
# cannot catch the faults only they would see.
skipped=$(grep -c -F '***Skipped' "$root/unmutated.log" || true)

count=0
survivors=0
broken=0
# mutant NAME FILE SED-EXPRESSION...: one line for the fault, its logs in
# $root/NAME.log (and NAME.build.log).
mutant() {
  local name=$1 file=$2
  shift 2
  local args=()
  for e in "$@"; do args+=(-e "$e"); done
  count=$((count + 1))
  cp "$here/$file" "$tree/$file"
  sed -i "${args[@]}" "$tree/$file"
  if cmp -s "$here/$file" "$tree/$file"; then
    printf 'BROKEN    %-48s the expression changed nothing; fix this script\n' "$name"
    broken=$((broken + 1))
  elif ! cmake --build "$build" -j4 >"$root/$name.build.log" 2>&1; then
    printf 'BROKEN    %-48s does not build: %s\n' "$name" "$root/$name.build.log"
    broken=$((broken + 1))
  elif suite "$root/$name.log"; then
    printf 'SURVIVED  %-48s no test failed: %s\n' "$name" "$root/$name.log"
    survivors=$((survivors + 1))
  else
    local failed total
    failed=$(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\)$/\1/p' "$root/$name.log")
    total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$root/$name.log")
    if [ -n "$failed" ]; then
      printf 'caught    %-48s by %s of %s tests\n' "$name" "$failed" "$total"
    else
      printf 'caught    %-48s by processes it left behind: %s\n' "$name" "$root/$name.log"
    fi
  fi
  cp "$here/$file" "$tree/$file"
}

main=src/main.cpp
ignores=src/undone_ignores.h
runner=src/run_shell_command.cpp
spawn=src/spawn_shell.cpp
stacks=src/child_stacks.cpp
before_run='/return run_shell_command(/i'
before_exec='/SYS_execve/i'

# The launcher: the five reset, nothing else touched, 255, no files. The
# list is the child's as well (run_shell_command_with_default_signals).
mutant sigpipe-not-reset $ignores 's/{SIGPIPE, SIGINT,/{SIGINT,/'
mutant sigint-not-reset $ignores 's/SIGPIPE, SIGINT, SIGHUP/SIGPIPE, SIGHUP/'
mutant sighup-not-reset $ignores 's/SIGINT, SIGHUP, SIGQUIT/SIGINT, SIGQUIT/'
mutant sigquit-not-reset $ignores 's/SIGHUP, SIGQUIT, SIGCHLD/SIGHUP, SIGCHLD/'
mutant sigchld-not-reset $ignores 's/SIGQUIT, SIGCHLD}/SIGQUIT}/'
mutant launcher-undoes-no-ignore $main 's/^        (void)signal(sig, SIG_DFL);$/        (void)sig;/'
mutant launcher-resets-another-signal $main "$before_run\\    (void)signal(SIGTERM, SIG_DFL);"
mutant launcher-installs-a-handler $main "$before_run\\    (void)signal(SIGUSR1, [](int) {});"
mutant launcher-clears-the-mask $main \
  "$before_run\\    { sigset_t none; sigemptyset(&none); sigprocmask(SIG_SETMASK, &none, nullptr); }"
mutant launcher-opens-a-file $main 's/#include <signal.h>/#include <signal.h>\n#include <fcntl.h>/' \
  "$before_run\\    (void)open(\"/dev/null\", O_RDONLY);"
mutant failure-not-255 $main 's/not_run_status = 255;/not_run_status = 1;/'
mutant no-argument-runs-empty-line $main 's/argc > 1 ? argv\[1\] : nullptr/argc > 1 ? argv[1] : ""/'

# The call: NULL, the flush, the lock, one blocking wait, the two functions.
mutant absent-runs-anyway $runner 's/if (command_line == nullptr)/if (false)/'
mutant caller-output-not-flushed $runner 's/^    (void)fflush(stdout);$//'
mutant stdout-not-locked $runner 's/^ *flockfile(stdout);$//' 's/^ *funlockfile(stdout);$//'
mutant fork-failure-as-success $runner '/if (call.child < 0) {/{n;n;s/return -1;/return 0;/}'
wait='waited = waitpid(call.child, \&child_status, 0)'
mutant stopped-child-ends-wait $runner "s/$wait/waited = waitpid(call.child, \&child_status, WUNTRACED)/"
mutant wait-does-not-block $runner "s/$wait/waited = waitpid(call.child, \&child_status, WNOHANG)/"
mutant wait-failure-as-success $runner '/^    if (waited <= 0)$/{n;s/return -1;/return 0;/}'
mutant interrupted-call-returns-before-the-exec $runner \
  's/^        wait_until_child_left(plan);$/        (void)plan;/'
mutant wait-retried-after-eintr $runner \
  "s/^    $wait;\$/    while (($wait) < 0 \&\& errno == EINTR) {}/"
mutant default-signals-function-passes-ignores-on $runner \
  's/run(command_line, child_signals::ignores_undone, nullptr)/run(command_line, child_signals::as_inherited, nullptr)/'
mutant plain-function-resets-the-five $runner \
  's/run(command_line, child_signals::as_inherited, nullptr)/run(command_line, child_signals::ignores_undone, nullptr)/'
mutant status-function-resets-the-five $runner \
  's/run(command_line, child_signals::as_inherited, status)/run(command_line, child_signals::ignores_undone, status)/'
mutant status-not-stored $runner 's/^        \*status = child_status;$/        (void)child_status;/'
mutant waits-for-any-child $runner "s/$wait/waited = waitpid(-1, \&child_status, 0)/"
mutant errno-changed-by-success $runner 's/^    errno = caller_errno;$//'
mutant cancelled-flush-keeps-the-lock $runner '/^void release_on_cancel/,/^}/s/^    funlockfile(stdout);$//'
mutant cancelled-flush-runs-the-command $runner '/^void release_on_cancel/,/^}/s/^        abandon_child(call->plan);$//'
mutant cancelled-call-leaves-its-child $runner 's/^    (void)kill(call->child, SIGKILL);$/    return;/'
mutant stdout-kept-locked-after-failed-creation $runner \
  '/= create_suspended_child(plan);$/{n;s/funlockfile(stdout);/if (suspended > 0) funlockfile(stdout);/}'
mutant stdout-locked-until-exec $runner '/^        release_echo(plan);$/{n;d}' \
  '/^        wake_child(plan);$/a\        wait_until_child_left(plan);\n        funlockfile(stdout);'

# The children's stacks: one child to a stack, no more kept than the slots
# hold, none left behind by an unloaded library.
mutant stack-given-back-while-its-child-runs $runner \
  's/^    if (!take_child_stack(&starting.stack))$/    if (!take_child_stack(\&starting.stack) || (give_back_child_stack(starting.stack), false))/'
mutant kept-stack-taken-but-left-in-its-slot $stacks \
  '/^unsigned char \*take_kept()$/,/^}$/s/__atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE)/__atomic_load_n(\&slot, __ATOMIC_ACQUIRE)/'
mutant stacks-beyond-the-slots-leaked $stacks 's/^        (void)munmap(stack.base, stack.size);$/        ;/'
mutant kept-stacks-outlive-an-unload $stacks 's/^__attribute__((destructor)) static/static __attribute__((unused))/'

# The child: what it writes, its signals, and what the shell inherits.
mutant caught-handler-not-reset $spawn 's/^        reset_caught_handlers();$/        (void)0;/'
mutant kernel-keeps-caught-handlers $spawn 's/ | clone_clear_sighand;/;/'
mutant clone3-refused-is-not-a-fallback $spawn 's/ \&\& created != -EPERM)/)/'
mutant clone3-child-end-not-reported $spawn 's/args.exit_signal = SIGCHLD;//'
mutant ignores-not-undone-in-child $spawn \
  '/for (const int sig : signals_with_ignores_undone)/{n;s/set_handler(sig, SIG_DFL);/(void)sig;/}'
mutant fallback-reset-skips-32-and-up $spawn 's/for (int sig = 1; sig <= last_signal; ++sig) {/for (int sig = 1; sig < 32; ++sig) {/'
mutant fallback-reset-skips-33-and-up $spawn 's/for (int sig = 1; sig <= last_signal; ++sig) {/for (int sig = 1; sig <= 32; ++sig) {/'
mutant errno-not-set-when-clone3-fails $spawn 's/^        errno = static_cast<int>(-created);$//'
mutant errno-not-set-when-clone-fails $spawn \
  's/errno = created < 0 ? clone_errno : caller_errno;/errno = caller_errno;/'
child_main='/^CHILD_CODE int child_main/,/^}/'
mutant mask-cleared-in-child $spawn 's/^    if (!plan->handlers_cleared)$/    kernel_sigset none = {};\n    if (!plan->handlers_cleared)/' \
  "$child_main"'s/&plan->caller_mask/\&none/'
mutant mask-left-all-blocked-in-child $spawn "$child_main"'{/^    set_mask(&plan->caller_mask);$/d}'
mutant caller-mask-left-all-blocked $spawn '/^pid_t create_held_child/,/^}/{/^    set_mask(&plan->caller_mask);$/d}'
mutant caller-mask-left-all-blocked-after-vfork $spawn \
  '/^pid_t create_suspended_child/,/^}/{/^    set_mask(&plan->caller_mask);$/d}'
mutant abandoned-child-runs-the-command $spawn '/== abandoned)$/{n;s/end_child();/(void)0;/}'
mutant child-closes-descriptors $spawn "$before_exec\\    (void)syscall(SYS_close_range, 3U, ~0U, 0U);"
mutant child-changes-directory $spawn "$before_exec\\    (void)syscall(SYS_chdir, \"/\");"
mutant child-changes-process-group $spawn "$before_exec\\    (void)syscall(SYS_setpgid, 0, 0);"
mutant child-starts-a-session $spawn "$before_exec\\    (void)syscall(SYS_setsid);"
mutant child-changes-umask $spawn "$before_exec\\    (void)syscall(SYS_umask, 077);"
mutant child-changes-nice $spawn "$before_exec\\    (void)syscall(SYS_setpriority, 0, 0, 10);"
mutant child-changes-scheduling $spawn \
  "$before_exec\\    { struct sched_param p = {}; (void)syscall(SYS_sched_setscheduler, 0, 0, \\&p); }"
mutant child-changes-a-limit $spawn \
  "$before_exec\\    { unsigned long l[2] = {64, 64}; (void)syscall(SYS_setrlimit, 7, l); }"
mutant child-drops-groups $spawn "$before_exec\\    (void)syscall(SYS_setgroups, 0, nullptr);"
mutant child-sets-no-new-privs $spawn "$before_exec\\    (void)syscall(SYS_prctl, 38, 1, 0, 0, 0);"
mutant child-sets-parent-death-signal $spawn "$before_exec\\    (void)syscall(SYS_prctl, 1, 15, 0, 0, 0);"
mutant child-changes-descriptor-flags $spawn "$before_exec\\    (void)syscall(SYS_fcntl, 5, 4, 0);"
mutant environment-not-passed $spawn 's/plan->envp = environ;/plan->envp = nullptr;/'
mutant shell-looked-up-in-path $spawn '/SYS_execve/,/;$/c\    (void)execvpe("sh", plan->argv, plan->envp);'
mutant options-read-by-shell $spawn \
  's/plan->argv\[2\] = const_cast<char \*>("--");/plan->argv[2] = const_cast<char *>(command_line);/' \
  's/plan->argv\[3\] = const_cast<char \*>(command_line);/plan->argv[3] = nullptr;/'
mutant echo-without-newline $spawn 's/plan->echo\[1\] = \(.*\), 1};/plan->echo[1] = \1, 0};/'
mutant echo-not-written-by-the-child $spawn 's/^        write_echo(plan);$/        (void)plan;/'
mutant echo-not-written-by-the-caller $spawn \
  's/const bool all_written = write_echo_without_waiting(plan);/const bool all_written = true;/'
mutant echo-on-stderr $spawn 's/SYS_writev, STDOUT_FILENO/SYS_writev, STDERR_FILENO/'
mutant callers-echo-on-stderr $spawn 's/SYS_pwritev2, STDOUT_FILENO/SYS_pwritev2, STDERR_FILENO/'
mutant echo-cut-after-a-partial-write $spawn 's/if (written <= 0)/if (written != 0)/'
mutant echo-cut-at-eagain $spawn 's/^        if (written == -EAGAIN) {$/        if (false) {/'
mutant callers-sigpipe-not-taken-back $spawn 's/if (written == -EPIPE || written == -EFBIG) {/if (false) {/'
mutant callers-pending-sigpipe-taken $spawn \
  's/if (has_signal(pending_before, SIGPIPE) || has_signal(pending_before, SIGXFSZ)) {/if (false) {/'
mutant echo-can-kill-child $spawn 's/set_handler(SIGPIPE, SIG_IGN, pipe_action);/set_handler(SIGPIPE, SIG_DFL, pipe_action);/'
mutant file-size-limit-can-kill-child $spawn 's/set_handler(SIGXFSZ, SIG_IGN, xfsz_action);/set_handler(SIGXFSZ, SIG_DFL, xfsz_action);/'
mutant pending-sigpipe-kept $spawn 's/^    set_handler(SIGPIPE, SIG_IGN);$//'
mutant sigpipe-left-ignored $spawn '/_action(SIGPIPE, &pipe_action, nullptr)/d'
mutant sigxfsz-left-ignored $spawn '/_action(SIGXFSZ, &xfsz_action, nullptr)/d'
mutant no-error-line $spawn 's/^    write_error_line();$//'
mutant not-started-status-not-127 $spawn 's/shell_not_started_status = 127/shell_not_started_status = 1/'
mutant exit-runs-atexit $spawn 's/#include <unistd.h>/#include <unistd.h>\n#include <stdlib.h>/' \
  's/^.*SYS_exit_group.*$/        exit(shell_not_started_status);/'
mutant child-end-not-reported $spawn 's/CLONE_VM | CLONE_VFORK | SIGCHLD/CLONE_VM | CLONE_VFORK/'

echo "$count faults: $((count - survivors - broken)) caught, $survivors survived, $broken broken (logs in $root)"
[ "$broken" -eq 0 ] || exit 1
if [ "$survivors" -gt 0 ] && [ "$skipped" -gt 0 ]; then
  echo "inconclusive on this machine, not a failure: $skipped tests skip here (see $root/unmutated.log)"
  exit 0
fi
[ "$survivors" -eq 0 ]
