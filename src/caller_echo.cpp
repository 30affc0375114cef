// SPDX-License-Identifier: MIT
// The echo written by the calling thread while it holds stdout's lock, so
// that no child has to be woken and waited for to write it, and a wait for
// a slow reader happens in the caller, with its own mask, where a signal can
// end it, and before a child is made or let go.

#include "caller_echo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

// The answers that the child's writev to the same open file would get as
// well, so that nobody need try again.
bool fails_for_the_child_too(long answer)
{
    return answer == -EPIPE || answer == -EFBIG || answer == -ENOSPC || answer == -EDQUOT ||
           answer == -EBADF || answer == -EIO;
}

// A regular file takes a write at once, as the flush before it did; only a
// pipe, a socket or a terminal can keep one waiting on a reader.
bool is_regular_file(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Whether a descriptor that takes no write now can be waited on until it
// does: one open for writing on a pipe, a socket or a terminal, which say so
// when they have room. Any other (one open for reading only, say) may never
// say so, and its write fails at once.
bool may_become_writable(int fd)
{
    const long flags = raw_syscall(SYS_fcntl, fd, F_GETFL);
    struct stat status;
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &status) != 0)
        return false;
    return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode);
}

// One write at the descriptor's own position (offset -1, as writev).
long write_once(int fd, const iovec *vector, int count, long flags)
{
    return raw_syscall6(SYS_pwritev2, fd, pointer_as_long(vector), count, -1, -1, flags);
}

// What is known of the write so far.
enum class echo_state { written, failed_for_both, to_wait, for_the_child };

// One step of the echo, with SIGPIPE and SIGXFSZ blocked for it alone.
echo_state write_step(iovec **next, int *count, int fd)
{
    kernel_sigset write_signals = {};
    for (const int sig : raised_by_writes)
        add_signal(&write_signals, sig);
    kernel_sigset mask = {};
    set_mask(SIG_BLOCK, &write_signals, &mask);
    const kernel_sigset pending_before = pending_signals();
    if (has_signal(pending_before, SIGPIPE) || has_signal(pending_before, SIGXFSZ)) {
        set_mask(SIG_SETMASK, &mask, nullptr);
        return echo_state::for_the_child;
    }
    echo_state state = echo_state::for_the_child;
    long answer = write_once(fd, *next, *count, rwf_nowait);
    // Regular files of many file systems take no RWF_NOWAIT (EOPNOTSUPP),
    // and a kernel before Linux 4.14 no pwritev2 or no flag (ENOSYS,
    // EINVAL).
    if ((answer == -EOPNOTSUPP || answer == -EINVAL || answer == -ENOSYS) && is_regular_file(fd))
        answer = write_once(fd, *next, *count, 0);
    if (answer > 0) {
        *count = advance(next, *count, static_cast<size_t>(answer));
        state = *count == 0 ? echo_state::written : echo_state::to_wait;
    } else if (answer == -EAGAIN || answer == -EINTR) {
        state = echo_state::to_wait;
    } else if (fails_for_the_child_too(answer)) {
        state = echo_state::failed_for_both;
    }
    if (answer == -EPIPE || answer == -EFBIG)
        take_back_raised_signals();
    set_mask(SIG_SETMASK, &mask, nullptr);
    return state;
}

} // namespace

void wait_until_writable(int fd)
{
    pollfd output = {fd, POLLOUT, 0};
    const timespec now = {0, 0};
    if (raw_syscall(SYS_ppoll, pointer_as_long(&output), 1, pointer_as_long(&now), 0) != 0 ||
        !may_become_writable(fd))
        return;
    while (raw_syscall(SYS_ppoll, pointer_as_long(&output), 1, 0, 0) == -EINTR) {
    }
}

bool write_echo_from_caller(child_plan *plan, int fd)
{
    iovec *next = plan->echo;
    int count = 2;
    for (;;) {
        switch (write_step(&next, &count, fd)) {
        case echo_state::written:
        case echo_state::failed_for_both: return true;
        case echo_state::to_wait: wait_until_writable(fd); break;
        case echo_state::for_the_child: wait_until_writable(fd); return false;
        }
    }
}

} // namespace launcher_runner_internal
