// SPDX-License-Identifier: MIT
// The kernel's own structures and constants that the child needs, laid out
// as the system calls take them on each architecture. Everything here depends
// on the architecture; the child's logic does not. The layouts are Linux's,
// from the files named at each; an architecture not named here is refused
// rather than guessed at.
#pragma once

#include <stdint.h>
#include <sys/syscall.h>

#if defined(__alpha__) || defined(__sparc__)
// Both take the signal trampoline as an argument of rt_sigaction of its own
// (arch/alpha/kernel/signal.c, arch/sparc/kernel/sys_sparc_{32,64}.c), with
// struct sigaction and signal sets of their own, and they are not ported.
#error "alpha, sparc: rt_sigaction takes the trampoline as an argument; not ported"
#elif defined(__x86_64__) && defined(__ILP32__)
#error "x32 system calls need __X32_SYSCALL_BIT and the 64-bit struct sigaction: not ported"
#elif defined(__GNUC__) &&                                                                         \
    !(defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) ||      \
      defined(__powerpc__) || defined(__s390__) || defined(__riscv) || defined(__mips__))
// (An analyser that predefines no compiler at all, as cppcheck, reads the
// generic layout.)
#error "this architecture's struct sigaction and signal count are not known here"
#endif

// The kernel's signal count, _NSIG: 128 on MIPS
// (arch/mips/include/uapi/asm/signal.h), 64 on the others here
// (include/uapi/asm-generic/signal.h and arch/{x86,arm,powerpc,s390}/
// include/uapi/asm/signal.h). rt_sigaction and rt_sigprocmask refuse any
// other size of signal set with EINVAL.
#if defined(__mips__)
const int last_signal = 128;
#else
const int last_signal = 64;
#endif

// pwritev2's flag for a write that must not wait (include/uapi/linux/fs.h),
// the same on every architecture.
const long rwf_nowait = 0x00000008;

// kcmp(2)'s comparison of two open files (linux/kcmp.h).
const int kcmp_file = 0;

// futex(2) operations, the same on every architecture (linux/futex.h, which
// not every C library's headers carry).
const int futex_wait = 0;
const int futex_wake = 1;

// futex_waitv(2) (Linux 5.16), one number on every architecture
// (include/uapi/asm-generic/unistd.h, arch/x86/entry/syscalls/), and its
// struct futex_waitv (linux/futex.h): 64-bit fields on every architecture.
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
struct futex_waiter {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};
// FUTEX2_SIZE_U32; without FUTEX2_PRIVATE the wait is a shared one.
const uint32_t futex2_size_u32 = 0x02;

// prctl(2)'s PR_GET_TID_ADDRESS (linux/prctl.h): the calling thread's
// clear-child-tid word, which the kernel sets to 0, and wakes, when the
// thread ends or execs.
const int pr_get_tid_address = 40;

// The kernel's signal set, sigset_t of the headers above: _NSIG bits in
// unsigned longs (for a 32-bit process on a 64-bit kernel, compat_sigset_t
// of include/linux/compat.h: the same bits in 32-bit words). The C libraries'
// own sigset_t is larger, and their wrappers refuse the signals the libraries
// keep for themselves (32 and 33 on glibc), which the child must reset like
// any other.
struct kernel_sigset {
    unsigned long bits[last_signal / (8 * sizeof(unsigned long))];
};
static_assert(sizeof(kernel_sigset) * 8 == last_signal, "one bit per signal");

// The kernel's struct sigaction as rt_sigaction reads and writes it: struct
// sigaction of include/linux/signal_types.h (compat_sigaction of
// include/linux/compat.h for a 32-bit process on a 64-bit kernel, with the
// same fields). Only the handler is read or set here; the other fields are
// copied back as they were read.
#if defined(__mips__)
// __ARCH_HAS_IRIX_SIGACTION (arch/mips/include/asm/signal.h): an unsigned int
// of flags first, then the handler, no restorer; the uapi header's struct
// sigaction is the same.
// qemu-user's o32 model of it carries a restorer word after the mask and
// writes it back with the old action, so a word of room follows: the kernel
// neither reads nor writes past the mask.
struct kernel_sigaction {
    unsigned int flags; // cppcheck-suppress unusedStructMember
    void (*handler)(int);
    kernel_sigset mask;     // cppcheck-suppress unusedStructMember
    unsigned long emulator; // cppcheck-suppress unusedStructMember
};
#elif defined(__riscv)
// The generic layout without __ARCH_HAS_SA_RESTORER: riscv has no
// SA_RESTORER (its asm/signal.h is include/uapi/asm-generic/signal.h).
// qemu-user's riscv64 model of it carries a restorer word all the same and
// writes one word past the mask with the old action, so a word of room
// follows, as for mips: the kernel neither reads nor writes past the mask.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;    // cppcheck-suppress unusedStructMember
    kernel_sigset mask;     // cppcheck-suppress unusedStructMember
    unsigned long emulator; // cppcheck-suppress unusedStructMember
};
#else
// The generic layout with __ARCH_HAS_SA_RESTORER, which x86, arm, powerpc and
// s390 define in arch/*/include/asm/signal.h and arm64 through SA_RESTORER
// in arch/arm64/include/uapi/asm/signal.h (include/asm-generic/signal.h).
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags; // cppcheck-suppress unusedStructMember
    void (*restorer)();  // cppcheck-suppress unusedStructMember
    kernel_sigset mask;  // cppcheck-suppress unusedStructMember
};
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
#define LAUNCHER_HAVE_CLONE3 1

// The same number on every architecture that has it (include/uapi/asm-
// generic/unistd.h, arch/x86/entry/syscalls/syscall_{32,64}.tbl).
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

// clone3's arguments, struct clone_args of include/uapi/linux/sched.h in
// the layout of its first version (Linux 5.3): 64-bit fields on every
// architecture, 32-bit processes included.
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

#endif
