// SPDX-License-Identifier: MIT
// Creating the child that echoes a command line and becomes /bin/sh.
#pragma once

#include <sys/types.h>

#include "child_stacks.h"

enum class child_signals {
    as_inherited,    // the command gets the caller's dispositions (caught ones at default)
    five_at_default, // and SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD at default as well
};

// Starts a child on stack that shares nothing of the caller it could disturb:
// it writes command_line and a newline to descriptor 1, then execs "/bin/sh
// -c -- command_line"; if the shell cannot start it writes "error" and ends
// with 127. Calls echo_done exactly once, in this thread: as soon as the echo
// has been written (or the child has ended or exec'd without it), or, when no
// child could be created, before returning. Returns once the child has left
// the caller's memory (exec or exit), with its pid, or -1 with errno set when
// no child could be created (nothing is written then). errno is otherwise
// left as it was. Uses a few hundred bytes of the caller's stack.
pid_t spawn_shell(const char *command_line, child_signals signals, const child_stack &stack,
                  void (*echo_done)());
