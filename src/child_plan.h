// SPDX-License-Identifier: MIT
// What the child uses on its way to exec, laid out by the caller before the
// child exists, and the word through which both sides hand the echo over.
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

// How the child is made; chosen once, before it exists (choose_way in
// start_child.cpp).
enum class child_way {
    // Made before the caller takes stdout's lock, and held until the caller
    // has written the echo under it; the caller has other threads, which the
    // creation must not keep waiting for the lock.
    held,
    // Made under stdout's lock with the caller's copy of descriptor 1, and
    // held until the caller has written the echo through that copy, which
    // the child then makes its descriptor 1.
    held_under_lock,
    // Made under stdout's lock; writes the echo itself and execs at once.
    at_once,
    // Made with CLONE_VFORK under stdout's lock, and as at_once otherwise:
    // clone3 is not to be had here. The kernel suspends the caller until the
    // child has exec'd or ended.
    suspended,
};

// The hand-off of the echo, in the word both sides wait on. Every change:
//
// | from       | to          | by                          | when |
// |------------|-------------|-----------------------------|---------------------------------------|
// | (none)     | held        | the caller                  | before it makes a held child | |
// (none)     | write_rest  | the caller                  | before it makes another child         |
// | held       | go          | the caller, stdout locked   | it has written the whole echo | | held
// | write_rest  | the caller, stdout locked   | it could not write all of it          | | held |
// abandoned   | the caller                  | the child is not to run               | | write_rest
// | go          | the child                   | it has written the rest               | | any |
// left_memory | the kernel; the caller once | the child exec'd or ended             | | | | a vfork
// returns             |                                       |
//
// A held child sleeps while the word is held, and ends without writing or
// running anything once it is abandoned or its creator has gone. A caller
// that has other threads keeps stdout locked while the word is write_rest.
// The kernel's clear at exec or exit (CLONE_CHILD_CLEARTID) is what a caller
// whose wait failed waits for before it gives the stack back.
enum handoff : int {
    left_memory = 0,
    go = 1,
    write_rest = 2,
    held = 3,
    abandoned = 4,
};

// A word of the creating thread that changes, and is woken, when that
// thread ends or execs (caller.h); word is null where there is none.
struct creator_watch {
    const int *word;
    int value; // what the word holds while the thread lives in this memory
};

struct child_plan {
    char *argv[5];
    char *const *envp;
    iovec echo[2]; // what is left of the echo for the child to write
    kernel_sigset caller_mask;
    child_signals signals;
    child_way way;
    bool handlers_cleared; // by the kernel, as the child was created
    bool yield_before_exec;
    // The caller's copy of descriptor 1, for a child held under the lock;
    // -1 otherwise.
    int stdout_copy;
    creator_watch creator;
    pid_t caller_pid; // the process, as getpid() tells it in the caller
    int handoff;      // a handoff; the futex word of both sides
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
