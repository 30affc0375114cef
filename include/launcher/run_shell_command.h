/*
 * run_shell_command: run one command line through /bin/sh in a child process
 * and wait for that child.
 *
 * Contract
 *   - command_line is handed to "/bin/sh -c --" unchanged; it is never split,
 *     quoted or parsed here.  NULL means "no command line": the call returns
 *     -1 at once, writes nothing and creates no child.
 *   - Before creating the child the caller's standard output is flushed, so
 *     output the caller had buffered appears once, before the echo.
 *   - The child writes command_line and a newline to standard output and
 *     flushes it, then becomes /bin/sh.  A failed write of that echo (a closed
 *     descriptor, a full disk, a pipe whose reader has gone) does not stop the
 *     shell from starting.  If /bin/sh cannot be started the child writes
 *     "error" and a newline to standard output and ends with status 127,
 *     without running the caller's atexit handlers.
 *   - The shell inherits the caller's environment, working directory, open
 *     descriptors, process group, signal dispositions and signal mask as they
 *     are at the call.  No signal disposition or mask of the caller is changed.
 *   - Returns 0 when the child was created and one blocking waitpid() for it
 *     returned it, whatever the command's exit status and whether it ended
 *     normally or by a signal.  A stopped child does not end the wait.
 *     Returns -1 when command_line is NULL, the child could not be created, or
 *     the wait failed (it is not retried, not even after EINTR).
 *   - In the child the call never returns.
 *
 * The caller must not ignore SIGCHLD: the system would then reap the child by
 * itself and the wait would fail with ECHILD, so the call returns -1 after the
 * command has run.  A caller that has reaped children with waitpid(-1, ...)
 * from another thread or a handler can likewise make the wait fail.
 */
#ifndef LAUNCHER_RUN_SHELL_COMMAND_H
#define LAUNCHER_RUN_SHELL_COMMAND_H

#ifdef __cplusplus
extern "C" {
#endif

int run_shell_command(const char *command_line);

#ifdef __cplusplus
}
#endif

#endif
