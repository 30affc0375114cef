// SPDX-License-Identifier: MIT
/* What a program that loads the runner library relies on, as it sees it.
 * With SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD and SIGTERM ignored, the
 * command of run_shell_command_with_default_signals() has only SIGTERM
 * ignored, and the caller keeps all six (the call then returns -1 with
 * ECHILD, as the system reaps the child of a caller that ignores SIGCHLD);
 * run_shell_command() hands the
 * caller's ignores on (SIGCHLD back at its default, so that the call can
 * reap its child); run_shell_command_with_status() stores the command's
 * status; and the calls come from the library named on the last line.
 * calls.out holds what it prints, but for that last line. Built with
 * _GNU_SOURCE defined, for dladdr(). */
#include <launcher/run_shell_command.h>

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

static const int ignored[] = {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGTERM};
#define IGNORED_COUNT (sizeof ignored / sizeof ignored[0])

static int all_ignored(void)
{
    for (size_t i = 0; i < IGNORED_COUNT; ++i) {
        struct sigaction action;
        if (sigaction(ignored[i], NULL, &action) != 0 || action.sa_handler != SIG_IGN)
            return 0;
    }
    return 1;
}

static void print_status(int rc, int status)
{
    if (rc != 0)
        printf("returned %d\n", rc);
    else if (WIFEXITED(status))
        printf("exit status %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1)
        printf("killed by SIGUSR1\n");
    else
        printf("status %#x\n", (unsigned)status);
}

int main(void)
{
    /* Whatever this program was started with, the command sees only what
     * it sets: every signal at its default and none blocked, then six
     * ignored. */
    for (int sig = 1; sig <= 64; ++sig)
        (void)signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, NULL);
    for (size_t i = 0; i < IGNORED_COUNT; ++i)
        (void)signal(ignored[i], SIG_IGN);
    int rc = run_shell_command_with_default_signals("grep ^SigIgn /proc/self/status");
    const int error = errno;
    printf("with default signals: returned %d%s; the caller's six still ignored: %s\n", rc,
           rc == -1 && error == ECHILD ? " (ECHILD)" : "", all_ignored() ? "yes" : "no");

    (void)signal(SIGCHLD, SIG_DFL);
    rc = run_shell_command("grep ^SigIgn /proc/self/status");
    printf("as inherited: returned %d\n", rc);

    /* A status the call would never store, so that one not stored shows. */
    int status = 0x7f7f;
    rc = run_shell_command_with_status("exit 3", &status);
    print_status(rc, status);
    status = 0x7f7f;
    rc = run_shell_command_with_status("kill -USR1 $$", &status);
    print_status(rc, status);

    int (*function)(const char *) = run_shell_command;
    void *address;
    memcpy(&address, &function, sizeof address);
    Dl_info info;
    printf("from %s\n", dladdr(address, &info) && info.dli_fname ? info.dli_fname : "(unknown)");
    return 0;
}
