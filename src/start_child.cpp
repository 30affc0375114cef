// SPDX-License-Identifier: MIT
// The child is created with clone3 or clone(CLONE_VM) on a stack mapped for
// it. No copy of the caller's page tables is made, so the cost does not grow
// with the caller's memory, and nothing of the caller's own stack is used.
//
// Wherever the child can sleep until its creator ends or execs, it is held
// until the caller has written the echo itself, under stdout's lock, through
// a copy of descriptor 1 taken there: a caller with other threads creates
// the child before it takes the lock, and checks that the copy is the
// child's descriptor 1, so that the lock is held only for the flush and the
// echo's write and the creation happens outside it; any other caller creates
// the child under the lock, with the copy, which the child makes its
// descriptor 1. Elsewhere the child is created under the lock and writes the
// echo itself to the descriptor 1 it was made with. Every way, the echo and
// the command get one open file: the caller's descriptor 1 once the lock is
// held. The plan and the hand-off word live in
// the child's own stack mapping, so the calling thread blocks its signals
// only for the creation, and waits with its own mask.
//
// Between the flush and the unlock nothing acts on a cancellation: every
// call made there is a raw system call or none that POSIX makes a
// cancellation point.

#include "start_child.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "caller.h"
#include "caller_echo.h"
#include "child.h"
#include "clone3_entry.h"
#include "futex.h"
#include "kernel_abi.h"
#include "raw_syscall.h"

namespace launcher_runner_internal {
namespace {

const char shell_path[] = "/bin/sh";

// clone3's answers that a vfork would get as well: a process limit or no
// pid left (EAGAIN), no memory (ENOMEM). Every other answer means clone3 is
// not to be had here: ENOSYS before Linux 5.3 and in some sandboxes, EINVAL
// before 5.5 (no CLONE_CLEAR_SIGHAND), EPERM under older container
// runtimes' profiles, and whatever errno a seccomp filter chooses.
bool every_way_would_fail(long answer)
{
    return answer == -EAGAIN || answer == -ENOMEM;
}

// How this call makes its child, from what is known of the process. A
// child is held only where it can sleep until its creator is gone; before
// stdout's lock where the creation is to stay out of the lock (the caller
// has other threads) and the child can be seen to have the caller's
// descriptor 1; suspended where clone3 is not to be had.
child_way choose_way(const creator_watch &creator)
{
#if defined(LAUNCHER_HAVE_CLONE3)
    if (clone3_unavailable())
        return child_way::suspended;
    if (creator.word == nullptr || !can_wait_on_both_words())
        return child_way::at_once;
    if (caller_is_alone() || stdout_not_comparable())
        return child_way::held_under_lock;
    return child_way::held;
#else
    // The emulators and checkers that refuse clone3 (qemu-user, valgrind)
    // refuse or cannot follow a shared-memory child that is neither a
    // thread nor a vfork, and there is no clone3 entry here for the rest.
    (void)creator;
    return child_way::suspended;
#endif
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

// Creates the child with clone3, the hand-off word at `state`; returns its
// pid or -errno, and learns a "not here" for every later call.
long clone3_child(child_plan *plan, const child_stack &stack, handoff state)
{
#if defined(LAUNCHER_HAVE_CLONE3)
    clone3_args args = {};
    args.flags = CLONE_VM | CLONE_CHILD_CLEARTID | clone_clear_sighand;
    args.child_tid = reinterpret_cast<uintptr_t>(&plan->handoff);
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.base);
    // The child's frames go below the plan, which sits 16-byte aligned at
    // the top.
    args.stack_size = reinterpret_cast<uintptr_t>(plan) - args.stack;
    plan->handlers_cleared = true;
    plan->handoff = state;
    block_every_signal(plan);
    const long created = clone3_into(&args, child_main, plan);
    set_mask(&plan->caller_mask, nullptr);
    if (created < 0 && !every_way_would_fail(created))
        learn_clone3_unavailable();
    return created;
#else
    (void)plan;
    (void)stack;
    (void)state;
    return -ENOSYS;
#endif
}

// Creates the child with CLONE_VFORK, on the stack below the plan. This
// thread is suspended by the kernel, with every signal blocked, until the
// child has exec'd or ended; the echo is written by then, so that the
// suspension waits on no reader. Returns the child's pid or -errno; errno
// is left as it was.
long clone_suspended(child_plan *plan, handoff state)
{
    // errno is saved for the architectures whose system calls go through the
    // C library, in the child as well.
    const int caller_errno = errno;
    plan->handlers_cleared = false;
    plan->handoff = state;
    block_every_signal(plan);
    const pid_t created = clone(child_main, plan, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
    const int clone_errno = errno;
    set_mask(&plan->caller_mask, nullptr);
    plan->handoff = left_memory;
    errno = caller_errno;
    return created < 0 ? -clone_errno : created;
}

// The caller's copy of descriptor 1, close-on-exec; -1 where descriptor 1 is
// not open, or no descriptor is left.
int copy_stdout()
{
    const long copy = raw_syscall(SYS_fcntl, STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? -1 : static_cast<int>(copy);
}

void close_copy(int copy)
{
    if (copy >= 0)
        (void)raw_syscall(SYS_close, copy);
}

// Whether the child's descriptor 1 is the open file of the caller's copy.
// kcmp needs ptrace access to the child, which a caller that is not
// dumpable lacks, and a kernel with it; where it is refused, every later
// child is created under the lock instead.
bool child_has_the_copy(pid_t thread, int copy, pid_t child)
{
    const long order = raw_syscall6(SYS_kcmp, thread, child, kcmp_file, copy, STDOUT_FILENO, 0);
    if (order < 0 && order != -EBADF)
        learn_stdout_not_comparable();
    return order == 0;
}

// Reaps a child that is known to end at once, through interruptions by
// handlers; a raw wait4, so that no cancellation is acted on here.
void reap_ended_child(pid_t child)
{
    while (raw_syscall(SYS_wait4, child, 0, 0, 0) == -EINTR) {
    }
}

// Tells a held child to end without writing or running anything, returns
// once it has left the caller's memory, and reaps it.
void abandon_child(child_plan *plan, pid_t child)
{
    int expected = held;
    if (__atomic_compare_exchange_n(&plan->handoff, &expected, abandoned, false, __ATOMIC_RELEASE,
                                    __ATOMIC_ACQUIRE))
        wake_all(&plan->handoff);
    int now;
    while ((now = load_word(&plan->handoff)) != left_memory)
        sleep_on(&plan->handoff, now);
    reap_ended_child(child);
}

// What a call holds while its flush can block.
struct starting_call {
    const child_stack *stack;
    child_plan *plan;
    pid_t held;          // a held child, or 0
    bool wake_once_free; // a let-go child to wake once stdout is unlocked
    int copy;            // the caller's copy of descriptor 1, closed once unlocked; or -1
};

// A call cancelled in its flush gives back what it took. A held child ends
// without writing or running anything and is reaped, so that the call runs
// no command and leaves no child behind.
void end_flush_on_cancel(void *argument)
{
    auto *call = static_cast<starting_call *>(argument);
    funlockfile(stdout);
    if (call->held > 0)
        abandon_child(call->plan, call->held);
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

// Until a child that writes the echo has written it, a caller with other
// threads keeps stdout locked.
void wait_for_the_echo(child_plan *plan)
{
    if (!caller_is_alone())
        (void)wait_while(&plan->handoff, write_rest);
}

// Writes the echo through the caller's copy of descriptor 1 and lets the
// held child go, to write what is left of it if anything is. A child killed
// meanwhile has left already, which the word keeps. A child with nothing to
// write is woken only once stdout is unlocked: woken onto this very CPU it
// may take it at once, and must not hold up every other caller waiting for
// the lock meanwhile (bench/RESULTS.md, from every core).
void let_go(starting_call *call, int copy)
{
    child_plan *const plan = call->plan;
    const handoff state = write_echo_from_caller(plan, copy) ? go : write_rest;
    int expected = held;
    if (!__atomic_compare_exchange_n(&plan->handoff, &expected, state, false, __ATOMIC_RELEASE,
                                     __ATOMIC_ACQUIRE))
        return;
    if (state == go) {
        call->wake_once_free = true;
        return;
    }
    wake_all(&plan->handoff);
    wait_for_the_echo(plan);
}

// A held child made under the lock, with the caller's copy of descriptor 1
// among its descriptors, which it makes its descriptor 1 before its exec;
// the caller writes the echo through the copy. Returns its pid or -errno;
// -ENOSYS where no copy can be had.
long start_held_under_lock(starting_call *call, int copy)
{
    child_plan *const plan = call->plan;
    plan->way = child_way::held_under_lock;
    plan->yield_before_exec = false;
    plan->stdout_copy = copy;
    const long created = clone3_child(plan, *call->stack, held);
    if (created > 0)
        let_go(call, copy);
    else
        plan->stdout_copy = -1;
    return created;
}

// With stdout locked and flushed: a held child made now, or one made at
// once, or suspended where clone3 is not to be had, which writes the echo
// itself to the descriptor 1 it is made with. For those the caller waits
// first, with its own mask, until that descriptor takes a write, so that
// the child seldom waits on a reader. Nothing is written when no child can
// be made. Returns its pid or -errno.
long start_under_lock(starting_call *call, child_way way)
{
    child_plan *const plan = call->plan;
    long created = -ENOSYS;
    if (way == child_way::held_under_lock) {
        call->copy = copy_stdout();
        if (call->copy >= 0)
            created = start_held_under_lock(call, call->copy);
        if (created > 0 || every_way_would_fail(created))
            return created;
        close_copy(call->copy);
        call->copy = -1;
        way = clone3_unavailable() ? child_way::suspended : child_way::at_once;
    }
    wait_until_writable(STDOUT_FILENO);
    if (way == child_way::at_once) {
        plan->way = child_way::at_once;
        plan->yield_before_exec = true;
        created = clone3_child(plan, *call->stack, write_rest);
        if (created > 0)
            wait_for_the_echo(plan);
    }
    if (created < 0 && !every_way_would_fail(created)) {
        plan->way = child_way::suspended;
        plan->yield_before_exec = false;
        created = clone_suspended(plan, write_rest);
    }
    return created;
}

// A held child, stdout locked and flushed: the echo and the child's release
// where the child has the caller's descriptor 1 as the copy shows it.
// Otherwise (descriptor 1 moved while the call waited for the lock, closed,
// or not to be compared) the child is abandoned and another one made under
// the lock. Returns the child's pid or -errno.
long release_held(starting_call *call)
{
    child_plan *const plan = call->plan;
    const pid_t child = call->held;
    const int copy = copy_stdout();
    // A held child's creator has a word, which holds its thread's id
    // (caller.h).
    if (copy < 0 || !child_has_the_copy(plan->creator.value, copy, child)) {
        close_copy(copy);
        abandon_child(plan, child);
        call->held = 0;
        return start_under_lock(call, child_way::held_under_lock);
    }
    call->copy = copy;
    let_go(call, copy);
    return child;
}

// Kept out of line, so that the jump buffers of the cleanups, this one's and
// the wait's, do not make each other's variables ones a longjmp could
// clobber.
__attribute__((noinline)) long start(starting_call *call, child_way way)
{
    if (way == child_way::held) {
        call->plan->way = child_way::held;
        const long created = clone3_child(call->plan, *call->stack, held);
        if (created > 0) {
            call->held = static_cast<pid_t>(created);
            lock_and_flush_stdout(call);
            return release_held(call);
        }
        lock_and_flush_stdout(call);
        if (every_way_would_fail(created))
            return created;
        return start_under_lock(call, child_way::suspended);
    }
    lock_and_flush_stdout(call);
    return start_under_lock(call, way);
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
    plan->stdout_copy = -1;
    plan->creator = watch_calling_thread();
    plan->caller_pid = getpid();
    return plan;
}

} // namespace

started_child start_child(const char *command_line, child_signals signals)
{
    started_child child = {-1, {}, nullptr};
    if (!take_child_stack(&child.stack)) {
        const int error = errno;
        starting_call none = {nullptr, nullptr, 0, false, -1};
        lock_and_flush_stdout(&none);
        funlockfile(stdout);
        errno = error;
        return child;
    }
    child.plan = plan_child(command_line, signals, child.stack);
    starting_call call = {&child.stack, child.plan, 0, false, -1};
    const long created = start(&call, choose_way(child.plan->creator));
    funlockfile(stdout);
    if (call.wake_once_free)
        wake_all(&child.plan->handoff);
    close_copy(call.copy);
    if (created < 0) {
        give_back_child_stack(child.stack);
        errno = static_cast<int>(-created);
        return child;
    }
    child.pid = static_cast<pid_t>(created);
    return child;
}

void finish_child(const started_child &child)
{
    give_back_child_stack(child.stack);
}

void wait_until_child_left(const started_child &child)
{
    int now;
    while ((now = load_word(&child.plan->handoff)) != left_memory)
        sleep_on(&child.plan->handoff, now);
}

void reap_child(pid_t child)
{
    while (raw_syscall(SYS_wait4, child, 0, 0, 0) == -EINTR) {
    }
}

} // namespace launcher_runner_internal
