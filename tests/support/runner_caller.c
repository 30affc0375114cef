/* SPDX-License-Identifier: MIT */
/*
 * runner_caller MODE [COMMAND]: calls the library from C, as other code
 * would, and reports what the call returned on standard output. argv[0]
 * names the function: run_shell_command_with_default_signals, or
 * run_shell_command for any other name.
 *   plain          rc = call(COMMAND)
 *   absent         rc = call(NULL)
 *   pending        leaves "pending;" unflushed in stdout's buffer first
 *   ignore-chld    ignores SIGCHLD first
 *   atexit         registers an atexit handler that reports itself
 *   keeps-signals  ignores SIGPIPE, SIGINT, SIGHUP and SIGQUIT, catches
 *                  SIGUSR1, blocks SIGUSR2, and
 *                  reports whether every disposition and the mask are as
 *                  they were after the call
 *   unchanged      reports, like keeps-signals, whether the dispositions and
 *                  the mask its starter gave it are as they were
 *   interrupted    catches SIGUSR1 without SA_RESTART and reports errno
 *   other-thread   a second thread prints "other thread" through stdio
 *                  0.3 s into the call
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "launcher/run_shell_command.h"

static void report_atexit(void)
{
    printf("atexit handler ran\n");
}

static void on_usr1(int sig)
{
    (void)sig;
}

static void *print_later(void *unused)
{
    const struct timespec pause = {0, 300000000};
    (void)unused;
    nanosleep(&pause, NULL);
    (void)fputs("other thread\n", stdout);
    (void)fflush(stdout);
    return NULL;
}

static void catch_usr1(int flags)
{
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_usr1;
    act.sa_flags = flags;
    sigemptyset(&act.sa_mask);
    sigaction(SIGUSR1, &act, NULL);
}

/* Dispositions of every signal, as far as a caller can see them. */
struct signal_state {
    void (*handler[NSIG])(int);
    int flags[NSIG];
    sigset_t mask;
};

static void read_state(struct signal_state *state)
{
    int sig;
    struct sigaction act;
    memset(state, 0, sizeof *state);
    for (sig = 1; sig < NSIG; ++sig)
        if (sigaction(sig, NULL, &act) == 0) {
            state->handler[sig] = act.sa_handler;
            state->flags[sig] = act.sa_flags;
        }
    sigprocmask(SIG_BLOCK, NULL, &state->mask);
}

static int same_state(const struct signal_state *a, const struct signal_state *b)
{
    int sig;
    for (sig = 1; sig < NSIG; ++sig)
        if (a->handler[sig] != b->handler[sig] || a->flags[sig] != b->flags[sig] ||
            sigismember(&a->mask, sig) != sigismember(&b->mask, sig))
            return 0;
    return 1;
}

int main(int argc, char *argv[])
{
    static const int four[] = {SIGPIPE, SIGINT, SIGHUP, SIGQUIT};
    const char *name = argc > 0 ? strrchr(argv[0], '/') : NULL;
    const char *mode = argc > 1 ? argv[1] : "plain";
    const char *command = argc > 2 ? argv[2] : NULL;
    int (*call)(const char *) = run_shell_command;
    struct signal_state before, after;
    sigset_t usr2;
    pthread_t other = 0;
    size_t i;
    int rc, call_errno;

    name = name ? name + 1 : argc > 0 ? argv[0] : "";
    if (strcmp(name, "run_shell_command_with_default_signals") == 0)
        call = run_shell_command_with_default_signals;

    if (strcmp(mode, "absent") == 0)
        command = NULL;
    else if (strcmp(mode, "pending") == 0)
        (void)fputs("pending;", stdout);
    else if (strcmp(mode, "ignore-chld") == 0)
        (void)signal(SIGCHLD, SIG_IGN);
    else if (strcmp(mode, "atexit") == 0)
        (void)atexit(report_atexit);
    else if (strcmp(mode, "keeps-signals") == 0) {
        for (i = 0; i < sizeof four / sizeof four[0]; ++i)
            (void)signal(four[i], SIG_IGN);
        catch_usr1(SA_RESTART);
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        sigprocmask(SIG_BLOCK, &usr2, NULL);
    } else if (strcmp(mode, "interrupted") == 0)
        catch_usr1(0);
    else if (strcmp(mode, "other-thread") == 0)
        (void)pthread_create(&other, NULL, print_later, NULL);

    read_state(&before);
    errno = 0;
    rc = call(command);
    call_errno = errno;
    read_state(&after);
    if (strcmp(mode, "other-thread") == 0)
        (void)pthread_join(other, NULL);

    if (strcmp(mode, "keeps-signals") == 0 || strcmp(mode, "unchanged") == 0)
        printf("%s\n", same_state(&before, &after) ? "signals unchanged" : "signals changed");
    if (strcmp(mode, "interrupted") == 0)
        printf("errno=%s\n", call_errno == EINTR ? "EINTR" : strerror(call_errno));
    printf("rc=%d\n", rc);
    return 0;
}
