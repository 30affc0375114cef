/* SPDX-License-Identifier: MIT */
/*
 * threaded_caller MODE ...: calls run_shell_command the way demanding
 * callers do, with threads, a wide-oriented stdout, a file-size limit or a
 * signal handler, and reports on standard error what a test needs.
 *   printing line|full CALLS  a thread prints "line N" without pause while
 *                             this one makes CALLS calls of "echo ran-K"
 *   concurrent THREADS CALLS  THREADS threads call "echo tT-K" CALLS times each,
 *                             printing "done tT-K" after each call
 *   wide COMMAND              stdout made wide-oriented first
 *   fsize BYTES COMMAND       RLIMIT_FSIZE set to BYTES first
 *   exec-fsize BYTES PROGRAM [ARG...]
 *                             sets RLIMIT_FSIZE and becomes PROGRAM
 *   cancelled COMMAND         a thread is cancelled first, so that the C library
 *                             catches the signals it keeps for itself
 *   handler COMMAND           a SIGWINCH handler reports where it ran; stdout
 *                             (a pipe) is filled up first, so the child's echo
 *                             blocks until the test reads
 * Each mode reports "failures F" (calls that returned non-zero) on stderr.
 * A call that hangs ends the whole program by SIGALRM after 60 seconds.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "launcher/run_shell_command.h"

static atomic_int stop_printing;
static pid_t caller_pid;

static void *print_lines(void *unused)
{
    // Short pauses keep the volume reasonable; lines still land between
    // every step of every call.
    const struct timespec pause = {0, 20000};
    unsigned long n = 0;
    (void)unused;
    while (!atomic_load(&stop_printing)) {
        printf("line %lu\n", n++);
        if (n % 16 == 0)
            (void)nanosleep(&pause, NULL);
    }
    (void)fprintf(stderr, "printed %lu\n", n);
    return NULL;
}

static int printing(const char *buffering, int calls)
{
    pthread_t printer;
    char command[32];
    int failures = 0;
    int k;

    (void)setvbuf(stdout, NULL, strcmp(buffering, "line") == 0 ? _IOLBF : _IOFBF, BUFSIZ);
    if (pthread_create(&printer, NULL, print_lines, NULL) != 0)
        return 1;
    for (k = 0; k < calls; ++k) {
        (void)snprintf(command, sizeof command, "echo ran-%d", k);
        failures += run_shell_command(command) != 0;
    }
    atomic_store(&stop_printing, 1);
    pthread_join(printer, NULL);
    (void)fflush(stdout);
    return failures;
}

struct caller_thread {
    pthread_t thread;
    int index;
    int calls;
    int failures;
};

static void *call_repeatedly(void *argument)
{
    struct caller_thread *self = argument;
    char command[32];
    int k;
    for (k = 0; k < self->calls; ++k) {
        (void)snprintf(command, sizeof command, "echo t%d-%d", self->index, k);
        self->failures += run_shell_command(command) != 0;
        printf("done t%d-%d\n", self->index, k);
    }
    return NULL;
}

static int concurrent(int threads, int calls)
{
    struct caller_thread callers[16];
    int failures = 0;
    int t;
    if (threads > 16)
        threads = 16;
    for (t = 0; t < threads; ++t) {
        callers[t].index = t;
        callers[t].calls = calls;
        callers[t].failures = 0;
        if (pthread_create(&callers[t].thread, NULL, call_repeatedly, &callers[t]) != 0)
            return 1;
    }
    for (t = 0; t < threads; ++t) {
        pthread_join(callers[t].thread, NULL);
        failures += callers[t].failures;
    }
    return failures;
}

static int wide(const char *command)
{
    int rc;
    (void)fwide(stdout, 1);
    (void)wprintf(L"wide before\n");
    rc = run_shell_command(command);
    (void)wprintf(L"wide after\n");
    return rc != 0;
}

static int set_fsize(const char *bytes)
{
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = strtoul(bytes, NULL, 10);
    return setrlimit(RLIMIT_FSIZE, &limit);
}

static void on_winch(int sig)
{
    static const char in_caller[] = "handler ran in the caller\n";
    static const char in_child[] = "handler ran in the child\n";
    (void)sig;
    if (getpid() == caller_pid)
        (void)!write(2, in_caller, sizeof in_caller - 1);
    else
        (void)!write(2, in_child, sizeof in_child - 1);
}

// Fills the pipe on stdout, so that the next write blocks until the reader
// drains it.
static void fill_stdout(void)
{
    static const char filler[512] = {0};
    const int flags = fcntl(1, F_GETFL);
    (void)fcntl(1, F_SETFL, flags | O_NONBLOCK);
    ssize_t written;
    do
        written = write(1, filler, sizeof filler);
    while (written > 0 || (written < 0 && errno == EINTR));
    (void)fcntl(1, F_SETFL, flags);
}

static void *wait_forever(void *unused)
{
    (void)unused;
    for (;;)
        pause();
    return NULL;
}

static int cancelled(const char *command)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, wait_forever, NULL) != 0 || pthread_cancel(thread) != 0 ||
        pthread_join(thread, NULL) != 0)
        return 1;
    return run_shell_command(command) != 0;
}

static int handler(const char *command)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_winch;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    caller_pid = getpid();
    if (sigaction(SIGWINCH, &action, NULL) != 0)
        return 1;
    fill_stdout();
    return run_shell_command(command) != 0;
}

static int number(const char *text)
{
    return (int)strtol(text, NULL, 10);
}

int main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "";
    int failures;

    (void)alarm(60);
    if (strcmp(mode, "printing") == 0 && argc == 4)
        failures = printing(argv[2], number(argv[3]));
    else if (strcmp(mode, "concurrent") == 0 && argc == 4)
        failures = concurrent(number(argv[2]), number(argv[3]));
    else if (strcmp(mode, "wide") == 0 && argc == 3)
        failures = wide(argv[2]);
    else if (strcmp(mode, "fsize") == 0 && argc == 4)
        failures = set_fsize(argv[2]) != 0 || run_shell_command(argv[3]) != 0;
    else if (strcmp(mode, "exec-fsize") == 0 && argc >= 4) {
        if (set_fsize(argv[2]) != 0)
            return 2;
        execv(argv[3], argv + 3);
        return 2;
    } else if (strcmp(mode, "cancelled") == 0 && argc == 3)
        failures = cancelled(argv[2]);
    else if (strcmp(mode, "handler") == 0 && argc == 3)
        failures = handler(argv[2]);
    else {
        (void)fprintf(stderr, "usage: see the comment at the top of threaded_caller.c\n");
        return 2;
    }
    (void)fprintf(stderr, "failures %d\n", failures);
    return 0;
}
