// SPDX-License-Identifier: MIT
// hostile_start PROGRAM [ARG...]: execs PROGRAM with every signal the kernel
// has, but SIGKILL and SIGSTOP, ignored and blocked; the C library's two
// internal signals included, which is what make and posix_spawn hand on in
// part. The suite runs under it to show that no test relies on the state
// it was started in.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../../src/kernel_abi.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: hostile_start PROGRAM [ARG...]\n");
        return 2;
    }
    for (int sig = 1; sig <= last_signal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        kernel_sigaction action{};
        action.handler = SIG_IGN;
        if (syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(kernel_sigset)) != 0) {
            (void)std::fprintf(stderr, "hostile_start: ignoring signal %d: %s\n", sig,
                               std::strerror(errno));
            return 2;
        }
    }
    kernel_sigset every{};
    for (unsigned long &word : every.bits)
        word = ~0UL;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &every, nullptr, sizeof every) != 0) {
        (void)std::fprintf(stderr, "hostile_start: blocking: %s\n", std::strerror(errno));
        return 2;
    }
    execvp(argv[1], argv + 1);
    (void)std::fprintf(stderr, "hostile_start: exec %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
