// SPDX-License-Identifier: MIT
// The echo written by the calling thread, stdout locked.
#pragma once

#include "child_plan.h"

namespace launcher_runner_internal {

// Writes the plan's echo to fd, the caller's copy of descriptor 1, without
// ever blocking a signal across a wait: each write is one that cannot wait
// (pwritev2 with RWF_NOWAIT), and between them the thread waits with ppoll,
// its own mask in force, until the descriptor takes more. A regular file,
// which never waits on a reader, takes a plain write. SIGPIPE and SIGXFSZ
// are blocked for each write, and one a write raised is taken back, so the
// caller neither gets one nor loses one.
//
// Returns true when the echo is done with: written whole, or failed as the
// child's own write to the same open file would fail (no reader, a full
// disk, a file-size limit, a descriptor not open for writing, an I/O error).
// Otherwise plan->echo holds what is left for the child to write, and the
// descriptor is writable at return: it cannot be written without waiting (a
// FIFO, a terminal, a kernel before Linux 4.14), a write was refused for a
// reason of the caller's own (a seccomp filter, a security module), or a
// SIGPIPE or SIGXFSZ was pending already, which could not be told from one
// a write raised.
bool write_echo_from_caller(child_plan *plan, int fd);

// Returns once fd can be written to, at once where it is not open or is of
// a kind that may never say so (open for reading only, say); the mask is the
// caller's. Not a cancellation point.
void wait_until_writable(int fd);

} // namespace launcher_runner_internal
