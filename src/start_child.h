// SPDX-License-Identifier: MIT
// Starting the child that echoes a command line and becomes /bin/sh.
#pragma once

#include <sys/types.h>

#include "child_plan.h"
#include "child_stacks.h"

namespace launcher_runner_internal {

// A child started for a call, and what it uses until it has left the
// caller's memory: its stack and its plan, which points at the command line.
struct started_child {
    pid_t pid; // -1 when none could be created
    child_stack stack;
    child_plan *plan;
};

// Flushes stdout and starts a child that writes command_line and a newline
// to descriptor 1, then execs "/bin/sh -c -- command_line"; if the shell
// cannot start it writes "error" and ends with 127. stdout's lock is held
// for the flush and the echo only, and the echo and the command both get
// descriptor 1 as it is once the lock is held. It picks its own way: a child
// created before the lock and held until then, a child created under the
// lock where the caller is its process's only thread, or a vfork where
// clone3 is missing or refused. pid is -1, with errno set, when no child
// could be created; stdout is flushed all the same. A call cancelled in its
// flush leaves no child and nothing taken behind. Until the child has been
// reaped or wait_until_child_left has returned, the child may still use its
// stack and command_line; then finish_child gives the stack back.
started_child start_child(const char *command_line, child_signals signals);

void finish_child(const started_child &child);

// Returns once the child has left the caller's memory (exec or exit).
void wait_until_child_left(const started_child &child);

// Reaps the child, waiting through interruptions by handlers.
void reap_child(pid_t child);

} // namespace launcher_runner_internal
