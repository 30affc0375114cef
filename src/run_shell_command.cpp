// SPDX-License-Identifier: MIT
// The runner echoes a command line, hands it to /bin/sh in a child and reaps
// that child.

#include "launcher/run_shell_command.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include "start_child.h"

namespace launcher_runner_internal {
namespace {

// A call cancelled in its wait takes its command with it, so that nothing is
// left running or unreaped behind a thread that is gone. Once reaped, the
// child has left its stack.
void end_wait_on_cancel(void *argument)
{
    const auto *child = static_cast<const started_child *>(argument);
    (void)kill(child->pid, SIGKILL);
    reap_child(child->pid);
    finish_child(*child);
}

int run(const char *command_line, child_signals signals, int *status)
{
    if (command_line == nullptr)
        return -1;
    const int caller_errno = errno;
    started_child child = start_child(command_line, signals);
    if (child.pid < 0)
        return -1;

    // One wait, no options. A stopped child does not end it, and an EINTR or
    // ECHILD is reported rather than retried. The calling thread goes
    // straight to this wait, not to the child's exec first: a reaped child
    // left the caller's memory long since, and after a failed wait the call
    // waits for that before it returns, since until then the child still
    // reads the command line and its stack.
    int child_status = 0;
    pid_t waited = -1;
    int wait_errno = 0;
    pthread_cleanup_push(end_wait_on_cancel, &child);
    waited = waitpid(child.pid, &child_status, 0);
    wait_errno = errno;
    pthread_cleanup_pop(0);
    if (waited <= 0) {
        wait_until_child_left(child);
        finish_child(child);
        errno = wait_errno;
        return -1;
    }
    finish_child(child);
    if (status != nullptr)
        *status = child_status;
    errno = caller_errno;
    return 0;
}

} // namespace
} // namespace launcher_runner_internal

using launcher_runner_internal::child_signals;
using launcher_runner_internal::run;

#define LAUNCHER_PUBLIC extern "C" __attribute__((visibility("default")))

LAUNCHER_PUBLIC int run_shell_command(const char *command_line)
{
    return run(command_line, child_signals::as_inherited, nullptr);
}

LAUNCHER_PUBLIC int run_shell_command_with_default_signals(const char *command_line)
{
    return run(command_line, child_signals::with_default_signals, nullptr);
}

LAUNCHER_PUBLIC int run_shell_command_with_status(const char *command_line, int *status)
{
    return run(command_line, child_signals::as_inherited, status);
}
