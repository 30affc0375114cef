// SPDX-License-Identifier: MIT
// The code that runs in the child while it shares the caller's memory.
#pragma once

namespace launcher_runner_internal {

// The child's entry, given its child_plan; entered with every signal
// blocked, it never returns. It is killed when the thread that created it
// ends before its exec, and ends at once, without writing or running
// anything, when that thread has ended or exec'd already, or does so while
// the child is held; then it follows the plan's hand-off (child_plan.h) to
// its exec of "/bin/sh -c -- command_line", or writes "error" and ends with
// 127 when the shell cannot start.
int child_main(void *argument);

} // namespace launcher_runner_internal
