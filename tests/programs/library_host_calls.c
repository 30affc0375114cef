/* SPDX-License-Identifier: MIT */
/* library_host's modes that call many times: while a thread prints, and
 * from several threads at once. */
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "library_host.h"

static atomic_int stop_printing;

static void *print_lines(void *count)
{
    /* Short pauses keep the volume reasonable; lines still land between
     * every step of every call. */
    const struct timespec pause = {0, 20000};
    unsigned long n = 0;
    while (!atomic_load(&stop_printing)) {
        printf("line %lu\n", n++);
        if (n % 16 == 0)
            (void)nanosleep(&pause, NULL);
    }
    *(unsigned long *)count = n;
    return NULL;
}

/* printing line|full CALLS: a thread prints "line N" without pause while this
 * one calls "echo ran-K >&2" CALLS times. The command writes to stderr: on
 * stdout it would race the printing thread's flushes of a full buffer, which
 * end wherever the buffer does, mid-line. */
struct outcome printing(char **args)
{
    struct outcome o = {0, 0, 0, EDOM};
    const int calls = number(args[1]);
    unsigned long printed = 0;
    pthread_t printer;
    char command[32];
    int k;
    (void)setvbuf(stdout, NULL, strcmp(args[0], "line") == 0 ? _IOLBF : _IOFBF, BUFSIZ);
    if (pthread_create(&printer, NULL, print_lines, &printed) != 0)
        return call_once(NULL);
    for (k = 0; k < calls; ++k) {
        int rc;
        (void)snprintf(command, sizeof command, "echo ran-%d >&2", k);
        errno = EDOM;
        rc = call(command);
        record(&o, rc, errno);
    }
    atomic_store(&stop_printing, 1);
    pthread_join(printer, NULL);
    (void)fflush(stdout);
    report("printed %lu", printed);
    return o;
}

struct caller_thread {
    pthread_t thread;
    int index;
    int calls;
    struct outcome outcome;
};

static void *call_repeatedly(void *argument)
{
    struct caller_thread *self = argument;
    char command[32];
    int k;
    for (k = 0; k < self->calls; ++k) {
        int rc;
        (void)snprintf(command, sizeof command, "echo t%d-%d", self->index, k);
        errno = EDOM;
        rc = call(command);
        record(&self->outcome, rc, errno);
        printf("done t%d-%d\n", self->index, k);
    }
    return NULL;
}

/* concurrent THREADS CALLS: THREADS threads call "echo tT-K" CALLS times each,
 * printing "done tT-K" after each call. */
struct outcome concurrent(char **args)
{
    struct caller_thread callers[16];
    struct outcome o = {0, 0, 0, EDOM};
    int threads = number(args[0]);
    int t;
    if (threads > 16)
        threads = 16;
    for (t = 0; t < threads; ++t) {
        struct outcome none = {0, 0, 0, EDOM};
        callers[t].index = t;
        callers[t].calls = number(args[1]);
        callers[t].outcome = none;
        if (pthread_create(&callers[t].thread, NULL, call_repeatedly, &callers[t]) != 0)
            threads = t;
    }
    for (t = 0; t < threads; ++t) {
        pthread_join(callers[t].thread, NULL);
        o.calls += callers[t].outcome.calls;
        if (callers[t].outcome.failures > 0 && o.failures == 0) {
            o.rc = callers[t].outcome.rc;
            o.error = callers[t].outcome.error;
        }
        o.failures += callers[t].outcome.failures;
    }
    (void)fflush(stdout);
    return o;
}
