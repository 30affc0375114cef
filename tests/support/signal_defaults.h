// SPDX-License-Identifier: MIT
// The signal state a fresh login shell hands its commands, for a forked child
// before it execs what a test or a benchmark measures. (glibc's posix_spawn
// would leave its two internal signals ignored, so children are forked and
// exec'd by hand.)
#pragma once

#include <signal.h>

// Every signal at its default action and none blocked.
inline void reset_every_signal()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            (void)signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}
