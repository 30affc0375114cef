/* SPDX-License-Identifier: MIT */
/*
 * Run one command line with /bin/sh -c in a child process, echoing it on
 * standard output first, and wait for that child.  The contract (signals,
 * stdout and its lock, threads, cancellation, errors) is run_shell_command(3).
 * None of these functions is async-cancel-safe.
 */
#ifndef LAUNCHER_RUN_SHELL_COMMAND_H
#define LAUNCHER_RUN_SHELL_COMMAND_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Flushes stdout, echoes command_line on descriptor 1 and runs it with
 * "/bin/sh -c --" in a child that inherits the caller's ignored signals and
 * signal mask; then waits for the child once.  Returns 0 once the child is
 * reaped, whatever the command did (errno unchanged), and -1 when
 * command_line is NULL (errno unchanged), the child could not be created or
 * the wait failed (errno says why).
 */
int run_shell_command(const char *command_line);

/*
 * The same, with SIGPIPE, SIGINT, SIGHUP, SIGQUIT and SIGCHLD at their
 * default actions in the child (never in the caller), as launcher(1) runs it.
 */
int run_shell_command_with_default_signals(const char *command_line);

/*
 * The same as run_shell_command, and on success stores the child's wait
 * status, as waitpid(2) reports it, in *status (nothing when status is NULL).
 */
int run_shell_command_with_status(const char *command_line, int *status);

#ifdef __cplusplus
}
#endif

#endif
