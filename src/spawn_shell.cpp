// SPDX-License-Identifier: MIT
// The child is created with clone3 or clone(CLONE_VM) on a stack mapped for
// it: no copy of the caller's page tables, so the cost does not grow with the
// caller's memory, and nothing of the caller's own stack is used. The child
// runs in the caller's memory until it execs, so it makes only raw system
// calls on data prepared beforehand: no stdio, no heap, no lock, no errno,
// and no handler of the caller may ever run in it.
//
// The calling thread is not suspended for the child's whole way to exec, as
// under CLONE_VFORK: the child tells it through a futex word when its echo is
// out, so that the caller's stdout can be unlocked for the other threads
// while the shell is still being started, and the kernel clears that word
// when the child leaves the caller's memory (CLONE_CHILD_CLEARTID), at exec
// or exit.

#include "spawn_shell.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kernel_abi.h"
#include "raw_syscall.h"

namespace {

const char shell_path[] = "/bin/sh";
const int shell_not_started_status = 127;

// The child's own functions: a sanitizer must not mark the child's frames in
// its shadow of the caller's memory, which the child shares and never gets to
// clean up, since it leaves by exec or exit.
#define CHILD_CODE __attribute__((no_sanitize("address")))

// Where the child is on its way, in the word the parent waits on.
enum child_progress : int {
    left_memory = 0,  // set by the kernel: exec'd or ended
    echo_written = 1, // set by the child: the caller's stdout may be unlocked
    echo_pending = 2, // set by the parent before the child exists
};

// Everything the child uses, made by the parent before the child exists.
struct child_plan {
    char *const *argv;
    char *const *envp;
    iovec echo[2];
    kernel_sigset caller_mask;
    child_signals signals;
    bool handlers_cleared; // by the kernel, as the child was created
    int progress;          // a child_progress; the futex word of both sides
};

template <typename T> long arg(T *pointer)
{
    return reinterpret_cast<long>(pointer);
}

CHILD_CODE long get_or_set_action(int sig, const kernel_sigaction *action,
                                  kernel_sigaction *previous)
{
    return raw_syscall(SYS_rt_sigaction, sig, arg(action), arg(previous), sizeof(kernel_sigset));
}

CHILD_CODE void set_handler(int sig, void (*handler)(int), kernel_sigaction *previous = nullptr)
{
    kernel_sigaction action = {};
    action.handler = handler;
    (void)get_or_set_action(sig, &action, previous);
}

// What exec does to caught signals, done before anything can be delivered:
// caught becomes default; ignored and default stay as they are.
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

// Writes the vector whole, advancing it over partial writes, or stops at the
// first error: the child's output is best effort and must never stop the
// shell from starting.
CHILD_CODE void write_all(iovec *next, int count)
{
    while (count > 0) {
        const long written = raw_syscall(SYS_writev, STDOUT_FILENO, arg(next), count);
        if (written == -EINTR)
            continue;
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

// Shared (not private) futex operations: the kernel's wake at the child's
// exec or exit is a shared one, and a private waiter would not hear it.
CHILD_CODE void report_progress(child_plan *plan, child_progress now)
{
    __atomic_store_n(&plan->progress, now, __ATOMIC_RELEASE);
    (void)raw_syscall(SYS_futex, arg(&plan->progress), futex_wake, 1);
    // The parent waits on this CPU more often than not, and would otherwise
    // wait behind the exec, holding stdout's lock for every other caller.
    (void)raw_syscall(SYS_sched_yield);
}

// Returns once the word no longer holds `from`.
void wait_while(const child_plan *plan, child_progress from)
{
    while (__atomic_load_n(&plan->progress, __ATOMIC_ACQUIRE) == from)
        (void)raw_syscall(SYS_futex, arg(&plan->progress), futex_wait, from, 0);
}

// A write that cannot be made must cost the line, never the command: SIGPIPE
// (no reader) and SIGXFSZ (a file-size limit) are ignored around it. Ignoring
// them once more afterwards drops one that the caller's mask kept pending,
// which would otherwise kill the shell as soon as it unblocks signals.
CHILD_CODE void write_line_safely(iovec *vector, int count, bool restore,
                                  child_plan *written = nullptr)
{
    kernel_sigaction pipe_action;
    kernel_sigaction xfsz_action;
    set_handler(SIGPIPE, SIG_IGN, &pipe_action);
    set_handler(SIGXFSZ, SIG_IGN, &xfsz_action);
    write_all(vector, count);
    if (written != nullptr)
        report_progress(written, echo_written);
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGXFSZ, SIG_IGN);
    if (restore) {
        (void)get_or_set_action(SIGPIPE, &pipe_action, nullptr);
        (void)get_or_set_action(SIGXFSZ, &xfsz_action, nullptr);
    }
}

// Entered with every signal blocked; never returns.
CHILD_CODE int child_main(void *argument)
{
    auto *plan = static_cast<child_plan *>(argument);

    if (!plan->handlers_cleared)
        reset_caught_handlers();
    if (plan->signals == child_signals::five_at_default) {
        static const int five[] = {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};
        for (const int sig : five)
            set_handler(sig, SIG_DFL);
    }
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan->caller_mask), 0,
                      sizeof(kernel_sigset));

    iovec echo[2] = {plan->echo[0], plan->echo[1]};
    // Reported as soon as it is written: the caller's stdout stays locked
    // until then.
    write_line_safely(echo, 2, true, plan);
    (void)raw_syscall(SYS_execve, arg(shell_path), arg(plan->argv), arg(plan->envp));

    static const char error_text[] = "error\n";
    iovec error_line = {const_cast<char *>(error_text), sizeof error_text - 1};
    // The status must stay 127 even when nobody reads the line.
    write_line_safely(&error_line, 1, false);
    // exit_group, not exit(): the caller's atexit handlers and stdio buffers
    // are the caller's and must not run or be flushed here.
    for (;;)
        (void)raw_syscall(SYS_exit_group, shell_not_started_status);
}

// Creates the child and returns its pid, or -errno. *suspended tells whether
// this thread was held until the child left its memory (CLONE_VFORK);
// otherwise the child reports through plan->progress.
//
// Only clone3 makes the child that lets this thread go on: the fallback must
// work wherever clone3 does not, and the emulators and checkers that refuse
// clone3 (qemu-user, valgrind) refuse or cannot follow a shared-memory child
// that is neither a thread nor a vfork.
long create_child(child_plan *plan, const child_stack &stack, bool *suspended)
{
#if defined(LAUNCHER_HAVE_CLONE3)
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_CHILD_CLEARTID | clone_clear_sighand;
    args.child_tid = reinterpret_cast<uintptr_t>(&plan->progress);
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.base);
    args.stack_size = stack.size;
    plan->handlers_cleared = true;
    *suspended = false;
    const long created = clone3_into(&args, child_main, plan);
    // Kernels before 5.3 have no clone3 and before 5.5 no clearing of
    // handlers; some sandboxes refuse clone3 with ENOSYS too, and older
    // container runtimes' seccomp profiles with EPERM for any system call
    // they did not know.
    if (created != -ENOSYS && created != -EINVAL && created != -EPERM)
        return created;
#endif
    plan->handlers_cleared = false;
    *suspended = true;
    const pid_t created_by_clone =
        clone(child_main, stack.base + stack.size, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
    return created_by_clone < 0 ? -errno : created_by_clone;
}

} // namespace

pid_t spawn_shell(const char *command_line, child_signals signals, const child_stack &stack,
                  void (*echo_done)())
{
    // "--" keeps a command line that starts with '-' or '+' from being read
    // by the shell as its own options.
    char *const argv[] = {const_cast<char *>(shell_path), const_cast<char *>("-c"),
                          const_cast<char *>("--"), const_cast<char *>(command_line), nullptr};
    child_plan plan = {};
    plan.argv = argv;
    plan.envp = environ;
    plan.echo[0] = {const_cast<char *>(command_line), strlen(command_line)};
    plan.echo[1] = {const_cast<char *>("\n"), 1};
    plan.signals = signals;
    plan.progress = echo_pending;

    // errno is saved for the architectures whose system calls go through the
    // C library, in the child as well.
    const int caller_errno = errno;

    // Every signal blocked in this thread, the C library's own included, so
    // that nothing runs in the child before its handlers are reset, and no
    // handler of the caller can leave this frame while the child still uses
    // it.
    kernel_sigset all = {};
    for (unsigned long &word : all.bits)
        word = ~0UL;
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&all), arg(&plan.caller_mask),
                      sizeof(kernel_sigset));
    bool suspended = false;
    const long child = create_child(&plan, stack, &suspended);
    if (child > 0 && !suspended)
        wait_while(&plan, echo_pending);
    echo_done();
    if (child > 0 && !suspended)
        wait_while(&plan, echo_written);
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan.caller_mask), 0,
                      sizeof(kernel_sigset));
    errno = child < 0 ? static_cast<int>(-child) : caller_errno;
    return child < 0 ? -1 : static_cast<pid_t>(child);
}
