// SPDX-License-Identifier: MIT
// What the child uses on its way to exec, laid out by the caller before the
// child exists, and the word through which both sides tell their progress.
// The plan lives in the child's own stack mapping, never in a frame of the
// caller, so that nothing the caller does in a signal handler can take it
// away while the child still reads it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "kernel_abi.h"

namespace launcher_runner_internal {

enum class child_signals {
    as_inherited,         // the command gets the caller's dispositions (caught ones at default)
    with_default_signals, // and the default signals (default_signals.h) at default as well
};

// Where the child is on its way, in the word both sides wait on.
//
// | state          | set by                                   | when                              |
// |----------------|------------------------------------------|-----------------------------------|
// | echo_held      | the caller                               | before it creates a held child    |
// | echo_released  | the caller, holding stdout's lock        | the echo is partly written        |
// | echo_written   | the child, or the caller that wrote it   | the echo is out; stdout may go    |
// | abandoned      | the caller                               | a held child is not to run        |
// | echo_and_yield | the caller, holding stdout's lock        | before it creates a direct child  |
// | echo_suspended | the caller, holding stdout's lock        | before it creates a vfork child   |
// | left_memory    | the kernel; the caller after a vfork      | the child exec'd or ended |
//
// A held child waits while the word is echo_held. Released, it writes what
// is left of the echo, reports echo_written and execs. A direct or vfork
// child writes the whole echo at once and execs, and nobody waits on the
// word for it: a direct child's caller is its process's only thread, and a
// vfork child's caller is suspended until the child has left its memory.
enum child_progress : int {
    left_memory = 0,
    echo_written = 1,
    echo_released = 2,
    echo_held = 3,
    abandoned = 4,
    echo_and_yield = 5,
    echo_suspended = 6,
};

struct child_plan {
    char *argv[5];
    char *const *envp;
    iovec echo[2]; // what is left of the echo to write
    kernel_sigset caller_mask;
    child_signals signals;
    bool handlers_cleared; // by the kernel, as the child was created
    pid_t caller_pid;      // the process the child must not outlive
    int progress;          // a child_progress; the futex word of both sides
};

// Advances a vector over `done` bytes written; returns how many of its
// entries are left. Shared by the caller's write and the child's.
__attribute__((always_inline)) static inline int advance(iovec **next, int count, size_t done)
{
    iovec *part = *next;
    while (count > 0 && done >= part->iov_len) {
        done -= part->iov_len;
        part->iov_len = 0;
        ++part;
        --count;
    }
    if (count > 0) {
        part->iov_base = static_cast<char *>(part->iov_base) + done;
        part->iov_len -= done;
    }
    *next = part;
    return count;
}

} // namespace launcher_runner_internal
