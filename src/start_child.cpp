// SPDX-License-Identifier: MIT
// The child is created with clone3 or clone(CLONE_VM) on a stack mapped for
// it. No copy of the caller's page tables is made, so the cost does not grow
// with the caller's memory, and nothing of the caller's own stack is used.
//
// Where the caller has other threads, the child is created before stdout's
// lock is taken and held before its echo, waiting on a futex word, so that
// the lock is held only for the flush and the echo's write, and the
// creation happens outside it. The kernel clears that word when the child
// leaves the caller's memory (CLONE_CHILD_CLEARTID), at exec or exit. The
// plan and the word live in the child's own stack mapping, so the calling
// thread blocks its signals only for the clone3 call and waits for the child
// with its own mask. A caller that is its process's only thread has nobody
// to hold up: its child is created under the lock and echoes and execs at
// once.

#include "start_child.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define LAUNCHER_KNOWS_SINGLE_THREADED 1
#endif

#include "caller_echo.h"
#include "child.h"
#include "clone3_entry.h"
#include "kernel_abi.h"
#include "raw_syscall.h"

namespace launcher_runner_internal {
namespace {

const char shell_path[] = "/bin/sh";

// What a call learned of this process, for every later call: that clone3
// is not to be had here, and that the descriptors of a child cannot be
// compared with the caller's.
bool clone3_unavailable;
bool stdout_not_comparable;

bool learned(const bool &fact)
{
    return __atomic_load_n(&fact, __ATOMIC_RELAXED);
}

void learn(bool &fact)
{
    __atomic_store_n(&fact, true, __ATOMIC_RELAXED);
}

void set_mask(const kernel_sigset *mask, kernel_sigset *previous)
{
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, pointer_as_long(mask),
                      pointer_as_long(previous), sizeof(kernel_sigset));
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

// Whether no other thread of the process can write to stdout between the
// unlock and the child's echo. The program's own copy of the runner knows it
// starts no thread; glibc says whether a thread was ever started; elsewhere
// other threads are assumed.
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

// clone3's answers that a vfork would get as well: a process limit or no
// pid left (EAGAIN), no memory (ENOMEM). Every other answer means clone3 is
// not to be had here: ENOSYS before Linux 5.3 and in some sandboxes, EINVAL
// before 5.5 (no CLONE_CLEAR_SIGHAND), EPERM under older container
// runtimes' profiles, and whatever errno a seccomp filter chooses.
bool every_way_would_fail(long answer)
{
    return answer == -EAGAIN || answer == -ENOMEM;
}

// Creates the child with clone3, its progress set to `progress`; returns
// its pid or -errno. Only clone3 makes a held child, which lets this thread
// go on. The emulators and checkers that refuse clone3 (qemu-user,
// valgrind) refuse or cannot follow a shared-memory child that is neither a
// thread nor a vfork.
long clone3_child(child_plan *plan, const child_stack &stack, child_progress progress)
{
#if defined(LAUNCHER_HAVE_CLONE3)
    if (learned(clone3_unavailable))
        return -ENOSYS;
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_CHILD_CLEARTID | clone_clear_sighand;
    args.child_tid = reinterpret_cast<uintptr_t>(&plan->progress);
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.base);
    // The child's frames go below the plan, which sits 16-byte aligned at
    // the top.
    args.stack_size = reinterpret_cast<uintptr_t>(plan) - args.stack;
    plan->handlers_cleared = true;
    plan->progress = progress;
    block_every_signal(plan);
    const long created = clone3_into(&args, child_main, plan);
    set_mask(&plan->caller_mask, nullptr);
    if (created < 0 && !every_way_would_fail(created))
        learn(clone3_unavailable);
    return created;
#else
    (void)plan;
    (void)stack;
    (void)progress;
    return -ENOSYS;
#endif
}

// Creates the child with CLONE_VFORK, on the stack below the plan. The child
// writes its echo at once, and this thread is suspended by the kernel, with
// every signal blocked, until the child has exec'd or ended. Returns the
// child's pid or -errno; errno is left as it was.
long clone_suspended(child_plan *plan)
{
    // errno is saved for the architectures whose system calls go through the
    // C library, in the child as well.
    const int caller_errno = errno;
    plan->handlers_cleared = false;
    plan->progress = echo_suspended;
    block_every_signal(plan);
    const pid_t created = clone(child_main, plan, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
    const int clone_errno = errno;
    set_mask(&plan->caller_mask, nullptr);
    plan->progress = left_memory;
    errno = caller_errno;
    return created < 0 ? -clone_errno : created;
}

// The futex operations are shared ones, not private: the kernel's wake at
// the child's exec or exit is a shared one, which a private waiter would not
// hear.
void wake_child(child_plan *plan)
{
    (void)raw_syscall(SYS_futex, pointer_as_long(&plan->progress), futex_wake, 1);
}

void wait_while(child_plan *plan, int from)
{
    while (__atomic_load_n(&plan->progress, __ATOMIC_ACQUIRE) == from)
        (void)raw_syscall(SYS_futex, pointer_as_long(&plan->progress), futex_wait, from, 0);
}

// Writes a held child's echo, or as much of it as descriptor 1 takes at
// once and lets the child write the rest; called with stdout locked.
// Returns once the echo is out; true when the child is still to be woken,
// which is best done once stdout is unlocked: the child may be woken onto
// this very CPU and take it at once, and must not hold up every other caller
// waiting for the lock meanwhile.
bool release_echo(child_plan *plan)
{
    const bool all_written = write_echo_from_caller(plan);
    int expected = echo_held;
    if (!__atomic_compare_exchange_n(&plan->progress, &expected,
                                     all_written ? echo_written : echo_released, false,
                                     __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
        return false;
    if (all_written)
        return true;
    wake_child(plan);
    wait_while(plan, echo_released);
    return false;
}

void wait_until_left(child_plan *plan)
{
    int now;
    while ((now = __atomic_load_n(&plan->progress, __ATOMIC_ACQUIRE)) != left_memory)
        (void)raw_syscall(SYS_futex, pointer_as_long(&plan->progress), futex_wait, now, 0);
}

// Tells a held child to end without writing or running anything, and
// returns once it has left the caller's memory; the caller still reaps it.
void abandon_child(child_plan *plan)
{
    int expected = echo_held;
    if (__atomic_compare_exchange_n(&plan->progress, &expected, abandoned, false, __ATOMIC_RELEASE,
                                    __ATOMIC_ACQUIRE))
        wake_child(plan);
    wait_until_left(plan);
}

// Whether the child has the caller's descriptor 1, the same open file and
// not just the same number, so that the caller's echo and the command's
// output go to one place. One replaced (dup2) while the call waited for
// stdout's lock, or closed, is not. kcmp needs ptrace access to the child,
// which a caller that is not dumpable lacks, and a kernel with it; where it
// is refused, every later child is created under the lock instead.
bool child_has_callers_stdout(const child_plan *plan, pid_t child)
{
    if (learned(stdout_not_comparable))
        return false;
    const long order =
        raw_syscall6(SYS_kcmp, plan->caller_pid, child, kcmp_file, STDOUT_FILENO, STDOUT_FILENO, 0);
    if (order < 0 && order != -EBADF)
        learn(stdout_not_comparable);
    return order == 0;
}

// What a call holds while its flush can block.
struct starting_call {
    const child_stack *stack;
    child_plan *plan;
    pid_t held; // a held child, or 0
};

// A call cancelled in its flush gives back what it took. A held child ends
// without writing or running anything and is reaped, so that the call runs
// no command and leaves no child behind.
void end_flush_on_cancel(void *argument)
{
    auto *call = static_cast<starting_call *>(argument);
    funlockfile(stdout);
    if (call->held > 0) {
        abandon_child(call->plan);
        reap_child(call->held);
    }
    if (call->stack != nullptr)
        give_back_child_stack(*call->stack);
}

// Holding stdout's lock from the flush until the echo has been written keeps
// the caller's other threads from writing in between: what they print
// appears once, and the echo starts a line of its own. The flush can block,
// and is then a cancellation point, so a cancelled call must not leave the
// lock behind.
void lock_and_flush_stdout(starting_call *call)
{
    flockfile(stdout);
    pthread_cleanup_push(end_flush_on_cancel, call);
    (void)fflush(stdout);
    pthread_cleanup_pop(0);
}

pid_t unlock_with(long created)
{
    funlockfile(stdout);
    if (created < 0) {
        errno = static_cast<int>(-created);
        return -1;
    }
    return static_cast<pid_t>(created);
}

// With stdout locked and flushed, the child created now has descriptor 1 as
// the echo gets it.
pid_t start_under_lock(starting_call *call)
{
    child_plan *const plan = call->plan;
    long created;
    if (caller_is_alone()) {
        created = clone3_child(plan, *call->stack, echo_and_yield);
        if (created > 0)
            return unlock_with(created);
    } else {
        created = clone3_child(plan, *call->stack, echo_held);
        if (created > 0) {
            const bool to_wake = release_echo(plan);
            funlockfile(stdout);
            if (to_wake)
                wake_child(plan);
            return static_cast<pid_t>(created);
        }
    }
    if (!every_way_would_fail(created))
        created = clone_suspended(plan);
    return unlock_with(created);
}

// Kept out of line, so that the jump buffers of the cleanups, this one's and
// the wait's, do not make each other's variables ones a longjmp could
// clobber.
__attribute__((noinline)) pid_t start_held(starting_call *call)
{
    child_plan *const plan = call->plan;
    const long held = clone3_child(plan, *call->stack, echo_held);
    if (held < 0 && every_way_would_fail(held)) {
        lock_and_flush_stdout(call);
        return unlock_with(held);
    }
    if (held < 0) {
        lock_and_flush_stdout(call);
        return start_under_lock(call);
    }
    call->held = static_cast<pid_t>(held);
    lock_and_flush_stdout(call);
    if (!child_has_callers_stdout(plan, call->held)) {
        abandon_child(plan);
        reap_child(call->held);
        call->held = 0;
        return start_under_lock(call);
    }
    const bool to_wake = release_echo(plan);
    funlockfile(stdout);
    if (to_wake)
        wake_child(plan);
    return call->held;
}

// Lays the plan out at the top of the stack, below which the child's frames
// go.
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
    plan->caller_pid = getpid();
    return plan;
}

} // namespace

started_child start_child(const char *command_line, child_signals signals)
{
    started_child child = {-1, {}, nullptr};
    if (!take_child_stack(&child.stack)) {
        const int error = errno;
        starting_call none = {nullptr, nullptr, 0};
        lock_and_flush_stdout(&none);
        funlockfile(stdout);
        errno = error;
        return child;
    }
    child.plan = plan_child(command_line, signals, child.stack);
    starting_call call = {&child.stack, child.plan, 0};
    if (caller_is_alone() || learned(clone3_unavailable) || learned(stdout_not_comparable)) {
        lock_and_flush_stdout(&call);
        child.pid = start_under_lock(&call);
    } else {
        child.pid = start_held(&call);
    }
    if (child.pid < 0) {
        const int error = errno;
        give_back_child_stack(child.stack);
        errno = error;
    }
    return child;
}

void finish_child(const started_child &child)
{
    give_back_child_stack(child.stack);
}

void wait_until_child_left(const started_child &child)
{
    wait_until_left(child.plan);
}

void reap_child(pid_t child)
{
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace launcher_runner_internal
