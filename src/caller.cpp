// SPDX-License-Identifier: MIT
// What the runner knows of its caller (caller.h).

#include "caller.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define LAUNCHER_KNOWS_SINGLE_THREADED 1
#endif

#include "futex.h"
#include "kernel_abi.h"
#include "raw_syscall.h"

namespace launcher_runner_internal {
namespace {

bool learned_clone3_unavailable;
bool learned_stdout_not_comparable;
// 0 until probed, then 1 (futex_waitv answers) or -1 (it does not).
int waitv_answers;

bool learned(const bool &fact)
{
    return __atomic_load_n(&fact, __ATOMIC_RELAXED);
}

void learn(bool &fact)
{
    __atomic_store_n(&fact, true, __ATOMIC_RELAXED);
}

} // namespace

// The program's own copy of the runner knows it starts no thread; glibc
// says whether a thread was ever started; elsewhere other threads are
// assumed.
bool caller_is_alone()
{
#if defined(LAUNCHER_SINGLE_THREADED_PROGRAM)
    return true;
#elif defined(LAUNCHER_KNOWS_SINGLE_THREADED)
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

pid_t calling_thread()
{
    return static_cast<pid_t>(raw_syscall(SYS_gettid));
}

creator_watch watch_calling_thread()
{
#if defined(LAUNCHER_HAVE_CLONE3)
    // The kernel writes the address as a pointer of its own size: 8 bytes
    // for a 32-bit process on a 64-bit kernel, into a little-endian word on
    // each of these architectures.
    uint64_t address = 0;
    if (raw_syscall(SYS_prctl, pr_get_tid_address, pointer_as_long(&address)) != 0)
        return {nullptr, 0};
    const int *word = nullptr;
    memcpy(&word, &address, sizeof word);
    if (word == nullptr)
        return {nullptr, 0};
    const int id = static_cast<int>(calling_thread());
    // A word that holds something else (a lock of the C library's, shared
    // by its threads) says nothing of this thread.
    if (load_word(word) != id)
        return {nullptr, 0};
    return {word, id};
#else
    // Elsewhere the word's address comes back in a layout not checked here.
    return {nullptr, 0};
#endif
}

bool can_wait_on_both_words()
{
    int known = __atomic_load_n(&waitv_answers, __ATOMIC_RELAXED);
    if (known == 0) {
        // Expecting what the words do not hold returns at once: EAGAIN
        // where the call exists, another answer (ENOSYS, or a filter's)
        // where it does not.
        const int word = 0;
        known = sleep_on_either(&word, 1, &word, 1) == -EAGAIN ? 1 : -1;
        __atomic_store_n(&waitv_answers, known, __ATOMIC_RELAXED);
    }
    return known > 0;
}

bool clone3_unavailable()
{
    return learned(learned_clone3_unavailable);
}

void learn_clone3_unavailable()
{
    learn(learned_clone3_unavailable);
}

bool stdout_not_comparable()
{
    return learned(learned_stdout_not_comparable);
}

void learn_stdout_not_comparable()
{
    learn(learned_stdout_not_comparable);
}

} // namespace launcher_runner_internal
