// SPDX-License-Identifier: MIT
// The echo written by the calling thread, stdout locked.
#pragma once

#include "child_plan.h"

namespace launcher_runner_internal {

// Writes the plan's echo to descriptor 1 as far as it takes it without
// waiting (pipes, sockets and /dev/null on recent kernels), and whole to a
// regular file. SIGPIPE and SIGXFSZ are blocked for those writes, which
// cannot last, and one they raised is taken back, so the caller neither gets
// one nor loses one; where one of them is pending already, it could not be
// told from one a write raised, and nothing is written. Returns true when
// the echo is done with: written whole, or failed in a way the child's write
// would fail as well. Otherwise plan->echo holds what is left, for the child
// to write.
bool write_echo_from_caller(child_plan *plan);

} // namespace launcher_runner_internal
