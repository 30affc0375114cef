// SPDX-License-Identifier: MIT
// The child is created with clone3 or clone(CLONE_VM | CLONE_VFORK) on a stack
// of its own: no copy of the caller's page tables, so the cost does not grow
// with the caller's memory. The child runs in the caller's memory until it
// execs, so it makes only raw system calls on data prepared beforehand: no
// stdio, no heap, no lock, no errno, and no handler of the caller may ever
// run in it.

#include "spawn_shell.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "raw_syscall.h"

namespace {

#if defined(__mips__)
#error "the kernel's struct sigaction has another layout on this architecture"
#endif

const char shell_path[] = "/bin/sh";
const int shell_not_started_status = 127;
const int last_signal = 64;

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

// The child's own functions: a sanitizer must not mark the child's frames in
// its shadow of the caller's memory, which the child shares and never gets to
// clean up, since it leaves by exec or exit.
#define CHILD_CODE __attribute__((no_sanitize("address")))

// Everything the child uses, made by the parent before the child exists.
struct child_plan {
    char *const *argv;
    char *const *envp;
    iovec echo[2];
    kernel_sigset caller_mask;
    child_signals signals;
    bool handlers_cleared; // by the kernel, as the child was created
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

// A write that cannot be made must cost the line, never the command: SIGPIPE
// (no reader) and SIGXFSZ (a file-size limit) are ignored around it. Ignoring
// them once more afterwards drops one that the caller's mask kept pending,
// which would otherwise kill the shell as soon as it unblocks signals.
CHILD_CODE void write_line_safely(iovec *vector, int count, bool restore)
{
    kernel_sigaction pipe_action;
    kernel_sigaction xfsz_action;
    set_handler(SIGPIPE, SIG_IGN, &pipe_action);
    set_handler(SIGXFSZ, SIG_IGN, &xfsz_action);
    write_all(vector, count);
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
    const auto *plan = static_cast<const child_plan *>(argument);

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
    write_line_safely(echo, 2, true);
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

#if defined(__x86_64__)
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

// clone3's arguments, in the layout of its first version (Linux 5.3).
struct clone3_args {
    uint64_t flags;
    uint64_t pidfd;      // cppcheck-suppress unusedStructMember
    uint64_t child_tid;  // cppcheck-suppress unusedStructMember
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
long clone3_into(clone3_args *args, int (*entry)(void *), void *argument)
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

// Returns the child's pid, once it has left this memory, or -errno.
long create_child(child_plan *plan, unsigned char *stack, size_t stack_size)
{
#if defined(__x86_64__)
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_VFORK | clone_clear_sighand;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack);
    args.stack_size = stack_size;
    plan->handlers_cleared = true;
    const long created = clone3_into(&args, child_main, plan);
    // Kernels before 5.3 have no clone3 and before 5.5 no clearing of
    // handlers; some sandboxes refuse clone3 with ENOSYS too.
    if (created != -ENOSYS && created != -EINVAL)
        return created;
#endif
    plan->handlers_cleared = false;
    const pid_t created_by_clone =
        clone(child_main, stack + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
    return created_by_clone < 0 ? -errno : created_by_clone;
}

} // namespace

pid_t spawn_shell(const char *command_line, child_signals signals)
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

    // The child's frames are a few system calls deep; this is ample, also
    // with sanitizers, and small enough for any thread's stack.
    alignas(16) unsigned char stack[8192];

    // Every signal blocked in this thread, the C library's own included, so
    // that nothing runs in the child before its handlers are reset. errno is
    // saved for the architectures whose system calls go through the C
    // library, in the child as well.
    const int caller_errno = errno;
    kernel_sigset all = {};
    for (unsigned long &word : all.bits)
        word = ~0UL;
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&all), arg(&plan.caller_mask),
                      sizeof(kernel_sigset));
    const long child = create_child(&plan, stack, sizeof stack);
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan.caller_mask), 0,
                      sizeof(kernel_sigset));
    errno = child < 0 ? static_cast<int>(-child) : caller_errno;
    return child < 0 ? -1 : static_cast<pid_t>(child);
}
