/* SPDX-License-Identifier: MIT */
/*
 * run_shell_command: run one command line through /bin/sh in a child process
 * and wait for that child.
 *
 * Contract
 *   - command_line is handed to "/bin/sh -c --" unchanged; it is never split,
 *     quoted or parsed here.  NULL means "no command line": the call returns
 *     -1 at once, writes nothing and creates no child.
 *   - The child is created first and waits before its echo.  Then the
 *     caller's standard output is flushed, so output the caller had buffered
 *     appears once, before the echo, and stdout's lock is held from that
 *     flush until the echo has been written: what other threads print
 *     through stdio appears once, and the echo is a line of its own.  The
 *     lock covers only the flush and the echo's write.  (Where clone3(2) is
 *     missing or refused, and on all architectures but x86-64, i386 and
 *     arm64, the child is created with CLONE_VFORK after the flush, and the
 *     lock is held until the shell has started.)  The "error" line is not
 *     covered.
 *   - The echo, command_line and a newline, goes to descriptor 1 from the
 *     calling thread as far as it takes it without waiting (pwritev2(2) with
 *     RWF_NOWAIT), the rest from the child with writev(2); on a descriptor
 *     left O_NONBLOCK, EAGAIN is waited out.  It does not go through stdio,
 *     so it is written whatever the orientation of stdout.  A failed write
 *     of that echo (a closed descriptor, a full disk, a pipe whose reader has
 *     gone, a file-size limit) does not stop the shell from starting, and
 *     raises no SIGPIPE or SIGXFSZ in the caller.  If /bin/sh cannot
 *     be started the child writes "error" and a newline the same way and ends
 *     with status 127, without running the caller's atexit handlers.
 *   - The child shares the caller's memory until it execs (no copy is made, so
 *     the cost does not grow with the caller's size) and runs none of the
 *     caller's code: every signal the caller catches is at its default action
 *     in the child before any signal can reach it.  Other threads of the
 *     caller run on meanwhile; only the calling thread waits, with its own
 *     mask: every signal is blocked in it only for the clone3(2) call (with
 *     CLONE_VFORK, until the child has exec'd).
 *   - The child runs on a stack mapped for it (64 KiB, of which it touches a
 *     page or two).  From a process's second call on, a stack whose child
 *     has exec'd or ended is kept for a later call, so that calls from many
 *     threads need not map and unmap one each: at most 16 are kept, the rest
 *     are unmapped, and the kept ones are unmapped at exit and when the
 *     library is unloaded.  Of the
 *     caller's own stack a call takes about 2 KiB, the C library's fflush(3)
 *     and waitpid(2) included (1.7 KiB measured on x86-64 with glibc 2.36,
 *     where system(3) takes 2.2 KiB), so it can be made from a thread whose
 *     PTHREAD_STACK_MIN stack is mostly used.  The mapping can fail (ENOMEM):
 *     then no child is created.
 *   - The shell inherits the caller's environment, working directory, open
 *     descriptors, process group, ignored and default signal dispositions and
 *     signal mask as they are at the call; caught signals reach it at their
 *     default action, as across any exec.  No signal disposition or mask of
 *     the caller is changed.  An ignored SIGPIPE, SIGINT, SIGHUP, SIGQUIT or
 *     SIGCHLD of the caller passes on to the command.
 *   - Returns 0 when the child was created and one blocking waitpid() for it
 *     returned it, whatever the command's exit status and whether it ended
 *     normally or by a signal.  A stopped child does not end the wait.
 *     Returns -1 when command_line is NULL, the child could not be created
 *     (errno from clone(2), or from mmap(2) for the child's stack), or the
 *     wait failed (errno from waitpid(2)); the wait is not retried.  On
 *     success errno is left as it was.
 *   - In the child the call never returns.
 *   - Thread cancellation: the call has the cancellation points of fflush(3)
 *     and waitpid(2).  Cancelled in the flush, it releases stdout's lock, and
 *     the child it had created ends without running anything and is reaped.  Cancelled in the wait, it kills the child with
 *     SIGKILL and reaps it before the thread goes, as system(3) does, so no
 *     lock stays held and no child is left running or unreaped.  Between the
 *     two, while the echo is written and the child execs, the call does not
 *     act on a cancellation; a pending one is acted on in the wait.
 *
 * run_shell_command_with_status does exactly what run_shell_command does
 * and, when it returns 0, also stores the command's wait status, as
 * waitpid(2) reports it, in *status (nothing is stored when status is NULL
 * or the call returns -1).  See run_shell_command(3).
 *
 * None of the three functions is async-cancel-safe: a thread must not be
 * cancelled asynchronously (PTHREAD_CANCEL_ASYNCHRONOUS) while in one.
 *
 * run_shell_command_with_default_signals does the same, except that in the
 * child (never in the caller) SIGPIPE, SIGINT, SIGHUP, SIGQUIT and SIGCHLD
 * are set to their default actions before the shell starts: the command runs
 * as the launcher program runs it, whatever the caller ignores.
 *
 * The one wait can fail while the command still runs or after it has ended:
 *   - a caller that ignores SIGCHLD has its children reaped by the system,
 *     so the wait fails with ECHILD once the command has run;
 *   - a signal caught by a handler installed without SA_RESTART interrupts
 *     the wait (EINTR), and the child is left running, unreaped;
 *   - a caller that reaps with waitpid(-1, ...) in another thread or a handler
 *     can take the child first (ECHILD).
 */
#ifndef LAUNCHER_RUN_SHELL_COMMAND_H
#define LAUNCHER_RUN_SHELL_COMMAND_H

#ifdef __cplusplus
extern "C" {
#endif

int run_shell_command(const char *command_line);
int run_shell_command_with_default_signals(const char *command_line);
int run_shell_command_with_status(const char *command_line, int *status);

#ifdef __cplusplus
}
#endif

#endif
