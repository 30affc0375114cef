// SPDX-License-Identifier: MIT
// The echo written by the calling thread while it holds stdout's lock, so
// that the lock is held for no more than that write in the common case and
// no held child has to be waited for.

#include "caller_echo.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "kernel_abi.h"
#include "raw_syscall.h"

namespace launcher_runner_internal {
namespace {

void add_signal(kernel_sigset *set, int sig)
{
    const auto bit = static_cast<unsigned>(sig - 1);
    const unsigned bits_per_word = 8 * sizeof(unsigned long);
    set->bits[bit / bits_per_word] |= 1UL << (bit % bits_per_word);
}

bool has_signal(const kernel_sigset &set, int sig)
{
    const auto bit = static_cast<unsigned>(sig - 1);
    const unsigned bits_per_word = 8 * sizeof(unsigned long);
    return (set.bits[bit / bits_per_word] >> (bit % bits_per_word)) & 1UL;
}

kernel_sigset pending_signals()
{
    kernel_sigset pending = {};
    (void)raw_syscall(SYS_rt_sigpending, pointer_as_long(&pending), sizeof(kernel_sigset));
    return pending;
}

void set_mask(int how, const kernel_sigset *mask, kernel_sigset *previous)
{
    (void)raw_syscall(SYS_rt_sigprocmask, how, pointer_as_long(mask), pointer_as_long(previous),
                      sizeof(kernel_sigset));
}

// The signals a write raises: SIGPIPE where nobody reads, SIGXFSZ past a
// file-size limit.
const int raised_by_writes[] = {SIGPIPE, SIGXFSZ};

// Takes back what the write raised. They were blocked and none was pending
// before, so each one pending now is the write's.
void take_back_raised_signals()
{
    const kernel_sigset pending = pending_signals();
    const timespec now = {0, 0};
    for (const int sig : raised_by_writes) {
        if (!has_signal(pending, sig))
            continue;
        kernel_sigset only = {};
        add_signal(&only, sig);
        (void)raw_syscall(SYS_rt_sigtimedwait, pointer_as_long(&only), 0, pointer_as_long(&now),
                          sizeof(kernel_sigset));
    }
}

// What pwritev2 answers when the write would wait (EAGAIN), or when the
// descriptor or the kernel cannot write without waiting at all: EOPNOTSUPP
// for a file without the flag (regular files of ext4 on kernel 7.3),
// EINVAL and ENOSYS before Linux 4.14 or where pwritev2 is missing. EINTR
// is a write that a handler interrupted before it wrote anything.
bool could_not_write_without_waiting(long error)
{
    return error == -EAGAIN || error == -EOPNOTSUPP || error == -EINVAL || error == -ENOSYS ||
           error == -EINTR;
}

// A regular file takes a write at once, as the flush before it did; only a
// pipe, a socket or a terminal can keep one waiting on a reader.
bool stdout_is_regular_file()
{
    struct stat status;
    return fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

// Writes the vector at the descriptor's own position (offset -1, as writev)
// until it is whole or the write fails; returns the last answer.
long write_whole(iovec *next, int count, long flags)
{
    long written = 0;
    while (count > 0) {
        written =
            raw_syscall6(SYS_pwritev2, STDOUT_FILENO, pointer_as_long(next), count, -1, -1, flags);
        if (written <= 0)
            return written;
        count = advance(&next, count, static_cast<size_t>(written));
    }
    return written;
}

} // namespace

bool write_echo_from_caller(child_plan *plan)
{
    kernel_sigset write_signals = {};
    for (const int sig : raised_by_writes)
        add_signal(&write_signals, sig);
    kernel_sigset mask = {};
    set_mask(SIG_BLOCK, &write_signals, &mask);
    const kernel_sigset pending_before = pending_signals();
    if (has_signal(pending_before, SIGPIPE) || has_signal(pending_before, SIGXFSZ)) {
        set_mask(SIG_SETMASK, &mask, nullptr);
        return false;
    }
    long written = write_whole(plan->echo, 2, rwf_nowait);
    bool done = written >= 0 && plan->echo[1].iov_len == 0;
    if (!done && (written >= 0 || could_not_write_without_waiting(written)) &&
        stdout_is_regular_file()) {
        written = write_whole(plan->echo, 2, 0);
        done = true;
    }
    if (written == -EPIPE || written == -EFBIG)
        take_back_raised_signals();
    set_mask(SIG_SETMASK, &mask, nullptr);
    // Any other failure would fail the child's write as well.
    return done || (written < 0 && !could_not_write_without_waiting(written));
}

} // namespace launcher_runner_internal
