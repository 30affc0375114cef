// SPDX-License-Identifier: MIT
// Creating the child that echoes a command line and becomes /bin/sh.
#pragma once

#include <stddef.h>
#include <sys/types.h>

enum class child_signals {
    as_inherited,    // the command gets the caller's dispositions (caught ones at default)
    five_at_default, // and SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD at default as well
};

// The stack a child runs on: 64 KiB, of which it touches a page or two,
// mapped for it and unmapped once it has left (exec or exit). Mapped before
// the caller's stdout is locked, so that the lock is held no longer than the
// flush and the echo take. false, with errno set, when it cannot be mapped.
const size_t child_stack_size = size_t{64} * 1024;
struct child_stack {
    void *mapping;
    size_t mapping_size;
    unsigned char *base; // lowest usable address
    size_t size;
};
bool map_child_stack(child_stack *stack);
void unmap_child_stack(const child_stack &stack);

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
