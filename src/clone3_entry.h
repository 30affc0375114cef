// SPDX-License-Identifier: MIT
// The entry into clone3 for a child that shares the caller's memory. The C
// library offers no wrapper for clone3, so the entry is written out in
// assembly for each architecture that has it, as raw_syscall.h writes out the
// plain system calls.
#pragma once

#include "kernel_abi.h"

#if defined(LAUNCHER_HAVE_CLONE3)

// The child leaves clone3 on its own stack, where no frame of this function
// exists, so its first instructions are written out here, and they go
// straight into entry, which never returns; each clears the frame pointer, so
// that a backtrace of the child ends there. The kernel starts the child at
// the top of the given stack (16-byte aligned) with the parent's registers
// but the result. Under control-flow protection the indirect call lands on
// entry's own landing pad (endbr64; bti c or paciasp), which the compiler
// gives every function whose address is taken, and the kernel gives a
// CLONE_VM child without CLONE_VFORK a shadow stack of its own; nothing
// returns here.
// Returns the child's pid or -errno.
__attribute__((always_inline)) static inline long clone3_into(clone3_args *args,
                                                              int (*entry)(void *), void *argument)
{
#if defined(__x86_64__)
    // syscall keeps every register but rax, rcx and r11. The entry and its
    // argument are in registers of their own, so that clearing the frame
    // pointer cannot take either away.
    long result;
    register long entry_register __asm__("r12") = reinterpret_cast<long>(entry);
    register long argument_register __asm__("r13") = reinterpret_cast<long>(argument);
    __asm__ volatile("syscall\n\t"
                     "testq %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "xorl %%ebp, %%ebp\n\t"
                     "movq %%r13, %%rdi\n\t"
                     "callq *%%r12\n\t"
                     "ud2\n"
                     "1:"
                     : "=a"(result)
                     : "a"(SYS_clone3), "D"(args), "S"(sizeof *args), "r"(entry_register),
                       "r"(argument_register)
                     : "rcx", "r11", "memory", "cc");
    return result;
#elif defined(__i386__)
    // int $0x80 keeps every register but eax. The argument goes on the
    // stack, which is 16-byte aligned at the call as the i386 ABI wants.
    long result;
    __asm__ volatile("int $0x80\n\t"
                     "testl %%eax, %%eax\n\t"
                     "jnz 1f\n\t"
                     "xorl %%ebp, %%ebp\n\t"
                     "subl $12, %%esp\n\t"
                     "pushl %%edi\n\t"
                     "calll *%%esi\n\t"
                     "ud2\n"
                     "1:"
                     : "=a"(result)
                     : "a"(SYS_clone3), "b"(args), "c"(sizeof *args), "S"(entry), "D"(argument)
                     : "memory", "cc");
    return result;
#elif defined(__aarch64__)
    // svc keeps every register but x0; the frame chain ends in the child.
    register long x8 __asm__("x8") = SYS_clone3;
    register long x0 __asm__("x0") = reinterpret_cast<long>(args);
    register long x1 __asm__("x1") = sizeof *args;
    register long x2 __asm__("x2") = reinterpret_cast<long>(entry);
    register long x3 __asm__("x3") = reinterpret_cast<long>(argument);
    __asm__ volatile("svc 0\n\t"
                     "cbnz x0, 1f\n\t"
                     "mov x29, xzr\n\t"
                     "mov x0, x3\n\t"
                     "blr x2\n\t"
                     "brk #0\n"
                     "1:"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3)
                     : "x30", "memory", "cc");
    return x0;
#else
#error "LAUNCHER_HAVE_CLONE3 is set for an architecture without a clone3 entry here"
#endif
}

#endif
