// SPDX-License-Identifier: MIT
// The futex operations that the caller and the child use on the words they
// share. Every one is a shared futex, not a private one: the kernel's own
// wakes, when a thread leaves its memory (CLONE_CHILD_CLEARTID, and the
// clear-child-tid word of a thread that ends or execs), are shared ones,
// which a private waiter would not hear. All are raw system calls, so that
// the child may use them, and none is a cancellation point.
#pragma once

#include <stdint.h>
#include <sys/syscall.h>

#include "kernel_abi.h"
#include "raw_syscall.h"

namespace launcher_runner_internal {

__attribute__((always_inline)) static inline int load_word(const int *word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

__attribute__((always_inline)) static inline void store_word(int *word, int value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// Sleeps while *word holds `expected`, or until woken or interrupted.
__attribute__((always_inline)) static inline void sleep_on(const int *word, int expected)
{
    (void)raw_syscall(SYS_futex, pointer_as_long(word), futex_wait, expected, 0);
}

// Wakes whoever sleeps on the word, every one of them.
__attribute__((always_inline)) static inline void wake_all(const int *word)
{
    (void)raw_syscall(SYS_futex, pointer_as_long(word), futex_wake, 0x7fffffff);
}

// Returns once the word no longer holds `from`, with what it holds then.
__attribute__((always_inline)) static inline int wait_while(const int *word, int from)
{
    int now;
    while ((now = load_word(word)) == from)
        sleep_on(word, from);
    return now;
}

// Sleeps while both words hold what is expected of them, until either
// changes and is woken, or a signal interrupts; one atomic check of both, so
// that no wake of either is lost (futex_waitv, Linux 5.16). Returns 0, or
// -errno: EAGAIN when a word held something else already, ENOSYS where the
// kernel lacks the call.
__attribute__((always_inline)) static inline long
sleep_on_either(const int *first, int first_expected, const int *second, int second_expected)
{
    // Field by field: an initialiser "= {}" may be a call to memset, which
    // the child must not make.
    futex_waiter waiters[2];
    waiters[0].value = static_cast<uint32_t>(first_expected);
    waiters[0].address = reinterpret_cast<uintptr_t>(first);
    waiters[0].flags = futex2_size_u32;
    waiters[0].reserved = 0;
    waiters[1].value = static_cast<uint32_t>(second_expected);
    waiters[1].address = reinterpret_cast<uintptr_t>(second);
    waiters[1].flags = futex2_size_u32;
    waiters[1].reserved = 0;
    return raw_syscall(SYS_futex_waitv, pointer_as_long(waiters), 2, 0, 0);
}

} // namespace launcher_runner_internal
