// SPDX-License-Identifier: MIT
// The code that runs in the child while it shares the caller's memory.
#pragma once

namespace launcher_runner_internal {

// The child's entry, given its child_plan; entered with every signal
// blocked, it never returns. It ends at once when the caller's process is
// gone, and is killed when the creating thread ends before its exec; then
// it follows the plan's progress (child_plan.h) to its echo and its exec of
// "/bin/sh -c -- command_line", or writes "error" and ends with 127 when the
// shell cannot start.
int child_main(void *argument);

} // namespace launcher_runner_internal
