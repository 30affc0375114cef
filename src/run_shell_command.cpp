// SPDX-License-Identifier: MIT
// The runner echoes a command line, hands it to /bin/sh in a child and reaps
// that child.

#include "launcher/run_shell_command.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include "spawn_shell.h"

namespace {

// What a call holds while its flush can block.
struct flushing_call {
    child_stack stack;
    child_plan *plan; // null until a held child exists
    pid_t child;
};

// A call cancelled in its flush gives back what it took. A held child ends
// without writing or running anything and is reaped, so that the call runs
// no command and leaves no child behind.
void release_on_cancel(void *argument)
{
    auto *call = static_cast<flushing_call *>(argument);
    funlockfile(stdout);
    if (call->plan != nullptr) {
        abandon_child(call->plan);
        while (waitpid(call->child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    give_back_child_stack(call->stack);
}

// Holding stdout's lock from the flush until the echo has been written keeps
// the caller's other threads from writing in between: what they print
// appears once, and the echo starts a line of its own. The flush can block,
// and is then a cancellation point, so a cancelled call must not leave the
// lock behind.
void lock_and_flush_stdout(flushing_call *call)
{
    flockfile(stdout);
    pthread_cleanup_push(release_on_cancel, call);
    (void)fflush(stdout);
    pthread_cleanup_pop(0);
}

// Creates the child and has it write its echo, stdout locked only for the
// flush and the echo. Returns the child's pid, or -1 with errno set when no
// child could be created. A held child may still be on its way to exec: its
// stack and the command line are in use until it has been reaped, or
// wait_until_child_left has returned. Kept out of line, so that the jump
// buffers of the cleanups, its own and the wait's, do not make each other's
// variables ones a longjmp could clobber.
__attribute__((noinline)) pid_t start_child(flushing_call *call, child_plan *plan)
{
    call->plan = nullptr;
    // The child is created before the lock is taken, so that other threads
    // print and start their own commands while this one is created.
    const pid_t held = create_held_child(plan, call->stack);
    if (held > 0) {
        call->plan = plan;
        call->child = held;
        lock_and_flush_stdout(call);
        release_echo(plan);
        funlockfile(stdout);
        wake_child(plan);
        return held;
    }
    if (held < 0)
        return -1;
    lock_and_flush_stdout(call);
    const pid_t suspended = create_suspended_child(plan);
    funlockfile(stdout);
    return suspended;
}

// What a call holds while it waits for its command.
struct waiting_call {
    child_stack stack;
    pid_t child;
};

// A call cancelled in its wait takes its command with it, so that nothing is
// left running or unreaped behind a thread that is gone. Once reaped, the
// child has left its stack.
void kill_and_reap(void *argument)
{
    const auto *call = static_cast<const waiting_call *>(argument);
    (void)kill(call->child, SIGKILL);
    while (waitpid(call->child, nullptr, 0) < 0 && errno == EINTR) {
    }
    give_back_child_stack(call->stack);
}

int run(const char *command_line, child_signals signals, int *status)
{
    if (command_line == nullptr)
        return -1;
    const int caller_errno = errno;
    // Taken before stdout is locked, so that the lock is held no longer
    // than the flush and the echo take.
    flushing_call starting = {};
    if (!take_child_stack(&starting.stack))
        return -1;
    child_plan *const plan = plan_child(command_line, signals, starting.stack);
    waiting_call call = {starting.stack, start_child(&starting, plan)};
    if (call.child < 0) {
        give_back_child_stack(call.stack);
        return -1;
    }

    // One wait, no options. A stopped child does not end it, and an EINTR or
    // ECHILD is reported rather than retried. The calling thread goes
    // straight to this wait, not to the child's exec first: a reaped child
    // left the caller's memory long since, and after a failed wait the call
    // waits for that before it returns, since until then the child still
    // reads the command line and its stack.
    int child_status = 0;
    pid_t waited = -1;
    pthread_cleanup_push(kill_and_reap, &call);
    waited = waitpid(call.child, &child_status, 0);
    pthread_cleanup_pop(0);
    if (waited <= 0)
        wait_until_child_left(plan);
    give_back_child_stack(call.stack);
    if (waited <= 0)
        return -1;
    if (status != nullptr)
        *status = child_status;
    errno = caller_errno;
    return 0;
}

} // namespace

extern "C" int run_shell_command(const char *command_line)
{
    return run(command_line, child_signals::as_inherited, nullptr);
}

extern "C" int run_shell_command_with_default_signals(const char *command_line)
{
    return run(command_line, child_signals::ignores_undone, nullptr);
}

extern "C" int run_shell_command_with_status(const char *command_line, int *status)
{
    return run(command_line, child_signals::as_inherited, status);
}
