// SPDX-License-Identifier: MIT
// The child runs in the caller's memory until it execs, so it makes only raw
// system calls on data prepared beforehand: no stdio, no heap, no lock, no
// errno, and no handler of the caller may ever run in it. This file is
// compiled without sanitizer, profiling or stack-protector code, and the
// build checks that its object needs no symbol from anywhere else.

#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "child_plan.h"
#include "default_signals.h"
#include "futex.h"
#include "kernel_abi.h"
#include "raw_syscall.h"

namespace launcher_runner_internal {
namespace {

const int shell_not_started_status = 127;

// Fills a structure with zeroes byte by byte: an initialiser "= {}" is a
// call to memset at -O0, which the child must not make.
template <typename T> void clear(T *value)
{
    auto *byte = reinterpret_cast<unsigned char *>(value);
    for (size_t i = 0; i < sizeof *value; ++i)
        byte[i] = 0;
}

long get_or_set_action(int sig, const kernel_sigaction *action, kernel_sigaction *previous)
{
    return raw_syscall(SYS_rt_sigaction, sig, pointer_as_long(action), pointer_as_long(previous),
                       sizeof(kernel_sigset));
}

void set_handler(int sig, void (*handler)(int), kernel_sigaction *previous)
{
    kernel_sigaction action;
    clear(&action);
    action.handler = handler;
    (void)get_or_set_action(sig, &action, previous);
}

// What exec does to caught signals, done before anything can be delivered.
// Caught signals become default; ignored and default ones stay as they are.
void reset_caught_handlers()
{
    for (int sig = 1; sig <= last_signal; ++sig) {
        kernel_sigaction current;
        clear(&current);
        if (get_or_set_action(sig, nullptr, &current) != 0)
            continue;
        if (current.handler != SIG_DFL && current.handler != SIG_IGN)
            set_handler(sig, SIG_DFL, nullptr);
    }
}

// exit_group, not exit(): the caller's atexit handlers and stdio buffers are
// the caller's and must not run or be flushed here.
[[noreturn]] void end_child()
{
    for (;;)
        (void)raw_syscall(SYS_exit_group, shell_not_started_status);
}

// A child that has not exec'd yet must not outlive the thread that created
// it: it would sit in memory that is no longer anybody's, holding the
// caller's descriptors. The kernel kills it when that thread ends; an exec
// is no end, and a thread gone before the signal was asked for sends none,
// which creator_gone() sees.
void die_with_the_creator()
{
    (void)raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
}

// Whether the creating thread has ended or exec'd. Its word tells it
// wherever the caller has one (caller.h). Without it, only a parent that is
// another process tells it: a parent in another pid namespace reads as 0,
// which says nothing, and an exec in the caller keeps its pid.
bool creator_gone(const child_plan *plan)
{
    if (plan->creator.word != nullptr)
        return load_word(plan->creator.word) != plan->creator.value;
    const long parent = raw_syscall(SYS_getppid);
    return parent != 0 && parent != plan->caller_pid;
}

// Sleeps while held; returns the hand-off then, or abandoned once the
// creator has gone. Only a child whose creator has a word is ever held.
int wait_while_held(child_plan *plan)
{
    for (;;) {
        const int now = load_word(&plan->handoff);
        if (now != held)
            return now;
        if (creator_gone(plan))
            return abandoned;
        (void)sleep_on_either(&plan->handoff, held, plan->creator.word, plan->creator.value);
    }
}

// The command, once it runs, lives on after its caller, as any command a
// shell starts does.
void outlive_the_caller()
{
    (void)raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, 0);
}

// Makes the caller's copy of descriptor 1 this child's descriptor 1, with
// the close-on-exec flag that the descriptor 1 it was made with had, and
// closes the copy.
void take_stdout_copy(const child_plan *plan)
{
    if (plan->stdout_copy < 0)
        return;
    const long flags = raw_syscall(SYS_fcntl, STDOUT_FILENO, F_GETFD);
    const long close_on_exec = flags >= 0 && (flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0;
    (void)raw_syscall(SYS_dup3, plan->stdout_copy, STDOUT_FILENO, close_on_exec);
    (void)raw_syscall(SYS_close, plan->stdout_copy);
}

// Waits until descriptor 1 can be written to again; the mask is the caller's.
void wait_until_writable()
{
    pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    (void)raw_syscall(SYS_ppoll, pointer_as_long(&output), 1, 0, 0);
}

// Writes the vector whole, advancing it over partial writes. A descriptor
// left non-blocking by another process that shares it is waited on until it
// takes more. Any other error ends the write, since the echo is best effort
// and must never stop the shell from starting.
void write_all(iovec *next, int count)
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
        count = advance(&next, count, static_cast<size_t>(written));
    }
}

// A write that cannot be made must cost the line, never the command, so
// SIGPIPE (no reader) and SIGXFSZ (a file-size limit) are ignored around it.
// Ignoring them once more afterwards drops one that the caller's mask kept
// pending, which would otherwise kill the shell as soon as it unblocks
// signals. The actions they had are left in the two given places, or
// dropped where those are null.
void write_ignoring_pipe_and_size_signals(iovec *vector, int count, kernel_sigaction *pipe_action,
                                          kernel_sigaction *xfsz_action)
{
    set_handler(SIGPIPE, SIG_IGN, pipe_action);
    set_handler(SIGXFSZ, SIG_IGN, xfsz_action);
    write_all(vector, count);
    set_handler(SIGPIPE, SIG_IGN, nullptr);
    set_handler(SIGXFSZ, SIG_IGN, nullptr);
}

// What the caller left of the echo; the shell then gets SIGPIPE and SIGXFSZ
// as they were.
void write_rest_of_echo(child_plan *plan)
{
    iovec echo[2] = {plan->echo[0], plan->echo[1]};
    kernel_sigaction pipe_action;
    kernel_sigaction xfsz_action;
    write_ignoring_pipe_and_size_signals(echo, 2, &pipe_action, &xfsz_action);
    (void)get_or_set_action(SIGPIPE, &pipe_action, nullptr);
    (void)get_or_set_action(SIGXFSZ, &xfsz_action, nullptr);
}

// The line written when the shell cannot start. The status must stay 127
// even when nobody reads it, and the child ends next, so the two actions are
// not put back.
void write_error_line()
{
    static const char error_text[] = "error\n";
    iovec error_line = {const_cast<char *>(error_text), sizeof error_text - 1};
    write_ignoring_pipe_and_size_signals(&error_line, 1, nullptr, nullptr);
}

// Follows the hand-off to the exec. Returns false when the child is to end
// without writing or running anything more.
bool follow_handoff(child_plan *plan)
{
    const bool is_held = plan->way == child_way::held || plan->way == child_way::held_under_lock;
    const int now = is_held ? wait_while_held(plan) : load_word(&plan->handoff);
    if (now == abandoned)
        return false;
    take_stdout_copy(plan);
    if (now == write_rest) {
        write_rest_of_echo(plan);
        // A caller with other threads keeps stdout locked until then.
        store_word(&plan->handoff, go);
        wake_all(&plan->handoff);
        // The write may have waited on a reader for long.
        if (creator_gone(plan))
            return false;
    }
    return true;
}

} // namespace

int child_main(void *argument)
{
    auto *plan = static_cast<child_plan *>(argument);

    if (!plan->handlers_cleared)
        reset_caught_handlers();
    if (plan->signals == child_signals::with_default_signals)
        for (const int sig : default_signals)
            set_handler(sig, SIG_DFL, nullptr);
    die_with_the_creator();
    if (creator_gone(plan))
        end_child();
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, pointer_as_long(&plan->caller_mask), 0,
                      sizeof(kernel_sigset));

    if (!follow_handoff(plan))
        end_child();
    outlive_the_caller();
    // The kernel moves a child that execs on a CPU where its parent has only
    // just gone to sleep to another, cold one; a yield first keeps it here.
    // It is worth a sixth of a launch to the program, and costs a held
    // child's caller more than it saves (bench/RESULTS.md).
    if (plan->yield_before_exec)
        (void)raw_syscall(SYS_sched_yield);
    (void)raw_syscall(SYS_execve, pointer_as_long(plan->argv[0]), pointer_as_long(plan->argv),
                      pointer_as_long(plan->envp));
    write_error_line();
    end_child();
}

} // namespace launcher_runner_internal
