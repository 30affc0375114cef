// SPDX-License-Identifier: MIT
// The runner: echo a command line, hand it to /bin/sh in a child, reap it.

#include "launcher/run_shell_command.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include "spawn_shell.h"

namespace {

void unlock_stdout()
{
    funlockfile(stdout);
}

void release_on_cancel(void *stack)
{
    unlock_stdout();
    give_back_child_stack(*static_cast<const child_stack *>(stack));
}

// A call cancelled in its wait takes its command with it, so that nothing is
// left running or unreaped behind a thread that is gone.
void kill_and_reap(void *argument)
{
    const pid_t child = *static_cast<const pid_t *>(argument);
    (void)kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int run(const char *command_line, child_signals signals)
{
    if (command_line == nullptr)
        return -1;
    const int caller_errno = errno;
    // Taken before stdout is locked, so that the lock is held no longer
    // than the flush and the echo take.
    child_stack stack = {};
    if (!take_child_stack(&stack))
        return -1;

    // Holding stdout's lock from the flush until the child has written its
    // echo keeps the caller's other threads from writing in between: what
    // they print appears once, and the echo starts a line of its own. The
    // flush can block, and is then a cancellation point: a cancelled call
    // must not leave the lock behind.
    flockfile(stdout);
    pthread_cleanup_push(release_on_cancel, &stack);
    (void)fflush(stdout);
    pthread_cleanup_pop(0);
    pid_t child = spawn_shell(command_line, signals, stack, unlock_stdout);
    give_back_child_stack(stack);
    if (child < 0)
        return -1;

    // One wait, no options: a stopped child does not end it, and an EINTR or
    // ECHILD is reported rather than retried.
    pid_t waited = -1;
    pthread_cleanup_push(kill_and_reap, &child);
    waited = waitpid(child, nullptr, 0);
    pthread_cleanup_pop(0);
    if (waited <= 0)
        return -1;
    errno = caller_errno;
    return 0;
}

} // namespace

extern "C" int run_shell_command(const char *command_line)
{
    return run(command_line, child_signals::as_inherited);
}

extern "C" int run_shell_command_with_default_signals(const char *command_line)
{
    return run(command_line, child_signals::five_at_default);
}
