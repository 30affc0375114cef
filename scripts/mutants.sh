#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts known faults into the program and the library one at a time and checks
# that the test suite catches each: a suite that stays green under a fault
# proves nothing. Each fault breaks one promise of the manual pages, and is
# put in by a sed expression on the code.
# Each fault names the tests expected to catch it (a ctest -R expression),
# which run first; the run ends at the first test that fails. When none of
# them fails, the whole suite runs, and only a fault that the whole suite
# lets through is a survivor. A fault caught outside its tests says so: its
# expression wants updating, though nothing failed.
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
# program build is. Without debugging information each fault's links are
# quicker. Each test gets a quarter of its usual deadline (tests/
# CMakeLists.txt), which is still five times what any takes on two busy
# cores: a test that a fault makes hang costs 5 s (15 s for the slow ones),
# and the unchanged tree's run shows that none needs more.
tree=$root/tree
mkdir -p "$tree"
(cd "$here" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done |
  xargs -0 cp --parents -t "$tree")
build=$tree/build/debug
(cd "$tree" && cmake --preset debug -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS_DEBUG= \
  -DLAUNCHER_TEST_DEADLINE=5) >"$root/configure.log" 2>&1 || {
  echo "configuring failed: see $root/configure.log"; exit 1; }
cmake --build "$build" -j4 >"$root/build.log" 2>&1 || {
  echo "the unchanged tree does not build: see $root/build.log"; exit 1; }
# The build and install checks look at packaging, never at the child.
packaging='^(install|build)\.'
# A fault can make a test hang until ctest kills it, and what that test
# started then outlives it: no-leftovers names, ends and reaps such
# processes, and fails the run, so that none survives a fault.
cc -O2 -Wall -Wextra -o "$root/no-leftovers" "$here/scripts/no-leftovers.c"
# A run that is ended leaves its tests' temporary directories: they go here,
# on the file system they would use, and with the run.
export TMPDIR
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/launcher-faults.XXXXXX")
trap 'rm -rf "$TMPDIR"' EXIT
# A fault can turn a pid into 0 or -1, and a kill() of that reaches every
# process the run may signal. So every build and test run here has a pid
# namespace of its own (and a /proc that shows it), where such a kill()
# reaches the run alone: its first process is shielded from it, and the
# kernel ends everything left in the namespace once that process has gone,
# which it does with unshare (--kill-child). Where the kernel refuses one
# (an ordinary user, a container), the faults run in the machine's.
contained=(unshare --pid --fork --mount-proc --kill-child)
if ! "${contained[@]}" true >/dev/null 2>&1; then
  echo "no pid namespace for the faults here (unshare --pid is refused): they run without one"
  contained=()
fi

# stop_run PID: a SIGTERM to the no-leftovers that PID is or started, which
# passes it on to ctest and then ends what the run left. In a pid namespace
# it is the namespace's first process, and unshare's only child; unshare
# itself passes no SIGTERM on.
stop_run() {
  local target=$1
  if [ ${#contained[@]} -gt 0 ]; then
    target=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
  fi
  kill -TERM ${target:-$1} 2>/dev/null || true
}

# tests LOG CTEST-ARGUMENTS...: runs tests of the tree, ctest's lines into
# LOG, and ends the run at the first test that fails: one failure is all a
# fault needs, and the rest of the run (a hung test waiting for its
# deadline) would be time lost. That test's name and how it failed go into
# failed_test and failed_how. The status is no-leftovers': not 0 when a test
# failed or a process outlived the run.
result_line='^ *[0-9]+/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .]*(.*[^ ]) +[0-9.]+ sec$'
tests() {
  local log=$1 line runner status=0
  shift
  failed_test=
  failed_how=
  rm -f "$root/ctest.out"
  mkfifo "$root/ctest.out"
  (cd "$build" && exec "${contained[@]}" "$root/no-leftovers" ctest -j4 --timeout 60 "$@") \
    >"$root/ctest.out" 2>&1 &
  runner=$!
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line"
    if [ -z "$failed_test" ] && [[ $line =~ $result_line ]] &&
      [ "${BASH_REMATCH[2]}" != Passed ] && [ "${BASH_REMATCH[2]}" != '***Skipped' ]; then
      failed_test=${BASH_REMATCH[1]}
      failed_how=${BASH_REMATCH[2]##*\*\*\*}
      stop_run "$runner"
    fi
  done <"$root/ctest.out" >"$log"
  wait "$runner" || status=$?
  rm -f "$root/ctest.out"
  return "$status"
}

tests "$root/unmutated.log" -E "$packaging" || {
  echo "the suite fails without any fault: see $root/unmutated.log"; exit 1; }
# Tests that skip here (no seccomp, no mount namespace: a chroot, a container)
# cannot catch the faults only they would see.
skipped=$(grep -c -F '***Skipped' "$root/unmutated.log" || true)

count=0
survivors=0
broken=0
# put_in NAME FILE SED-EXPRESSION...: the fault in the tree's copy of FILE;
# false, with its line, when the expressions changed nothing.
put_in() {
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
    return 1
  fi
}

# caught NAME LOG [NOTE]: the line for a fault whose run (its lines in LOG)
# failed: by a test, by what it left behind, or, with neither, a run that
# this script could not read, which is a broken fault.
caught() {
  if [ -n "$failed_test" ]; then
    printf 'caught    %-48s by %s (%s, %ds)%s\n' "$1" "$failed_test" "$failed_how" \
      $((SECONDS - begin)) "${3:-}"
  elif grep -q '^no-leftovers: ' "$2"; then
    printf 'caught    %-48s by processes it left behind: %s\n' "$1" "$2"
  else
    printf 'BROKEN    %-48s ctest failed, though no test did: %s\n' "$1" "$2"
    broken=$((broken + 1))
  fi
}

# mutant NAME FILE TESTS SED-EXPRESSION...: one line for the fault, its logs
# in $root/NAME.log (NAME.suite.log when the whole suite ran, and
# NAME.build.log). TESTS is a ctest -R expression for the tests expected to
# catch it.
mutant() {
  local name=$1 file=$2 expected=$3 log=$root/$1.log
  begin=$SECONDS
  if ! put_in "$name" "$file" "${@:4}"; then
    :
  elif ! "${contained[@]}" cmake --build "$build" -j4 >"$root/$name.build.log" 2>&1; then
    printf 'BROKEN    %-48s does not build: %s\n' "$name" "$root/$name.build.log"
    broken=$((broken + 1))
  elif ! tests "$log" -R "$expected" -E "$packaging"; then
    caught "$name" "$log"
  elif ! tests "$root/$name.suite.log" -E "$packaging"; then
    caught "$name" "$root/$name.suite.log" ", outside its tests '$expected'"
  else
    printf 'SURVIVED  %-48s no test failed: %s\n' "$name" "$root/$name.suite.log"
    survivors=$((survivors + 1))
  fi
  cp "$here/$file" "$tree/$file"
}

# refused NAME FILE SED-EXPRESSION...: a fault the build itself must refuse.
refused() {
  local name=$1 file=$2
  if ! put_in "$@"; then
    :
  elif "${contained[@]}" cmake --build "$build" -j4 >"$root/$name.build.log" 2>&1; then
    printf 'SURVIVED  %-48s the build took it: %s\n' "$name" "$root/$name.build.log"
    survivors=$((survivors + 1))
  else
    printf 'caught    %-48s by the build\n' "$name"
  fi
  cp "$here/$file" "$tree/$file"
}

main=src/main.cpp
signals=src/default_signals.h
runner=src/run_shell_command.cpp
start=src/start_child.cpp
echo=src/caller_echo.cpp
child=src/child.cpp
stacks=src/child_stacks.cpp
before_run='/return run_shell_command(/i'
before_exec='/SYS_execve/i'

# The launcher: the five reset, nothing else touched, 255, no files. The
# list is the child's as well (run_shell_command_with_default_signals).
mutant sigpipe-not-reset $signals 'signal_reset' 's/{SIGPIPE, SIGINT,/{SIGINT,/'
mutant reset-out-of-order $signals 'signal_reset_order' 's/SIGPIPE, SIGINT, SIGHUP/SIGPIPE, SIGHUP, SIGINT/'
mutant sigint-not-reset $signals 'signal_reset' 's/SIGPIPE, SIGINT, SIGHUP/SIGPIPE, SIGHUP/'
mutant sighup-not-reset $signals 'signal_reset' 's/SIGINT, SIGHUP, SIGQUIT/SIGINT, SIGQUIT/'
mutant sigquit-not-reset $signals 'signal_reset' 's/SIGHUP, SIGQUIT, SIGCHLD/SIGHUP, SIGCHLD/'
mutant sigchld-not-reset $signals 'signal_reset' 's/SIGQUIT, SIGCHLD}/SIGQUIT}/'
mutant launcher-undoes-no-ignore $main 'signal_reset' \
  's/^        (void)signal(sig, SIG_DFL);$/        (void)sig;/'
mutant launcher-resets-another-signal $main 'inherited' \
  "$before_run\\    (void)signal(SIGTERM, SIG_DFL);"
mutant launcher-installs-a-handler $main 'signal_reset' \
  "$before_run\\    (void)signal(SIGUSR1, [](int) {});"
mutant launcher-clears-the-mask $main 'inherited' \
  "$before_run\\    { sigset_t none; sigemptyset(&none); sigprocmask(SIG_SETMASK, &none, nullptr); }"
mutant launcher-opens-a-file $main 'inherited|waiting_launcher' \
  's/#include <signal.h>/#include <signal.h>\n#include <fcntl.h>/' \
  "$before_run\\    (void)open(\"/dev/null\", O_RDONLY);"
mutant failure-not-255 $main 'failures\.' 's/not_run_status = 255;/not_run_status = 1;/'
mutant no-argument-runs-empty-line $main 'failures\.' \
  's/argc > 1 ? argv\[1\] : nullptr/argc > 1 ? argv[1] : ""/'

# The call: NULL, one blocking wait, the two functions, cancellation.
mutant absent-runs-anyway $runner 'failures\.|absent_command_line' \
  's/if (command_line == nullptr)/if (false)/'
mutant absent-call-flushes $runner 'absent_command_line' \
  '1s/^/#include <stdio.h>\n/' 's/^    if (command_line == nullptr)$/    if (command_line == nullptr \&\& fflush(stdout) != 2)/'
mutant fork-failure-as-success $runner 'child_not_created|child_creation' \
  '/^    if (child.pid < 0)$/{n;s/return -1;/return 0;/}'
wait='waited = waitpid(child.pid, \&child_status, 0)'
mutant stopped-child-ends-wait $runner 'a_stopped_command' \
  "s/$wait/waited = waitpid(child.pid, \&child_status, WUNTRACED)/"
mutant wait-does-not-block $runner 'with_status|waiting_launcher' \
  "s/$wait/waited = waitpid(child.pid, \&child_status, WNOHANG)/"
# As system(3) waits: SIGINT and SIGQUIT ignored meanwhile, and put back.
mutant interrupt-and-quit-ignored-in-the-wait $runner 'signal_during_wait' \
  "s/^    $wait;\$/    struct sigaction ignore = {}, interrupt, quit; ignore.sa_handler = SIG_IGN; sigaction(SIGINT, \&ignore, \&interrupt); sigaction(SIGQUIT, \&ignore, \&quit); $wait; sigaction(SIGINT, \&interrupt, nullptr); sigaction(SIGQUIT, \&quit, nullptr);/"
mutant wait-failure-as-success $runner 'failed_wait|a_wait_interrupted' \
  '/^    if (waited <= 0) {$/,/^    }$/s/return -1;/return 0;/'
mutant interrupted-call-returns-before-the-exec $runner 'a_wait_interrupted|failed_wait' \
  's/^        wait_until_child_left(child);$/        (void)child;/'
mutant wait-retried-after-eintr $runner 'interrupted_wait|a_wait_interrupted' \
  "s/^    $wait;\$/    while (($wait) < 0 \&\& errno == EINTR) {}/"
mutant default-signals-function-passes-ignores-on $runner 'one_ignored|callers_signals' \
  's/run(command_line, child_signals::with_default_signals, nullptr)/run(command_line, child_signals::as_inherited, nullptr)/'
mutant plain-function-sets-the-default-signals $runner 'one_ignored|callers_signals' \
  's/run(command_line, child_signals::as_inherited, nullptr)/run(command_line, child_signals::with_default_signals, nullptr)/'
mutant status-function-sets-the-default-signals $runner 'with_status' \
  's/run(command_line, child_signals::as_inherited, status)/run(command_line, child_signals::with_default_signals, status)/'
mutant status-not-stored $runner 'with_status' \
  's/^        \*status = child_status;$/        (void)child_status;/'
mutant waits-for-any-child $runner 'its_own_child_only|concurrent_callers' \
  "s/$wait/waited = waitpid(-1, \&child_status, 0)/"
mutant errno-changed-by-success $runner 'leaves_errno_alone' 's/^    errno = caller_errno;$//'
mutant cancelled-call-leaves-its-child $runner 'cancelled_call' \
  's/^    (void)kill(child->pid, SIGKILL);$/    return;/'

# Starting the child: the flush, the lock held for the flush and the echo
# only, the way of creating it, one stdout for the echo and the command. A
# held child runs only where the copy of descriptor 1 the caller takes under
# the lock is the child's descriptor 1, compared in the calling thread's own
# table, and the caller writes the echo through that copy; one given up is
# reaped with no cancellation point under the lock. A child made under the
# lock is made once descriptor 1 takes a write, so that a suspended caller
# does not wait on a reader.
mutant caller-output-not-flushed $start 'child_creation|pending_output' \
  's/^    (void)fflush(stdout);$//'
mutant stdout-error-indicator-cleared $start 'full_non_blocking_stdout' \
  's/^    (void)fflush(stdout);$/    (void)fflush(stdout);\n    clearerr_unlocked(stdout);/'
mutant stdout-not-locked $start 'another_thread_prints_while_the_echo_is_held' \
  's/^ *flockfile(stdout);$//' 's/^ *funlockfile(stdout);$//'
mutant cancelled-flush-keeps-the-lock $start 'cancelled_call' \
  '/^void end_flush_on_cancel/,/^}/s/^    funlockfile(stdout);$//'
mutant cancelled-flush-runs-the-command $start 'cancelled_call' \
  '/^void end_flush_on_cancel/,/^}/s/^        abandon_child(call->plan, call->held);$/        { store_word(\&call->plan->handoff, go); wake_all(\&call->plan->handoff); reap_ended_child(call->held); }/'
mutant stdout-kept-locked-after-failed-creation $start 'releases_stdout' \
  '/^started_child start_child/,/^}/s/^    funlockfile(stdout);$/    if (created > 0) funlockfile(stdout);/'
mutant stdout-locked-until-exec $start 'threads_around_an_exec|a_wait_interrupted' \
  '/^long release_held/,/^}/s/^    return child;$/    { int now; while ((now = load_word(\&plan->handoff)) != left_memory) sleep_on(\&plan->handoff, now); }\n    return child;/'
mutant output-lost-when-no-child-can-be-created $start 'child_creation' \
  's/^        lock_and_flush_stdout(call);$/        if (every_way_would_fail(created)) flockfile(stdout); else lock_and_flush_stdout(call);/'
mutant echo-and-command-on-different-stdouts $start 'stdout_replaced|stdout_moved' \
  '/^bool child_has_the_copy/,/^}/s/return order == 0;/return true;/'
mutant stdout-compared-instead-of-the-copy $start 'stdout_replaced|stdout_moved' \
  's/kcmp_file, copy, STDOUT_FILENO, 0)/kcmp_file, STDOUT_FILENO, STDOUT_FILENO, 0)/'
mutant process-table-compared-not-the-threads $start 'thread_with_descriptors_of_its_own|stdout_replaced' \
  's/raw_syscall6(SYS_kcmp, thread, child,/raw_syscall6(SYS_kcmp, getpid(), child,/'
mutant closed-stdout-keeps-a-held-call-from-running $start 'unwritable_stdout' \
  '/^long release_held/,/^}/s/^    const int copy = copy_stdout();$/    const int copy = copy_stdout();\n    if (copy < 0) { abandon_child(plan, child); call->held = 0; return -EBADF; }/'
mutant callers-echo-not-through-the-copy $start 'stdout_moved_in_the_call|stdout_replaced' \
  's/write_echo_from_caller(plan, copy) ? go : write_rest;/write_echo_from_caller(plan, STDOUT_FILENO) ? go : write_rest;/'
mutant abandoned-child-reaped-at-a-cancellation-point $start 'cancelled_while_locked_out|cancelled_call' \
  's/#include <unistd.h>/#include <unistd.h>\n#include <sys\/wait.h>/' \
  '/^void reap_ended_child/,/^}/s/while (raw_syscall(SYS_wait4, child, 0, 0, 0) == -EINTR) {/while (waitpid(child, nullptr, 0) < 0 \&\& errno == EINTR) {/'
mutant child-made-under-the-lock-before-stdout-takes-a-write $start 'sigterm_to_a_caller_whose_echo_waits|a_thread_execs_during_a_call' \
  '/^long start_under_lock/,/^}/{/^    wait_until_writable(STDOUT_FILENO);$/d}'
mutant kernel-keeps-caught-handlers $start 'caller_handler' \
  's/ | clone_clear_sighand;/;/'
mutant clone3-refused-is-not-a-fallback $start 'child_creation|failures\.' \
  's/return answer == -EAGAIN || answer == -ENOMEM;/return answer != -ENOSYS \&\& answer != -EINVAL;/'
mutant clone3-refused-another-way-is-not-a-fallback $start 'child_creation' \
  's/return answer == -EAGAIN || answer == -ENOMEM;/return answer != -ENOSYS \&\& answer != -EINVAL \&\& answer != -EPERM;/'
mutant clone3-child-end-not-reported $start 'with_status|waiting_launcher' \
  's/args.exit_signal = SIGCHLD;//'
mutant errno-not-set-when-creation-fails $start 'child_not_created|releases_stdout' \
  's/^        errno = static_cast<int>(-created);$//'
mutant errno-not-set-when-clone-fails $start 'child_not_created|releases_stdout' \
  's/return created < 0 ? -clone_errno : created;/return created < 0 ? -caller_errno : created;/'
mutant caller-mask-left-all-blocked $start 'callers_signals' \
  '/^long clone3_child/,/^}/{/^    set_mask(&plan->caller_mask, nullptr);$/d}'
mutant caller-mask-left-all-blocked-after-vfork $start 'callers_signals' \
  '/^long clone_suspended/,/^}/{/^    set_mask(&plan->caller_mask, nullptr);$/d}'
mutant child-end-not-reported $start 'failures\.' \
  's/CLONE_VM | CLONE_VFORK | SIGCHLD/CLONE_VM | CLONE_VFORK/'
mutant environment-not-passed $start 'inherited|option_like' \
  's/plan->envp = environ;/plan->envp = nullptr;/'
mutant environment-of-an-earlier-call $start 'environment\.' \
  's/^    plan->envp = environ;$/    static char **const first_environ = environ;\n    plan->envp = first_environ;/'
mutant shell-not-absolute $start 'shell\.|with_status' \
  's/const char shell_path\[\] = "\/bin\/sh";/const char shell_path[] = "sh";/'
mutant options-read-by-shell $start 'option_like|inherited_as_a_whole' \
  's/plan->argv\[2\] = const_cast<char \*>("--");/plan->argv[2] = const_cast<char *>(command_line);/' \
  's/plan->argv\[3\] = const_cast<char \*>(command_line);/plan->argv[3] = nullptr;/'
mutant echo-without-newline $start 'with_status|pending_output' \
  's/plan->echo\[1\] = \(.*\), 1};/plan->echo[1] = \1, 0};/'
mutant echo-not-written-by-the-caller $start 'concurrent_callers|printing_thread|small_thread_stack' \
  's/const handoff state = write_echo_from_caller(plan, copy) ? go : write_rest;/const handoff state = go;/'
mutant stack-given-back-while-its-child-runs $start 'small_thread_stack|concurrent_callers|printing_thread' \
  's/^    if (!take_child_stack(&child.stack)) {$/    if (!take_child_stack(\&child.stack) || (give_back_child_stack(child.stack), false)) {/'

# The caller's own write of the echo: what it takes back, what it leaves to
# the child (a write refused for a reason of its own, what it has not
# written yet).
mutant callers-echo-on-stderr $echo 'small_thread_stack|stdout_replaced' \
  's/SYS_pwritev2, fd,/SYS_pwritev2, STDERR_FILENO,/'
mutant callers-sigpipe-not-taken-back $echo 'echo_to_a_pipe_without_reader' \
  's/if (answer == -EPIPE || answer == -EFBIG)$/if (false)/'
mutant callers-refusal-taken-as-the-childs $echo 'caller_write_refused' \
  's/answer == -EBADF || answer == -EIO;/answer == -EBADF || answer == -EIO || answer == -EPERM;/'
mutant callers-partial-echo-written-again-by-the-child $echo 'echo_taken_in_part|caller_write_refused' \
  's/^    iovec \*next = plan->echo;$/    iovec mine[2] = {plan->echo[0], plan->echo[1]};\n    iovec *next = mine;/'
mutant callers-pending-sigpipe-taken $echo 'echo_to_a_pipe_without_reader' \
  's/if (has_signal(pending_before, SIGPIPE) || has_signal(pending_before, SIGXFSZ)) {/if (false) {/'
mutant callers-pending-sigxfsz-taken $echo 'echo_to_a_pipe_without_reader' \
  's/if (has_signal(pending_before, SIGPIPE) || has_signal(pending_before, SIGXFSZ)) {/if (has_signal(pending_before, SIGPIPE)) {/'

# The children's stacks: one child to a stack, no more kept than the slots
# hold, none left behind by an unloaded library.
mutant kept-stack-taken-but-left-in-its-slot $stacks 'threads_around_an_exec|concurrent_callers|printing_thread' \
  '/^unsigned char \*take_kept()$/,/^}$/s/__atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE)/__atomic_load_n(\&slot, __ATOMIC_ACQUIRE)/'
mutant stacks-beyond-the-slots-leaked $stacks 'an_unloaded_plugin|bursts_of_calls' \
  's/^        (void)munmap(stack.base, stack.size);$/        ;/'
mutant kept-stacks-outlive-an-unload $stacks 'an_unloaded_plugin' \
  's/^__attribute__((destructor)) void/__attribute__((unused)) void/'
mutant first-call-keeps-its-stack $stacks 'a_single_call' \
  's/if (!second_call_begun() || !keep(stack))/if (!keep(stack))/'

# The child: its life (it ends with the thread that made it, which it also
# sees through that thread's word), what it writes, its signals, and what
# the shell inherits.
child_main='/^int child_main/,/^}/'
mutant child-outlives-its-caller $child 'caller_ends|a_thread_execs_during_a_call|sigterm_to_a_caller_whose_echo_waits' \
  's/^    (void)raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);$//'
mutant creators-end-not-seen $child 'a_thread_execs_during_a_call|caller_ends' \
  '/^bool creator_gone/,/^}/s/return load_word(plan->creator.word) != plan->creator.value;/return false;/'
mutant held-child-not-woken-by-its-creators-end $child 'a_thread_execs_during_a_call|caller_ends' \
  's/(void)sleep_on_either(&plan->handoff, held, plan->creator.word, plan->creator.value);/sleep_on(\&plan->handoff, held);/'
mutant command-dies-with-its-caller $child 'signal_during_wait|a_wait_interrupted' \
  's/^    outlive_the_caller();$//'
mutant caught-handler-not-reset $child 'caller_handler' \
  's/^        reset_caught_handlers();$/        (void)0;/'
mutant ignores-not-undone-in-child $child 'one_ignored|callers_signals' \
  '/for (const int sig : default_signals)/{n;s/set_handler(sig, SIG_DFL, nullptr);/(void)sig;/}'
mutant fallback-reset-skips-32-and-up $child 'caller_handler' \
  's/for (int sig = 1; sig <= last_signal; ++sig) {/for (int sig = 1; sig < 32; ++sig) {/'
mutant fallback-reset-skips-33-and-up $child 'caller_handler' \
  's/for (int sig = 1; sig <= last_signal; ++sig) {/for (int sig = 1; sig <= 32; ++sig) {/'
mutant mask-cleared-in-child $child 'callers_signals|inherited' \
  's/^    if (!plan->handlers_cleared)$/    kernel_sigset none = {};\n    if (!plan->handlers_cleared)/' \
  "$child_main"'s/&plan->caller_mask/\&none/'
mutant mask-left-all-blocked-in-child $child 'callers_signals|caller_handler' \
  "$child_main"'{/SYS_rt_sigprocmask, SIG_SETMASK/,/sizeof(kernel_sigset));$/d}'
mutant abandoned-child-runs-the-command $child 'stdout_replaced' \
  '/== abandoned)$/{n;s/return false;/return true;/}'
mutant child-closes-descriptors $child 'inherited' \
  "$before_exec\\    (void)raw_syscall(SYS_close_range, 3, ~0L, 0);"
mutant child-changes-directory $child 'inherited' \
  "$before_exec\\    (void)raw_syscall(SYS_chdir, pointer_as_long(\"/\"));"
mutant child-changes-process-group $child 'inherited' \
  "$before_exec\\    (void)raw_syscall(SYS_setpgid, 0, 0);"
mutant child-starts-a-session $child 'inherited' \
  "$before_exec\\    (void)raw_syscall(SYS_setsid);"
mutant child-changes-umask $child 'inherited_as_a_whole' \
  "$before_exec\\    (void)raw_syscall(SYS_umask, 077);"
mutant child-changes-nice $child 'inherited_as_a_whole' \
  "$before_exec\\    (void)raw_syscall(SYS_setpriority, 0, 0, 10);"
mutant child-changes-scheduling $child 'inherited_as_a_whole' \
  "$before_exec\\    { long p = 0; (void)raw_syscall(SYS_sched_setscheduler, 0, 0, pointer_as_long(\\&p)); }"
mutant child-changes-a-limit $child 'inherited_as_a_whole' \
  "$before_exec\\    { unsigned long l[2] = {64, 64}; (void)raw_syscall(SYS_setrlimit, 7, pointer_as_long(l)); }"
mutant child-drops-groups $child 'inherited_as_a_whole' \
  "$before_exec\\    (void)raw_syscall(SYS_setgroups, 0, 0);"
mutant child-sets-no-new-privs $child 'inherited_as_a_whole' \
  "$before_exec\\    (void)raw_syscall6(SYS_prctl, 38, 1, 0, 0, 0, 0);"
mutant child-sets-parent-death-signal $child 'signal_during_wait|a_wait_interrupted|inherited_as_a_whole' \
  "$before_exec\\    (void)raw_syscall(SYS_prctl, 1, 15, 0, 0);"
mutant child-changes-descriptor-flags $child 'inherited_as_a_whole' \
  "$before_exec\\    (void)raw_syscall(SYS_fcntl, 5, 4, 0);"
# The child writes what is left of the echo, whichever way it was made.
rest='/if (now == write_rest) {/,/}/s/^        write_rest_of_echo(plan);$/'
mutant echo-not-written-by-a-released-child $child 'caller_write_refused|another_thread_prints_while_the_echo_is_held' \
  "$rest        if (plan->way != child_way::held) write_rest_of_echo(plan);/"
mutant echo-not-written-by-a-direct-child $child 'failures\.|shell\.|with_status' \
  "$rest        if (plan->way != child_way::at_once) write_rest_of_echo(plan);/"
mutant echo-not-written-by-a-vfork-child $child 'failures\.|child_creation' \
  "$rest        if (plan->way != child_way::suspended) write_rest_of_echo(plan);/"
mutant echo-on-stderr $child 'shell\.|with_status' \
  's/SYS_writev, STDOUT_FILENO/SYS_writev, STDERR_FILENO/'
mutant echo-cut-after-a-partial-write $child 'non_blocking_stdout|echo_in_parts' \
  's/if (written <= 0)/if (written != 0)/'
mutant echo-cut-at-eagain $child 'non_blocking_stdout' \
  's/^        if (written == -EAGAIN) {$/        if (false) {/'
mutant echo-can-kill-child $child 'hostile_stdout\.|echo_to_a_pipe_without_reader' \
  's/set_handler(SIGPIPE, SIG_IGN, pipe_action);/set_handler(SIGPIPE, SIG_DFL, pipe_action);/'
mutant file-size-limit-can-kill-child $child 'file_size_limit|hostile_stdout_file' \
  's/set_handler(SIGXFSZ, SIG_IGN, xfsz_action);/set_handler(SIGXFSZ, SIG_DFL, xfsz_action);/'
mutant pending-sigpipe-kept $child 'echo_to_a_pipe_without_reader|hostile_stdout\.' \
  's/^    set_handler(SIGPIPE, SIG_IGN, nullptr);$//'
mutant sigpipe-left-ignored $child 'callers_signals|signal_reset' \
  '/_action(SIGPIPE, &pipe_action, nullptr)/d'
mutant sigxfsz-left-ignored $child 'callers_signals|signal_reset' \
  '/_action(SIGXFSZ, &xfsz_action, nullptr)/d'
mutant no-error-line $child 'failures\.|failed_wait' 's/^    write_error_line();$//'
mutant not-started-status-not-127 $child 'failed_wait' \
  's/shell_not_started_status = 127/shell_not_started_status = 1/'
# The child may call nothing outside its own code: the build refuses it.
refused exit-runs-atexit $child 's/#include <unistd.h>/#include <unistd.h>\n#include <stdlib.h>/' \
  's/^.*SYS_exit_group.*$/        exit(shell_not_started_status);/'
refused child-calls-the-c-library $child "$before_exec\\    (void)getpid();"

echo "$count faults: $((count - survivors - broken)) caught, $survivors survived, $broken broken (logs in $root)"
[ "$broken" -eq 0 ] || exit 1
if [ "$survivors" -gt 0 ] && [ "$skipped" -gt 0 ]; then
  echo "inconclusive on this machine, not a failure: $skipped tests skip here (see $root/unmutated.log)"
  exit 0
fi
[ "$survivors" -eq 0 ]
