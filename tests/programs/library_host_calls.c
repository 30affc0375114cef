/* SPDX-License-Identifier: MIT */
/* library_host's modes that call many times: while a thread prints, and
 * from several threads at once. Their commands wait until the host lets
 * them end, so that what the calls are to show happens while a command
 * runs, in the order the host chooses. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../support/proc_calls.h"
#include "library_host.h"

/* Whether thread tid of this process sleeps in a wait for a child: the
 * call's wait, since no other code of the host waits there. */
static int waits_for_a_child(pid_t tid)
{
    struct proc_call blocked;
    return proc_call_of(getpid(), tid, &blocked) && blocked.nr == SYS_wait4 &&
           proc_thread_asleep_off_its_cpu(getpid(), tid);
}

/* A pipe whose read end is descriptor `at`, left open across exec for the
 * commands, and whose write end, close-on-exec and above the commands'
 * descriptors, is returned; -1 on error. */
static int release_pipe(int at)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    const int write_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 20);
    (void)close(ends[1]);
    const int read_end = ends[0] == at ? (fcntl(at, F_SETFD, 0) == 0 ? at : -1) : dup2(ends[0], at);
    if (ends[0] != at)
        (void)close(ends[0]);
    if (write_end < 0 || read_end != at) {
        if (write_end >= 0)
            (void)close(write_end);
        return -1;
    }
    return write_end;
}

/* ---- printing line|full CALLS ------------------------------------------- */

enum { printing_release_fd = 9 };
static int release_write_end = -1;
static int calls_made;     /* the call the main thread makes now, from 1 */
static int printing_calls; /* how many it makes */
static int stdout_was_locked;

static int main_thread_waits_in_call(void *k)
{
    return __atomic_load_n(&calls_made, __ATOMIC_ACQUIRE) == *(int *)k &&
           waits_for_a_child(getpid());
}

/* For each call: once the main thread waits in it, prints "line K" and then
 * lets the call's command end. stdout's lock must be free then: were it
 * not, the thread says so rather than wait for ever. */
static void *print_during_each_call(void *unused)
{
    (void)unused;
    for (int k = 1; k <= printing_calls; ++k) {
        if (!eventually(main_thread_waits_in_call, &k)) {
            report("call %d was never seen waiting for its command", k);
            break;
        }
        if (ftrylockfile(stdout) != 0) {
            stdout_was_locked = 1;
        } else {
            printf("line %d\n", k);
            funlockfile(stdout);
        }
        (void)!write(release_write_end, "\n", 1);
    }
    return NULL;
}

/* printing line|full CALLS: the main thread calls "read -r _ <&9; echo
 * ran-K" CALLS times; while each command waits, another thread prints "line
 * K" to stdout, line buffered or fully, and then lets it go on. */
struct outcome printing(char **args)
{
    struct outcome o = {0, 0, 0, EDOM};
    pthread_t printer;
    char command[48];
    printing_calls = number(args[1]);
    (void)setvbuf(stdout, NULL, strcmp(args[0], "line") == 0 ? _IOLBF : _IOFBF, BUFSIZ);
    release_write_end = release_pipe(printing_release_fd);
    if (release_write_end < 0 || pthread_create(&printer, NULL, print_during_each_call, NULL) != 0)
        return call_once(NULL);
    for (int k = 1; k <= printing_calls; ++k) {
        int rc;
        (void)snprintf(command, sizeof command, "read -r _ <&%d; echo ran-%d", printing_release_fd,
                       k);
        __atomic_store_n(&calls_made, k, __ATOMIC_RELEASE);
        errno = EDOM;
        rc = call(command);
        record(&o, rc, errno);
    }
    pthread_join(printer, NULL);
    (void)fflush(stdout);
    if (stdout_was_locked)
        report("stdout was locked while a command ran");
    return o;
}

/* ---- concurrent THREADS ------------------------------------------------- */

/* The commands' descriptors: 3 to 8, since a shell's redirections take one
 * digit. */
enum { first_release_fd = 3, most_callers = 6 };

struct caller_thread {
    pthread_t thread;
    int index;
    pid_t tid;
    int release; /* the write end its command waits on */
    int returned;
    struct outcome outcome;
};

static struct caller_thread callers[most_callers];
static int caller_count;

static void *call_and_wait_for_release(void *argument)
{
    struct caller_thread *self = argument;
    char command[48];
    int rc;
    __atomic_store_n(&self->tid, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    (void)snprintf(command, sizeof command, "read -r _ <&%d; echo t%d ended",
                   first_release_fd + self->index, self->index);
    errno = EDOM;
    rc = call(command);
    record(&self->outcome, rc, errno);
    __atomic_store_n(&self->returned, 1, __ATOMIC_RELEASE);
    return NULL;
}

static int caller_waits(void *argument)
{
    const struct caller_thread *c = argument;
    const pid_t tid = __atomic_load_n(&c->tid, __ATOMIC_ACQUIRE);
    return tid != 0 && waits_for_a_child(tid);
}

/* The first caller that has returned and is not yet reported, or -1. */
static int newly_returned = -1;
static int reported[most_callers];

static int a_caller_returned(void *unused)
{
    (void)unused;
    for (int t = 0; t < caller_count; ++t)
        if (!reported[t] && __atomic_load_n(&callers[t].returned, __ATOMIC_ACQUIRE)) {
            newly_returned = t;
            return 1;
        }
    return 0;
}

/* A handler that keeps its thread out of its call's wait until the host
 * writes a byte to hold_read_end. */
static int hold_read_end = -1;
static int handlers_entered;

static void hold_the_thread(int sig)
{
    const int saved = errno;
    char byte;
    (void)sig;
    __atomic_add_fetch(&handlers_entered, 1, __ATOMIC_ACQ_REL);
    while (read(hold_read_end, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

static int handler_entered(void *count)
{
    return __atomic_load_n(&handlers_entered, __ATOMIC_ACQUIRE) == *(int *)count;
}

/* The first child of a thread of this process, or -1. */
static pid_t child_of(pid_t tid)
{
    char path[64];
    char text[32];
    char *end = text;
    (void)snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)tid);
    if (proc_text(path, text, sizeof text) <= 0)
        return -1;
    const long child = strtol(text, &end, 10);
    return end == text ? -1 : (pid_t)child;
}

static int ended(void *child)
{
    const char state = proc_thread_state(*(pid_t *)child, *(pid_t *)child);
    return state == 'Z' || state == 0;
}

/* concurrent THREADS: THREADS threads each make one call whose command
 * waits until the host lets it end, each thread once the one before it
 * waits in its call. With every call waiting at once, the commands are let
 * end from the last to the first, one at a time, and the host reports which
 * call returned each time: "returned tT". While a command ends, its own
 * call's thread is kept out of its wait by a handler (SA_RESTART, so the
 * wait goes on afterwards), and only the other calls wait: the command has
 * ended, and become a zombie, before its own call can reap it. */
struct outcome concurrent(char **args)
{
    struct outcome o = {0, 0, 0, EDOM};
    struct sigaction hold;
    int hold_ends[2];
    int started = 0;
    caller_count = number(args[0]);
    if (caller_count > most_callers)
        caller_count = most_callers;
    memset(&hold, 0, sizeof hold);
    hold.sa_handler = hold_the_thread;
    hold.sa_flags = SA_RESTART;
    (void)sigemptyset(&hold.sa_mask);
    /* Above the commands' descriptors, which release_pipe takes. */
    if (pipe2(hold_ends, O_CLOEXEC) != 0 || sigaction(SIGUSR1, &hold, NULL) != 0)
        return call_once(NULL);
    for (int i = 0; i < 2; ++i) {
        const int above = fcntl(hold_ends[i], F_DUPFD_CLOEXEC, 20);
        (void)close(hold_ends[i]);
        hold_ends[i] = above;
    }
    hold_read_end = hold_ends[0];
    for (; started < caller_count; ++started) {
        struct caller_thread *c = &callers[started];
        const struct outcome none = {0, 0, 0, EDOM};
        c->index = started;
        c->outcome = none;
        c->release = release_pipe(first_release_fd + started);
        if (c->release < 0 || pthread_create(&c->thread, NULL, call_and_wait_for_release, c) != 0)
            break;
        if (!eventually(caller_waits, c)) {
            report("call t%d was never seen waiting for its command", started);
            ++started;
            break;
        }
    }
    int held = 0;
    for (int t = started - 1; t >= 0; --t) {
        if (reported[t])
            continue;
        pid_t child = child_of(callers[t].tid);
        ++held;
        (void)pthread_kill(callers[t].thread, SIGUSR1);
        if (!eventually(handler_entered, &held)) {
            report("t%d never entered its handler", t);
            break;
        }
        (void)close(callers[t].release);
        callers[t].release = -1;
        if (child < 0 || !eventually(ended, &child))
            report("t%d's command did not end", t);
        (void)!write(hold_ends[1], "x", 1);
        if (!eventually(a_caller_returned, NULL)) {
            report("no call returned once t%d's command had ended", t);
            break;
        }
        reported[newly_returned] = 1;
        (void)fflush(stdout);
        report("returned t%d", newly_returned);
    }
    for (int t = 0; t < started; ++t) {
        if (callers[t].release >= 0)
            (void)close(callers[t].release);
        pthread_join(callers[t].thread, NULL);
        o.calls += callers[t].outcome.calls;
        if (callers[t].outcome.failures > 0 && o.failures == 0) {
            o.rc = callers[t].outcome.rc;
            o.error = callers[t].outcome.error;
        }
        o.failures += callers[t].outcome.failures;
    }
    (void)close(hold_ends[0]);
    (void)close(hold_ends[1]);
    (void)fflush(stdout);
    return o;
}
