// SPDX-License-Identifier: MIT
// Creating the child that echoes a command line and becomes /bin/sh.
#pragma once

#include <sys/types.h>

#include "child_stacks.h"

enum class child_signals {
    as_inherited,   // the command gets the caller's dispositions (caught ones at default)
    ignores_undone, // and the signals of undone_ignores.h at default as well
};

// What the child uses on its way to exec: its argument vector, its echo, the
// caller's mask and the word through which both sides tell their progress.
// It lives in the child's own stack mapping, never in a frame of the caller,
// so that nothing the caller does in a signal handler can take it away while
// the child still reads it.
struct child_plan;

// Lays the plan out at the top of stack, below which the child's frames go.
// The child writes command_line and a newline to descriptor 1, then execs
// "/bin/sh -c -- command_line"; if the shell cannot start it writes "error"
// and ends with 127. command_line must stay valid until the child has left
// the caller's memory.
child_plan *plan_child(const char *command_line, child_signals signals, const child_stack &stack);

// Creates the child where the kernel has clone3. The child then waits
// before its echo until release_echo or abandon_child is called, while this
// thread goes on with its own signal mask; every signal is blocked in it only
// for the clone3 call itself. Returns the child's pid; -1 with errno set when
// no child could be created; 0 when this way is not available here, so that
// nothing was created and create_suspended_child must be used instead.
pid_t create_held_child(child_plan *plan, const child_stack &stack);

// Writes a held child's echo, or as much of it as descriptor 1 takes at
// once and lets the child write the rest. Called with stdout locked; returns
// once the echo is out, or once the child has ended or exec'd without
// writing it. The released child may be asleep, and then goes on only once
// wake_child has been called.
void release_echo(child_plan *plan);

// Lets a released child go on to exec. Called once stdout is unlocked: the
// child may be woken onto this very CPU and take it at once, and must not
// hold up every other caller waiting for the lock meanwhile.
void wake_child(child_plan *plan);

// Tells a held child to end without writing or running anything. Returns once
// it has left the caller's memory; the caller still reaps it.
void abandon_child(child_plan *plan);

// Returns once the child has left the caller's memory (exec or exit).
void wait_until_child_left(child_plan *plan);

// Creates the child with CLONE_VFORK, on the stack below the plan, where
// clone3 is missing or refused. The child writes its echo at once, and this
// thread is suspended by the kernel, with every signal blocked, until the
// child has exec'd or ended. Returns the child's pid, or -1 with errno set
// when no child could be created (nothing is written then). errno is
// otherwise left as it was.
pid_t create_suspended_child(child_plan *plan);
