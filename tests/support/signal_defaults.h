// SPDX-License-Identifier: MIT
// The signal state a fresh login shell hands its commands, for a forked child
// before it execs what a test or a benchmark measures. Whatever the test
// process itself inherited (make and posix_spawn leave glibc's two internal
// signals ignored, nohup leaves SIGHUP ignored, a harness may block or
// ignore anything) goes: the dispositions are set through the kernel, since
// the C library's sigaction refuses the signals it keeps for itself.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../../src/kernel_abi.h"

// Every signal the kernel has at its default action and none blocked.
inline void reset_every_signal()
{
    for (int sig = 1; sig <= last_signal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        kernel_sigaction action{};
        action.handler = SIG_DFL;
        (void)syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(kernel_sigset));
    }
    const kernel_sigset none{};
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(kernel_sigset));
}
