/* SPDX-License-Identifier: MIT */
/* library_host's modes in which calls are under way while the caller ends
 * (caller-ends) or puts another descriptor on 1 (swapped-stdout). In most
 * of them the main thread holds stdout's lock, so that the calls made from
 * other threads wait in the call, and none of them can get to its echo. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "library_host.h"

/* A call made from a thread of its own. */
struct thread_call {
    pthread_t thread;
    pid_t tid; /* set just before the thread calls */
    int index;
    const char *dir;
    char command[PATH_MAX + 64];
    struct outcome outcome;
};

static void note_thread(struct thread_call *c)
{
    __atomic_store_n(&c->tid, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
}

static void *call_from_thread(void *argument)
{
    struct thread_call *c = argument;
    note_thread(c);
    c->outcome = call_once(c->command);
    return NULL;
}

/* Calls ": >DIR/tINDEX-K" for K = 0, 1, ... until the process ends. */
static void *call_for_ever(void *argument)
{
    struct thread_call *c = argument;
    note_thread(c);
    for (unsigned long k = 0;; ++k) {
        (void)snprintf(c->command, sizeof c->command, ": >%s/t%d-%lu", c->dir, c->index, k);
        (void)call(c->command);
    }
    return NULL;
}

/* Whether a thread of this process sleeps in the kernel, interruptibly or
 * not, as the state of /proc/self/task/TID/stat shows ('S', 'D'). Read
 * without stdio, whose stdout lock the main thread may hold. */
static int thread_asleep(pid_t tid)
{
    char path[64];
    char text[512];
    (void)snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char *end_of_name = strrchr(text, ')');
    return end_of_name != NULL && end_of_name[1] == ' ' &&
           (end_of_name[2] == 'S' || end_of_name[2] == 'D');
}

struct call_set {
    struct thread_call *each;
    int count;
};

/* Every thread of the set has started its call and sleeps. */
static int all_asleep(void *argument)
{
    const struct call_set *set = argument;
    for (int i = 0; i < set->count; ++i) {
        const pid_t tid = __atomic_load_n(&set->each[i].tid, __ATOMIC_ACQUIRE);
        if (tid == 0 || !thread_asleep(tid))
            return 0;
    }
    return 1;
}

/* Starts one thread per call of the set; ends the host when one cannot be
 * started. */
static void start_threads(struct call_set *set, void *(*body)(void *))
{
    for (int i = 0; i < set->count; ++i)
        if (pthread_create(&set->each[i].thread, NULL, body, &set->each[i]) != 0) {
            report("not as promised: thread %d not started", i);
            _exit(1);
        }
}

/* ------------------------------------------------------------------------ */
/* caller-ends exit|killed|exec DIR: stdout's lock is held by the main
 * thread while four threads call ": >DIR/called-N". Once all four sleep in
 * their calls, the host reports "4 calls asleep" and then calls exit(0),
 * waits for the test's SIGKILL, or calls execve("/bin/true"). No call can
 * have got its command started: none of them ever had stdout's lock. */

__attribute__((noreturn)) static void locked_out_then(const char *how, const char *dir)
{
    static struct thread_call calls[4];
    struct call_set set = {calls, 4};
    for (int i = 0; i < set.count; ++i)
        (void)snprintf(calls[i].command, sizeof calls[i].command, ": >%s/called-%d", dir, i);
    flockfile(stdout);
    start_threads(&set, call_from_thread);
    if (!eventually(all_asleep, &set)) {
        report("not as promised: the calls never slept");
        _exit(1);
    }
    report("%d calls asleep", set.count);
    if (strcmp(how, "exit") == 0)
        exit(0);
    if (strcmp(how, "exec") == 0) {
        char *const argv[] = {(char *)"true", NULL};
        char *const envp[] = {NULL};
        execve("/bin/true", argv, envp);
        report("not as promised: exec /bin/true: %s", strerror(errno));
        _exit(1);
    }
    for (;;)
        (void)pause();
}

/* caller-ends flush DIR: "some output" left in stdout's buffer, then a call
 * of ": >DIR/called-0". With descriptor 1 a pipe whose reader has gone, the
 * call's own flush raises SIGPIPE, which ends the host. */
static struct outcome flush_ends(const char *dir)
{
    char command[PATH_MAX + 64];
    (void)snprintf(command, sizeof command, ": >%s/called-0", dir);
    (void)printf("some output\n");
    return call_once(command);
}

/* caller-ends terminated DIR: 64 threads call ": >DIR/tT-K" over and over,
 * until the test ends the host; it waits for the test's SIGTERM once its
 * stdout, a pipe the test does not read, is full. */
__attribute__((noreturn)) static void terminated(const char *dir)
{
    static struct thread_call callers[64];
    struct call_set set = {callers, 64};
    for (int i = 0; i < set.count; ++i) {
        callers[i].index = i;
        callers[i].dir = dir;
    }
    start_threads(&set, call_for_ever);
    for (;;)
        (void)pause();
}

struct outcome caller_ends_mode(char **args)
{
    if (strcmp(args[0], "flush") == 0)
        return flush_ends(args[1]);
    if (strcmp(args[0], "terminated") == 0)
        terminated(args[1]);
    if (strcmp(args[0], "exit") != 0 && strcmp(args[0], "killed") != 0 &&
        strcmp(args[0], "exec") != 0) {
        report("caller-ends: exit, killed, exec, flush or terminated");
        return call_once(NULL);
    }
    locked_out_then(args[0], args[1]);
}

/* ------------------------------------------------------------------------ */
/* swapped-stdout FD COMMAND: the main thread holds stdout's lock while
 * another thread calls COMMAND; once that thread sleeps in its call, the
 * main thread puts FD (a pipe or a file open for writing, inherited) on
 * descriptor 1 and only then unlocks stdout. The closing line goes to the
 * new descriptor 1 as well. */
struct outcome swapped_stdout_mode(char **args)
{
    static struct thread_call c;
    struct call_set set = {&c, 1};
    const int replacement = number(args[0]);
    /* Close-on-exec, so that only descriptor 1 takes it to a command. */
    if (replacement <= STDERR_FILENO || fcntl(replacement, F_SETFD, FD_CLOEXEC) != 0) {
        report("not as promised: no descriptor %s to put on 1", args[0]);
        return call_once(NULL);
    }
    (void)snprintf(c.command, sizeof c.command, "%s", args[1]);
    flockfile(stdout);
    start_threads(&set, call_from_thread);
    if (!eventually(all_asleep, &set)) {
        report("not as promised: the call never slept");
        _exit(1);
    }
    if (dup2(replacement, STDOUT_FILENO) != STDOUT_FILENO) {
        report("not as promised: dup2: %s", strerror(errno));
        _exit(1);
    }
    (void)close(replacement);
    funlockfile(stdout);
    (void)pthread_join(c.thread, NULL);
    return c.outcome;
}
