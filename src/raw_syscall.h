// SPDX-License-Identifier: MIT
// System calls made without the C library where their entry is written out
// here (x86-64, i386, arm64): they return -errno on failure and write
// nothing else, errno included. The child that shares its caller's memory
// must not touch the caller's errno, and must not run code that a sanitizer
// or the C library may have wrapped. Elsewhere they go through the C
// library's syscall(), which writes errno: there the caller saves and
// restores its errno around the child. Every file that includes this one
// gets its own copy of each, inlined, so that the child's uninstrumented
// code never calls an instrumented copy of another file.
#pragma once

#include <errno.h>
#include <unistd.h>

#define LAUNCHER_RAW_SYSCALL __attribute__((always_inline)) static inline

#if defined(__x86_64__)

LAUNCHER_RAW_SYSCALL long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

// The six-argument entry, for the calls of the parent that need them.
LAUNCHER_RAW_SYSCALL long raw_syscall6(long nr, long a, long b, long c, long d, long e, long f)
{
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

#elif defined(__i386__)

// int $0x80 is used rather than the C library's vsyscall entry, so that
// nothing of the library runs. The compiler keeps ebx, the PIC register,
// around it.
LAUNCHER_RAW_SYSCALL long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result;
    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d)
                     : "memory");
    return result;
}

#elif defined(__aarch64__)

LAUNCHER_RAW_SYSCALL long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

LAUNCHER_RAW_SYSCALL long raw_syscall6(long nr, long a, long b, long c, long d, long e, long f)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory");
    return x0;
}

#else

// Elsewhere through the C library; the caller restores errno afterwards.
LAUNCHER_RAW_SYSCALL long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
    const long result = syscall(nr, a, b, c, d);
    return result == -1 ? -errno : result;
}

#endif

#if !defined(__x86_64__) && !defined(__aarch64__)
// Six arguments through the C library everywhere else (i386's sixth goes in
// ebp, which the compiler may hold the frame in). Only the parent makes these
// calls, and restores errno afterwards.
LAUNCHER_RAW_SYSCALL long raw_syscall6(long nr, long a, long b, long c, long d, long e, long f)
{
    const long result = syscall(nr, a, b, c, d, e, f);
    return result == -1 ? -errno : result;
}
#endif

// A pointer as a system call's argument.
template <typename T> LAUNCHER_RAW_SYSCALL long pointer_as_long(T *pointer)
{
    return reinterpret_cast<long>(pointer);
}
