/* SPDX-License-Identifier: MIT */
/* library_host's modes that check a promise themselves: a held exec holds up
 * no other thread, an interrupted call returns only once its child is done
 * with its command line, a call works with little stack left, a cancelled
 * call leaves no lock and no child behind. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../support/proc_calls.h"
#include "library_host.h"

int fail(const char *what)
{
    report("not as promised: %s", what);
    return failed;
}

int skip(const char *why)
{
    report("unsupported: %s", why);
    return unsupported;
}

int eventually(int (*condition)(void *), void *argument)
{
    const struct timespec tick = {0, 1000000};
    for (int i = 0; i < 10000; ++i) {
        if (condition(argument))
            return 1;
        nanosleep(&tick, NULL);
    }
    return 0;
}

/* The first child of a thread of this process, or -1. */
static pid_t thread_child(pid_t thread_id)
{
    char path[64];
    char text[32];
    (void)snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)thread_id);
    if (proc_text(path, text, sizeof text) <= 0)
        return -1;
    char *end = text;
    const long child = strtol(text, &end, 10);
    return end == text ? -1 : (pid_t)child;
}

/* Descriptor 1 as the test gave it, while a mode has put another there:
 * close-on-exec, so that no child of a call holds the test's pipe open. */
static int original_stdout = -1;

/* Ends the host at once when a call did not get where the check needs it:
 * the report goes to the test's descriptor 1, and every child of the host is
 * killed and reaped first, whichever thread started it, so that nothing
 * keeps the test waiting for an end of file. */
__attribute__((noreturn)) static void give_up(const char *what)
{
    if (original_stdout >= 0)
        (void)dup2(original_stdout, STDOUT_FILENO);
    end_children();
    report("not as promised: %s", what);
    _exit(1);
}

/* ------------------------------------------------------------------------ */
/* held-exec: a seccomp listener holds the first execve until released. */

static int listener = -1;
static sem_t first_held;
static unsigned long long held_id;
static pid_t held_pid;
static int install_exec_listener(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_listener(program, sizeof program / sizeof program[0]);
}

static void let_exec_go_on(unsigned long long id)
{
    let_call_go_on(listener, id);
}

/* Holds the first execve it hears of and lets every later one go on. */
static void *exec_supervisor(void *unused)
{
    (void)unused;
    int holding = 0;
    struct seccomp_notif request;
    while (next_held_call(listener, &request) == 0) {
        if (!holding) {
            holding = 1;
            held_id = request.id;
            held_pid = (pid_t)request.pid;
            sem_post(&first_held);
        } else {
            let_exec_go_on(request.id);
        }
    }
    return NULL;
}

/* Installs the listener and starts its supervisor: 0, or -1 where this
 * kernel or sandbox has no seccomp listeners. */
static int hold_first_exec(void)
{
    listener = install_exec_listener();
    if (listener < 0)
        return -1;
    sem_init(&first_held, 0, 0);
    pthread_t supervisor;
    pthread_create(&supervisor, NULL, exec_supervisor, NULL);
    return 0;
}

/* Whether the supervisor holds an execve within ten seconds. */
static int first_exec_held(void)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    return sem_timedwait(&first_held, &deadline) == 0;
}

static int took_stdout_lock(void *unused)
{
    (void)unused;
    return ftrylockfile(stdout) == 0;
}

/* A call made from a thread of its own, which says when it has returned. */
struct held_exec_call {
    const char *command;
    int result; /* -2 until the call returns */
    sem_t *returned;
};

static void *call_and_say_so(void *argument)
{
    struct held_exec_call *c = argument;
    __atomic_store_n(&c->result, call(c->command), __ATOMIC_RELEASE);
    (void)sem_post(c->returned);
    return NULL;
}

static int call_returned(const struct held_exec_call *c)
{
    return __atomic_load_n(&c->result, __ATOMIC_ACQUIRE) != -2;
}

static int held_exec(void)
{
    /* Two calls before, so that the calls below find a stack kept from the
     * second: a process's first call keeps none. */
    if (call("echo before") != 0 || call("echo kept") != 0)
        return fail("a call before the listener failed");
    if (hold_first_exec() != 0)
        return skip("no seccomp listener for execve here (Linux 5.5 or later, seccomp)");
    sem_t returned;
    (void)sem_init(&returned, 0, 0);
    struct held_exec_call first = {"echo first ran", -2, &returned};
    struct held_exec_call second = {"echo second ran", -2, &returned};
    pthread_t first_thread, second_thread;
    pthread_create(&first_thread, NULL, call_and_say_so, &first);
    if (!first_exec_held())
        give_up("the first call's child never reached execve");

    /* The first call's shell is held before it starts: stdout must be free,
     * once that call's thread has seen its child's echo reported. */
    int status = passed;
    if (!eventually(took_stdout_lock, NULL)) {
        status = fail("stdout is locked while another call's shell is being started");
    } else {
        funlockfile(stdout);
        printf("between\n");
        (void)fflush(stdout);
        /* The second call from a thread of its own, so that a first call
         * that returns while its child is still held is seen at once: the
         * second could otherwise wait for that child for ever, and the held
         * child keeps the listener open itself. */
        pthread_create(&second_thread, NULL, call_and_say_so, &second);
        struct timespec deadline;
        (void)clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        while (!call_returned(&second) && !call_returned(&first))
            if (sem_timedwait(&returned, &deadline) != 0 && errno == ETIMEDOUT)
                give_up("the second call had not returned 10 s after it was made");
        if (call_returned(&first))
            give_up("the held call returned while its child was still held at its execve");
        pthread_join(second_thread, NULL);
        if (second.result != 0)
            status = fail("a second call failed while the first one's exec was held");
    }
    let_exec_go_on(held_id);
    pthread_join(first_thread, NULL);
    if (first.result != 0)
        status = fail("the held call did not return 0");
    return status;
}

/* ------------------------------------------------------------------------ */
/* small-stack BYTES: a thread's stack used up by the caller but for BYTES,
 * which the call gets. The stack is the smallest the C library allows, or
 * larger where BYTES needs it. */

static size_t stack_left_wanted;
static int small_stack_result = -2;

static __attribute__((noinline)) void call_from_deep(volatile char *used)
{
    used[0] = 1;
    small_stack_result = call("echo small stack");
}

static void *small_stack_thread(void *unused)
{
    (void)unused;
    pthread_attr_t attributes;
    void *low = NULL;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    char here;
    const size_t left = (size_t)(&here - (char *)low);
    if (left <= stack_left_wanted + 256) {
        small_stack_result = -3;
        return NULL;
    }
    char used[left - stack_left_wanted];
    call_from_deep(used);
    return NULL;
}

static int small_stack(const char *bytes_left)
{
    stack_left_wanted = strtoul(bytes_left, NULL, 10);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    size_t size = (size_t)PTHREAD_STACK_MIN;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    if (size < stack_left_wanted + 8192)
        size = (stack_left_wanted + 8192 + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, small_stack_thread, NULL) != 0)
        return fail("no thread with a minimal stack");
    pthread_join(thread, NULL);
    if (small_stack_result == -3)
        return fail("the thread's stack is smaller than the test assumes");
    if (small_stack_result != 0)
        return fail("the call from the small stack did not return 0");
    return passed;
}

/* ------------------------------------------------------------------------ */
/* cancel: the thread goes, and leaves no lock and no child behind. */

struct cancelled_call {
    pid_t thread_id;
    int result;
};

static void *call_to_cancel(void *argument)
{
    struct cancelled_call *cancelled = argument;
    __atomic_store_n(&cancelled->thread_id, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    /* A command that would outlive the test: the call must end it. */
    __atomic_store_n(&cancelled->result, call("exec sleep 1000"), __ATOMIC_RELEASE);
    return NULL;
}

/* The calling thread has a child, or its call has returned. */
static int has_child_or_returned(void *argument)
{
    const struct cancelled_call *cancelled = argument;
    return thread_child(cancelled->thread_id) > 0 ||
           __atomic_load_n(&cancelled->result, __ATOMIC_ACQUIRE) != -2;
}

static int thread_started(void *argument)
{
    return __atomic_load_n(&((struct cancelled_call *)argument)->thread_id, __ATOMIC_ACQUIRE) != 0;
}

/* Fills a pipe until a write would block; returns its read end. */
static int full_pipe_on_stdout(void)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    (void)fcntl(ends[1], F_SETFL, O_NONBLOCK);
    static char block[4096];
    memset(block, 'f', sizeof block);
    while (write(ends[1], block, sizeof block) > 0) {
    }
    (void)fcntl(ends[1], F_SETFL, 0);
    (void)dup2(ends[1], STDOUT_FILENO);
    (void)close(ends[1]);
    return ends[0];
}

static void *drain(void *read_end)
{
    char block[4096];
    while (read(*(int *)read_end, block, sizeof block) > 0) {
    }
    return NULL;
}

/* Whether a process runs a program other than this one: the child of a
 * call has become the shell, or the command. */
static int left_this_program(pid_t child)
{
    char path[64];
    struct stat that;
    struct stat mine;
    (void)snprintf(path, sizeof path, "/proc/%d/exe", (int)child);
    return stat(path, &that) == 0 && stat("/proc/self/exe", &mine) == 0 &&
           (that.st_dev != mine.st_dev || that.st_ino != mine.st_ino);
}

enum cancel_point { in_the_flush, in_the_echo, in_the_wait };

/* The call to cancel, and where it is to be when it is cancelled. */
struct call_to_cancel {
    enum cancel_point point;
    struct cancelled_call *call;
    pid_t child;        /* in_the_echo and in_the_wait */
    const char *missed; /* why the call can no longer get there */
};

/* Whether the call has got where it is to be cancelled: its thread blocked
 * writing to descriptor 1 (the flush), its child asleep before its exec
 * while the echo waits on the full pipe (the echo), or its thread asleep once
 * the child has become the command (the wait). Also true, with `missed` set,
 * once it has gone past that point without stopping there. */
static int at_cancel_point(void *argument)
{
    struct call_to_cancel *c = argument;
    const pid_t thread_id = c->call->thread_id;
    switch (c->point) {
    case in_the_flush:
        if (proc_blocked_writing_stdout(getpid(), thread_id))
            return 1;
        if (proc_thread_asleep_off_its_cpu(getpid(), thread_id) &&
            !proc_blocked_writing_stdout(getpid(), thread_id))
            c->missed = "the call's thread went to sleep, but not in a write of its flush";
        break;
    case in_the_echo:
        if (!left_this_program(c->child) && proc_thread_asleep_off_its_cpu(c->child, c->child) &&
            proc_thread_asleep_off_its_cpu(getpid(), thread_id))
            return 1;
        if (left_this_program(c->child) || proc_thread_state(c->child, c->child) == 0)
            c->missed = "the call's child went past its echo without waiting for it";
        break;
    case in_the_wait:
        if (left_this_program(c->child) && proc_thread_asleep(getpid(), thread_id))
            return 1;
        break;
    }
    if (__atomic_load_n(&c->call->result, __ATOMIC_ACQUIRE) != -2)
        c->missed = "the call returned before it could be cancelled there";
    return c->missed != NULL;
}

static int cancel(const char *where)
{
    struct proc_call self;
    if (!proc_call_of(getpid(), (pid_t)syscall(SYS_gettid), &self))
        return skip("/proc/PID/task/TID/syscall is not readable here");
    struct cancelled_call cancelled = {0, -2};
    struct call_to_cancel c = {in_the_flush, &cancelled, -1, NULL};
    if (strcmp(where, "echo") == 0)
        c.point = in_the_echo;
    else if (strcmp(where, "wait") == 0)
        c.point = in_the_wait;
    else if (strcmp(where, "flush") != 0)
        return fail("cancel: flush, echo or wait");

    original_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int read_end = full_pipe_on_stdout();
    if (original_stdout < 0 || read_end < 0)
        return fail("no pipe");
    pthread_t drainer;
    if (c.point == in_the_wait)
        pthread_create(&drainer, NULL, drain, &read_end);
    if (c.point == in_the_flush) {
        static char buffer[BUFSIZ];
        (void)setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        printf("buffered before the call\n");
    }

    pthread_t thread;
    pthread_create(&thread, NULL, call_to_cancel, &cancelled);
    if (!eventually(thread_started, &cancelled))
        give_up("the calling thread did not start");
    if (c.point != in_the_flush) {
        if (!eventually(has_child_or_returned, &cancelled))
            give_up("the call created no child");
        c.child = thread_child(cancelled.thread_id);
        if (c.child < 0)
            give_up("the call returned before it could be cancelled there");
    }
    if (!eventually(at_cancel_point, &c))
        give_up("the call never got where this mode cancels it");
    if (c.missed != NULL)
        give_up(c.missed);
    pthread_cancel(thread);
    if (c.point != in_the_wait)
        pthread_create(&drainer, NULL, drain, &read_end);
    void *ended = NULL;
    struct timespec deadline;
    (void)clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    if (pthread_timedjoin_np(thread, &ended, &deadline) != 0)
        give_up("the cancelled call had not ended 10 s after its cancellation");
    /* Nothing can be printed through stdio once its lock is lost. */
    if (ftrylockfile(stdout) != 0)
        give_up("stdout's lock was left held by the cancelled call");

    int status = passed;
    if (ended != PTHREAD_CANCELED)
        status = fail("the call was not cancelled");
    funlockfile(stdout);
    printf("after the cancelled call\n");
    if (fflush(stdout) != 0)
        status = fail("stdout cannot be written after the cancelled call");
    const pid_t left = waitpid(-1, NULL, WNOHANG);
    if (left == 0) {
        status = fail("the cancelled call left its child running");
        (void)kill(c.child, SIGKILL);
        (void)waitpid(c.child, NULL, 0);
    } else if (left > 0)
        status = fail("the cancelled call left its child unreaped");
    else if (errno != ECHILD)
        status = fail("waitpid after the cancelled call");
    (void)close(STDOUT_FILENO);
    pthread_join(drainer, NULL);
    (void)dup2(original_stdout, STDOUT_FILENO);
    (void)close(original_stdout);
    return status;
}

/* ------------------------------------------------------------------------ */
/* interrupted-exec: the call's one wait is interrupted while its child is
 * held at its execve, before the kernel has read the child's command line. */

struct interrupted_call {
    char command[16];
    pid_t thread_id;
    int returned;
    int result;
    int error;
};

/* Set by the handler, in the calling thread, once the signal has
 * interrupted the call. */
static int interrupted;

static void interrupt(int sig)
{
    (void)sig;
    __atomic_store_n(&interrupted, 1, __ATOMIC_RELEASE);
}

static void *call_then_reuse(void *argument)
{
    struct interrupted_call *c = argument;
    __atomic_store_n(&c->thread_id, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    c->result = call(c->command);
    c->error = errno;
    /* What any caller may do with its buffer once the call has returned. */
    memcpy(c->command, "exit 9", sizeof "exit 9");
    __atomic_store_n(&c->returned, 1, __ATOMIC_RELEASE);
    return NULL;
}

static int calling_thread_asleep(void *argument)
{
    const struct interrupted_call *c = argument;
    return proc_thread_asleep(getpid(), __atomic_load_n(&c->thread_id, __ATOMIC_ACQUIRE));
}

/* Once the handler has run: the call has returned, or is asleep again. */
static int returned_or_asleep_again(void *argument)
{
    const struct interrupted_call *c = argument;
    return __atomic_load_n(&interrupted, __ATOMIC_ACQUIRE) &&
           (__atomic_load_n(&c->returned, __ATOMIC_ACQUIRE) || calling_thread_asleep(argument));
}

static int interrupted_exec(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = interrupt; /* and no SA_RESTART */
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGUSR1, &action, NULL);
    if (hold_first_exec() != 0)
        return skip("no seccomp listener for execve here (Linux 5.5 or later, seccomp)");
    struct interrupted_call c = {"exit 3", 0, 0, -2, 0};
    pthread_t thread;
    pthread_create(&thread, NULL, call_then_reuse, &c);
    if (!first_exec_held())
        give_up("the call's child never reached execve");

    /* With its child held at the execve, the echo is out: asleep, the
     * calling thread waits for that child. */
    int status = passed;
    if (!eventually(calling_thread_asleep, &c)) {
        status = fail("the calling thread never waited for its held child");
    } else {
        (void)pthread_kill(thread, SIGUSR1);
        /* The call has either returned or gone to sleep again, waiting for
         * the child to leave its memory; neither changes until the exec
         * goes on. */
        if (!eventually(returned_or_asleep_again, &c))
            status = fail("the interrupted call neither returned nor waited");
        else if (__atomic_load_n(&c.returned, __ATOMIC_ACQUIRE))
            status = fail("the interrupted call returned while its child still needed the "
                          "command line");
    }
    let_exec_go_on(held_id);
    pthread_join(thread, NULL);
    if (c.result != -1 || c.error != EINTR)
        status = fail("the interrupted call did not return -1 with EINTR");
    /* The interrupted call leaves its child to the caller. */
    int child_status = 0;
    if (waitpid(held_pid, &child_status, 0) != held_pid)
        status = fail("the held child was not the caller's to reap");
    else if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 3)
        status = fail("the shell ran a command line the caller had reused");
    return status;
}

/* ------------------------------------------------------------------------ */
/* print-during-echo COMMAND: a seccomp listener holds the call's first write
 * of the echo (writev or pwritev2, whichever thread or child makes it; the
 * host itself writes with write(2) only), and meanwhile another thread
 * prints through stdio. */

static int write_listener = -1;
static sem_t may_print;
static pid_t printer_id;
static int printer_printing, printer_printed;

static int install_write_listener(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_writev, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwritev2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_listener(program, sizeof program / sizeof program[0]);
}

static void let_write_go_on(unsigned long long id)
{
    let_call_go_on(write_listener, id);
}

/* The printing thread has printed, or it sleeps in a futex wait once it has
 * begun to print: the only lock it takes there is stdout's. */
static int printed_or_waits_for_stdout(void *unused)
{
    (void)unused;
    if (__atomic_load_n(&printer_printed, __ATOMIC_ACQUIRE))
        return 1;
    if (!__atomic_load_n(&printer_printing, __ATOMIC_ACQUIRE))
        return 0;
    struct proc_call blocked;
    return proc_call_of(getpid(), printer_id, &blocked) && blocked.nr == SYS_futex &&
           proc_thread_asleep_off_its_cpu(getpid(), printer_id);
}

/* Holds the first write it hears of until the printing thread has printed
 * or waits for stdout's lock, and lets every later one go on at once. */
static void *hold_first_write(void *unused)
{
    (void)unused;
    int holding = 0;
    struct seccomp_notif request;
    while (next_held_call(write_listener, &request) == 0) {
        if (!holding) {
            holding = 1;
            (void)sem_post(&may_print);
            if (!eventually(printed_or_waits_for_stdout, NULL))
                give_up("the other thread neither printed nor waited while the echo was held");
        }
        let_write_go_on(request.id);
    }
    return NULL;
}

static void *print_once_the_echo_is_held(void *unused)
{
    (void)unused;
    __atomic_store_n(&printer_id, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    while (sem_wait(&may_print) != 0) {
    }
    __atomic_store_n(&printer_printing, 1, __ATOMIC_RELEASE);
    (void)fputs("other thread\n", stdout);
    (void)fflush(stdout);
    __atomic_store_n(&printer_printed, 1, __ATOMIC_RELEASE);
    return NULL;
}

static int printer_known(void *unused)
{
    (void)unused;
    return __atomic_load_n(&printer_id, __ATOMIC_ACQUIRE) != 0;
}

struct outcome checked(int status)
{
    const struct outcome none = {0, 0, 0, EDOM};
    (void)fflush(stdout);
    if (status == passed)
        report("as promised");
    return none;
}

/* held-exec: while one call's child is held at its execve, another thread
 * prints through stdio and makes a call of its own. */
struct outcome held_exec_mode(char **args)
{
    (void)args;
    return checked(held_exec());
}

/* interrupted-exec: the one wait interrupted while the child is held at its
 * execve. */
struct outcome interrupted_exec_mode(char **args)
{
    (void)args;
    return checked(interrupted_exec());
}

/* small-stack BYTES: a call from a PTHREAD_STACK_MIN thread with only BYTES
 * of its stack left. */
struct outcome small_stack_mode(char **args)
{
    return checked(small_stack(args[0]));
}

/* cancel flush|echo|wait: a call cancelled while its flush blocks, while its
 * child's echo blocks, or while it waits for the command. */
struct outcome cancel_mode(char **args)
{
    return checked(cancel(args[0]));
}

/* print-during-echo COMMAND: "pending;" left in stdout, then the call, whose
 * echo is held at its first write while another thread prints "other
 * thread". The lines come out in the order the calls let them. */
struct outcome print_during_echo_mode(char **args)
{
    const struct outcome none = {0, 0, 0, EDOM};
    pthread_t supervisor, printer;
    write_listener = install_write_listener();
    if (write_listener < 0) {
        checked(skip("no seccomp listener here (Linux 5.5 or later, seccomp)"));
        return none;
    }
    (void)sem_init(&may_print, 0, 0);
    if (pthread_create(&supervisor, NULL, hold_first_write, NULL) != 0 ||
        pthread_create(&printer, NULL, print_once_the_echo_is_held, NULL) != 0)
        give_up("no threads");
    if (!eventually(printer_known, NULL))
        give_up("the printing thread did not start");
    (void)fputs("pending;", stdout);
    const struct outcome o = call_once(args[0]);
    (void)pthread_join(printer, NULL);
    return o;
}
