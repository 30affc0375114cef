// SPDX-License-Identifier: MIT
// The child is created with clone3 or clone(CLONE_VM) on a stack mapped for
// it. No copy of the caller's page tables is made, so the cost does not grow
// with the caller's memory, and nothing of the caller's own stack is used.
// The child runs in the caller's memory until it execs, so it makes only raw
// system calls on data prepared beforehand: no stdio, no heap, no lock, no
// errno, and no handler of the caller may ever run in it.
//
// Where clone3 is available the child is created first and then held before
// its echo, waiting on a futex word, so that the caller takes stdout's lock
// only for its flush and the echo's write, and the creation of the child
// happens outside it. The kernel clears that word when the child leaves the
// caller's memory (CLONE_CHILD_CLEARTID), at exec or exit. The plan and the
// word live in the child's own stack mapping, so the calling thread blocks
// its signals only for the clone3 call and waits for the child with its own
// mask.

#include "spawn_shell.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "clone3_entry.h"
#include "kernel_abi.h"
#include "raw_syscall.h"
#include "undone_ignores.h"

// Both sides read the plan through the same pointer; the type is complete
// here only.
struct child_plan {
    char *argv[5];
    char *const *envp;
    iovec echo[2];
    kernel_sigset caller_mask;
    child_signals signals;
    bool handlers_cleared; // by the kernel, as the child was created
    int progress;          // a child_progress; the futex word of both sides
};

namespace {

const char shell_path[] = "/bin/sh";
const int shell_not_started_status = 127;

// The child's own functions are not instrumented. A sanitizer must not mark
// the child's frames in its shadow of the caller's memory, which the child
// shares and never gets to clean up, since it leaves by exec or exit.
#define CHILD_CODE __attribute__((no_sanitize("address")))

// Where the child is on its way, in the word both sides wait on.
enum child_progress : int {
    left_memory = 0,   // set by the kernel: the child exec'd or ended
    echo_written = 1,  // by the child, or by the parent that wrote it all; stdout may be unlocked
    echo_released = 2, // set by the parent, which holds stdout's lock and has flushed it
    echo_held = 3,     // set by the parent before a held child exists
    abandoned = 4,     // set by the parent; the child ends without writing
};

template <typename T> long pointer_as_long(T *pointer)
{
    return reinterpret_cast<long>(pointer);
}

CHILD_CODE long get_or_set_action(int sig, const kernel_sigaction *action,
                                  kernel_sigaction *previous)
{
    return raw_syscall(SYS_rt_sigaction, sig, pointer_as_long(action), pointer_as_long(previous),
                       sizeof(kernel_sigset));
}

CHILD_CODE void set_handler(int sig, void (*handler)(int), kernel_sigaction *previous = nullptr)
{
    kernel_sigaction action = {};
    action.handler = handler;
    (void)get_or_set_action(sig, &action, previous);
}

CHILD_CODE void set_mask(const kernel_sigset *mask, kernel_sigset *previous = nullptr)
{
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, pointer_as_long(mask),
                      pointer_as_long(previous), sizeof(kernel_sigset));
}

// What exec does to caught signals, done before anything can be delivered.
// Caught signals become default; ignored and default ones stay as they are.
CHILD_CODE void reset_caught_handlers()
{
    for (int sig = 1; sig <= last_signal; ++sig) {
        kernel_sigaction current = {};
        if (get_or_set_action(sig, nullptr, &current) != 0)
            continue;
        if (current.handler != SIG_DFL && current.handler != SIG_IGN)
            set_handler(sig, SIG_DFL);
    }
}

// The futex operations are shared ones, not private: the kernel's wake at
// the child's exec or exit is a shared one, which a private waiter would not
// hear.
CHILD_CODE void wake(int *word)
{
    (void)raw_syscall(SYS_futex, pointer_as_long(word), futex_wake, 1);
}

// Returns once the word no longer holds `from`, with the value it holds then.
CHILD_CODE int wait_while(int *word, int from)
{
    int now;
    while ((now = __atomic_load_n(word, __ATOMIC_ACQUIRE)) == from)
        (void)raw_syscall(SYS_futex, pointer_as_long(word), futex_wait, from, 0);
    return now;
}

// Waits until descriptor 1 can be written to again; the mask is the caller's.
CHILD_CODE void wait_until_writable()
{
    pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    (void)raw_syscall(SYS_ppoll, pointer_as_long(&output), 1, 0, 0);
}

// Writes the vector whole, advancing it over partial writes. A descriptor
// left non-blocking by another process that shares it is waited on until it
// takes more. Any other error ends the write, since the echo is best effort
// and must never stop the shell from starting.
CHILD_CODE void write_all(iovec *next, int count)
{
    while (count > 0) {
        const long written = raw_syscall(SYS_writev, STDOUT_FILENO, pointer_as_long(next), count);
        if (written == -EINTR)
            continue;
        if (written == -EAGAIN) {
            wait_until_writable();
            continue;
        }
        if (written <= 0)
            return;
        auto done = static_cast<size_t>(written);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

// A write that cannot be made must cost the line, never the command, so
// SIGPIPE (no reader) and SIGXFSZ (a file-size limit) are ignored around it.
// Ignoring them once more afterwards drops one that the caller's mask kept
// pending, which would otherwise kill the shell as soon as it unblocks
// signals. The actions they had are left in the two given places.
CHILD_CODE void write_ignoring_pipe_and_size_signals(iovec *vector, int count,
                                                     kernel_sigaction *pipe_action,
                                                     kernel_sigaction *xfsz_action)
{
    set_handler(SIGPIPE, SIG_IGN, pipe_action);
    set_handler(SIGXFSZ, SIG_IGN, xfsz_action);
    write_all(vector, count);
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGXFSZ, SIG_IGN);
}

// The echo, reported as soon as it is written, since the caller's stdout
// stays locked until then; the shell then gets SIGPIPE and SIGXFSZ as they
// were.
CHILD_CODE void write_echo(child_plan *plan)
{
    iovec echo[2] = {plan->echo[0], plan->echo[1]};
    kernel_sigaction pipe_action;
    kernel_sigaction xfsz_action;
    write_ignoring_pipe_and_size_signals(echo, 2, &pipe_action, &xfsz_action);
    __atomic_store_n(&plan->progress, echo_written, __ATOMIC_RELEASE);
    wake(&plan->progress);
    // The parent waits on this CPU more often than not, and would otherwise
    // wait behind the exec, holding stdout's lock for every other caller.
    (void)raw_syscall(SYS_sched_yield);
    (void)get_or_set_action(SIGPIPE, &pipe_action, nullptr);
    (void)get_or_set_action(SIGXFSZ, &xfsz_action, nullptr);
}

// The line written when the shell cannot start. The status must stay 127
// even when nobody reads it, and the child ends next, so the two actions are
// not put back.
CHILD_CODE void write_error_line()
{
    static const char error_text[] = "error\n";
    iovec error_line = {const_cast<char *>(error_text), sizeof error_text - 1};
    kernel_sigaction pipe_action;
    kernel_sigaction xfsz_action;
    write_ignoring_pipe_and_size_signals(&error_line, 1, &pipe_action, &xfsz_action);
}

// exit_group, not exit(): the caller's atexit handlers and stdio buffers are
// the caller's and must not run or be flushed here.
[[noreturn]] CHILD_CODE void end_child()
{
    for (;;)
        (void)raw_syscall(SYS_exit_group, shell_not_started_status);
}

// Entered with every signal blocked; never returns.
CHILD_CODE int child_main(void *argument)
{
    auto *plan = static_cast<child_plan *>(argument);

    if (!plan->handlers_cleared)
        reset_caught_handlers();
    if (plan->signals == child_signals::ignores_undone)
        for (const int sig : signals_with_ignores_undone)
            set_handler(sig, SIG_DFL);
    set_mask(&plan->caller_mask);

    const int released = wait_while(&plan->progress, echo_held);
    if (released == abandoned)
        end_child();
    // The caller has written what descriptor 1 took at once; the child
    // writes the rest.
    if (released == echo_released)
        write_echo(plan);
    (void)raw_syscall(SYS_execve, pointer_as_long(shell_path), pointer_as_long(plan->argv),
                      pointer_as_long(plan->envp));
    write_error_line();
    end_child();
}

// Blocks every signal in this thread, the C library's own included, so that
// nothing runs in the child before its handlers are reset. The mask to put
// back is kept in the plan, for the child as well.
void block_every_signal(child_plan *plan)
{
    kernel_sigset all = {};
    for (unsigned long &word : all.bits)
        word = ~0UL;
    set_mask(&all, &plan->caller_mask);
}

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

// The echo from the calling thread, as far as descriptor 1 takes it without
// waiting (RWF_NOWAIT: pipes, sockets and /dev/null on recent kernels), so
// that the lock is held for no more than that write in the common case.
// SIGPIPE and SIGXFSZ are blocked for that one call, which cannot block, and
// one it raised is taken back, so the caller neither gets one nor loses one.
// Where one of them is pending already, it could not be told from one the
// write raised, and the child writes the whole echo instead. Returns true
// when the echo is done with:
// written whole, or failed in a way the child's write would fail as well.
// Otherwise the child is to write what is left of plan->echo, as it does
// where the descriptor or the kernel cannot write without waiting.
bool write_echo_without_waiting(child_plan *plan)
{
    kernel_sigset write_signals = {};
    add_signal(&write_signals, SIGPIPE);
    add_signal(&write_signals, SIGXFSZ);
    kernel_sigset mask = {};
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_BLOCK, pointer_as_long(&write_signals),
                      pointer_as_long(&mask), sizeof(kernel_sigset));
    const kernel_sigset pending_before = pending_signals();
    if (has_signal(pending_before, SIGPIPE) || has_signal(pending_before, SIGXFSZ)) {
        set_mask(&mask);
        return false;
    }
    // An offset of -1 writes at the descriptor's own position, as writev.
    const long written = raw_syscall6(SYS_pwritev2, STDOUT_FILENO, pointer_as_long(plan->echo), 2,
                                      -1, -1, rwf_nowait);
    if (written == -EPIPE || written == -EFBIG) {
        const kernel_sigset pending_after = pending_signals();
        const timespec now = {0, 0};
        static const int raised_by_writes[] = {SIGPIPE, SIGXFSZ};
        for (const int sig : raised_by_writes) {
            if (!has_signal(pending_after, sig))
                continue;
            kernel_sigset only = {};
            add_signal(&only, sig);
            (void)raw_syscall(SYS_rt_sigtimedwait, pointer_as_long(&only), 0, pointer_as_long(&now),
                              sizeof(kernel_sigset));
        }
    }
    set_mask(&mask);
    if (written < 0)
        return written != -EAGAIN && written != -EOPNOTSUPP && written != -EINVAL &&
               written != -ENOSYS && written != -EINTR;
    auto done = static_cast<size_t>(written);
    for (iovec &part : plan->echo) {
        const size_t taken = done < part.iov_len ? done : part.iov_len;
        part.iov_base = static_cast<char *>(part.iov_base) + taken;
        part.iov_len -= taken;
        done -= taken;
    }
    return plan->echo[1].iov_len == 0;
}

} // namespace

child_plan *plan_child(const char *command_line, child_signals signals, const child_stack &stack)
{
    // The plan sits at the top of the mapping, 16-byte aligned; the child's
    // frames start below it.
    unsigned char *const highest = stack.base + stack.size - sizeof(child_plan);
    const size_t misalignment = reinterpret_cast<uintptr_t>(highest) & 15U;
    auto *plan = reinterpret_cast<child_plan *>(highest - misalignment);
    *plan = child_plan{};
    // "--" keeps a command line that starts with '-' or '+' from being read
    // by the shell as its own options.
    plan->argv[0] = const_cast<char *>(shell_path);
    plan->argv[1] = const_cast<char *>("-c");
    plan->argv[2] = const_cast<char *>("--");
    plan->argv[3] = const_cast<char *>(command_line);
    plan->argv[4] = nullptr;
    plan->envp = environ;
    plan->echo[0] = {const_cast<char *>(command_line), strlen(command_line)};
    plan->echo[1] = {const_cast<char *>("\n"), 1};
    plan->signals = signals;
    return plan;
}

// Only clone3 makes the held child, which lets this thread go on. The
// fallback must work wherever clone3 does not, and the emulators and checkers
// that refuse clone3 (qemu-user, valgrind) refuse or cannot follow a
// shared-memory child that is neither a thread nor a vfork.
pid_t create_held_child(child_plan *plan, const child_stack &stack)
{
#if defined(LAUNCHER_HAVE_CLONE3)
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_CHILD_CLEARTID | clone_clear_sighand;
    args.child_tid = reinterpret_cast<uintptr_t>(&plan->progress);
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.base);
    // The child's frames go below the plan, which sits 16-byte aligned at
    // the top.
    args.stack_size = reinterpret_cast<uintptr_t>(plan) - args.stack;
    plan->handlers_cleared = true;
    plan->progress = echo_held;
    block_every_signal(plan);
    const long created = clone3_into(&args, child_main, plan);
    set_mask(&plan->caller_mask);
    if (created > 0)
        return static_cast<pid_t>(created);
    // Kernels before 5.3 have no clone3 and before 5.5 no clearing of
    // handlers. Some sandboxes refuse clone3 with ENOSYS too, and older
    // container runtimes' seccomp profiles with EPERM for any system call
    // they did not know.
    if (created != -ENOSYS && created != -EINVAL && created != -EPERM) {
        errno = static_cast<int>(-created);
        return -1;
    }
#else
    (void)plan;
    (void)stack;
#endif
    return 0;
}

void release_echo(child_plan *plan)
{
    const bool all_written = write_echo_without_waiting(plan);
    int expected = echo_held;
    if (!__atomic_compare_exchange_n(&plan->progress, &expected,
                                     all_written ? echo_written : echo_released, false,
                                     __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
        return;
    if (all_written)
        return;
    wake(&plan->progress);
    (void)wait_while(&plan->progress, echo_released);
}

void wake_child(child_plan *plan)
{
    wake(&plan->progress);
}

void abandon_child(child_plan *plan)
{
    int expected = echo_held;
    if (__atomic_compare_exchange_n(&plan->progress, &expected, abandoned, false, __ATOMIC_RELEASE,
                                    __ATOMIC_ACQUIRE))
        wake(&plan->progress);
    wait_until_child_left(plan);
}

void wait_until_child_left(child_plan *plan)
{
    int now;
    while ((now = __atomic_load_n(&plan->progress, __ATOMIC_ACQUIRE)) != left_memory)
        (void)raw_syscall(SYS_futex, pointer_as_long(&plan->progress), futex_wait, now, 0);
}

pid_t create_suspended_child(child_plan *plan)
{
    // errno is saved for the architectures whose system calls go through the
    // C library, in the child as well.
    const int caller_errno = errno;
    plan->handlers_cleared = false;
    plan->progress = echo_released;
    block_every_signal(plan);
    const pid_t created = clone(child_main, plan, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
    const int clone_errno = errno;
    set_mask(&plan->caller_mask);
    // The kernel resumes this thread once the child has left its memory.
    plan->progress = left_memory;
    errno = created < 0 ? clone_errno : caller_errno;
    return created < 0 ? -1 : created;
}
