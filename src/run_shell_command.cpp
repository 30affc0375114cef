// SPDX-License-Identifier: MIT
// The runner: echo a command line, hand it to /bin/sh in a child, reap it.

#include "launcher/run_shell_command.h"

#include <stdio.h>
#include <sys/wait.h>

#include "spawn_shell.h"

namespace {

int run(const char *command_line, child_signals signals)
{
    if (command_line == nullptr)
        return -1;

    // Holding stdout's lock from the flush until the child has written its
    // echo keeps the caller's other threads from writing in between: what
    // they print appears once, and the echo starts a line of its own.
    flockfile(stdout);
    (void)fflush(stdout);
    const pid_t child = spawn_shell(command_line, signals);
    funlockfile(stdout);
    if (child < 0)
        return -1;

    // One wait, no options: a stopped child does not end it, and an EINTR or
    // ECHILD is reported rather than retried.
    return waitpid(child, nullptr, 0) > 0 ? 0 : -1;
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
