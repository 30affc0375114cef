// SPDX-License-Identifier: MIT
// The kernel's struct sigaction for library_host, which is C: the one
// definition of it, src/kernel_abi.h, is C++. Nothing here needs the C++
// runtime, so the host still links as the C program it is.
#include <sys/syscall.h>
#include <unistd.h>

#include "../../src/kernel_abi.h"
#include "library_host.h"

extern "C" int copy_signal_action(int from, int to)
{
    kernel_sigaction action{};
    if (syscall(SYS_rt_sigaction, from, nullptr, &action, sizeof action.mask) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_rt_sigaction, to, &action, nullptr, sizeof action.mask));
}
