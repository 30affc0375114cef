/*
 * runner_caller MODE [COMMAND]: calls run_shell_command from C, as other
 * code would, and reports what it returned on standard output.
 *   plain        rc = run_shell_command(COMMAND)
 *   absent       rc = run_shell_command(NULL)
 *   pending      leaves "pending;" unflushed in stdout's buffer first
 *   ignore-chld  ignores SIGCHLD first
 *   atexit       registers an atexit handler that reports itself
 *   keeps-signals  checks that dispositions and mask are as they were
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/run_shell_command.h"

static void report_atexit(void)
{
    printf("atexit handler ran\n");
}

static void on_usr1(int sig)
{
    (void)sig;
}

static int same_action(const struct sigaction *a, const struct sigaction *b)
{
    return a->sa_handler == b->sa_handler;
}

static int same_mask(const sigset_t *a, const sigset_t *b)
{
    int sig;
    for (sig = 1; sig < NSIG; ++sig)
        if (sigismember(a, sig) != sigismember(b, sig))
            return 0;
    return 1;
}

int main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "plain";
    const char *command = argc > 2 ? argv[2] : NULL;
    struct sigaction pipe_before, usr1_before, pipe_after, usr1_after, act;
    sigset_t mask_before, mask_after;
    int rc;

    if (strcmp(mode, "absent") == 0)
        command = NULL;
    else if (strcmp(mode, "pending") == 0)
        (void)fputs("pending;", stdout);
    else if (strcmp(mode, "ignore-chld") == 0)
        (void)signal(SIGCHLD, SIG_IGN);
    else if (strcmp(mode, "atexit") == 0)
        (void)atexit(report_atexit);
    else if (strcmp(mode, "keeps-signals") == 0) {
        memset(&act, 0, sizeof act);
        act.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &act, NULL);
        act.sa_handler = on_usr1;
        sigaction(SIGUSR1, &act, NULL);
        sigemptyset(&mask_before);
        sigaddset(&mask_before, SIGUSR2);
        sigprocmask(SIG_BLOCK, &mask_before, NULL);
    }

    sigaction(SIGPIPE, NULL, &pipe_before);
    sigaction(SIGUSR1, NULL, &usr1_before);
    sigprocmask(SIG_BLOCK, NULL, &mask_before);

    rc = run_shell_command(command);

    sigaction(SIGPIPE, NULL, &pipe_after);
    sigaction(SIGUSR1, NULL, &usr1_after);
    sigprocmask(SIG_BLOCK, NULL, &mask_after);
    if (strcmp(mode, "keeps-signals") == 0)
        printf("%s\n", same_action(&pipe_before, &pipe_after) &&
                               same_action(&usr1_before, &usr1_after) &&
                               same_mask(&mask_before, &mask_after)
                           ? "signals unchanged"
                           : "signals changed");
    printf("rc=%d\n", rc);
    return 0;
}
