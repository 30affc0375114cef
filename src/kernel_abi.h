// SPDX-License-Identifier: MIT
// The kernel's own structures and entry points that the child needs, laid out
// as the system calls take them on each architecture. Everything here depends
// on the architecture; the child's logic does not.
#pragma once

#include <stdint.h>
#include <sys/syscall.h>

#include "raw_syscall.h"

#if defined(__mips__)
#error "the kernel's struct sigaction has another layout on this architecture"
#endif

const int last_signal = 64;

// futex(2) operations, the same on every architecture (linux/futex.h, which
// not every C library's headers carry).
const int futex_wait = 0;
const int futex_wake = 1;

// The kernel's signal set and struct sigaction, as rt_sigaction and
// rt_sigprocmask take them. The C libraries' own types are larger, and their
// wrappers refuse the signals the libraries keep for themselves (32 and 33 on
// glibc), which the child must reset like any other.
struct kernel_sigset {
    unsigned long bits[last_signal / (8 * sizeof(unsigned long))];
};

// Only the handler is read or set here; the other fields are the kernel's
// layout, copied back as they were read.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags; // cppcheck-suppress unusedStructMember
    void (*restorer)();  // cppcheck-suppress unusedStructMember
    kernel_sigset mask;  // cppcheck-suppress unusedStructMember
};

#if defined(__x86_64__)
#define LAUNCHER_HAVE_CLONE3 1

#ifndef SYS_clone3
#define SYS_clone3 435
#endif

// clone3's arguments, in the layout of its first version (Linux 5.3).
struct clone3_args {
    uint64_t flags;
    uint64_t pidfd; // cppcheck-suppress unusedStructMember
    uint64_t child_tid;
    uint64_t parent_tid; // cppcheck-suppress unusedStructMember
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls; // cppcheck-suppress unusedStructMember
};

// CLONE_CLEAR_SIGHAND (Linux 5.5): the kernel sets every caught signal to
// its default in the child, ignored ones untouched, which is what the child
// would otherwise do with one rt_sigaction query per signal.
const uint64_t clone_clear_sighand = 0x100000000ULL;

// The child leaves clone3 on its own stack, where no frame of this function
// exists, so its first instructions are written out here: straight into
// entry, which never returns. Returns the child's pid or -errno.
inline long clone3_into(clone3_args *args, int (*entry)(void *), void *argument)
{
    long result;
    __asm__ volatile("syscall\n\t"
                     "testq %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "movq %[argument], %%rdi\n\t"
                     "callq *%[entry]\n\t"
                     "ud2\n"
                     "1:"
                     : "=a"(result)
                     : "a"(SYS_clone3), "D"(args),
                       "S"(sizeof *args), [entry] "r"(entry), [argument] "r"(argument)
                     : "rcx", "r11", "memory", "cc");
    return result;
}
#endif
