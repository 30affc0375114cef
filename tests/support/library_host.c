/* SPDX-License-Identifier: MIT */
/*
 * library_host FUNCTION MODE [ARG...]: a C program that calls the library the
 * way other code does, and reports what it saw on standard output.
 *   FUNCTION  plain    run_shell_command
 *             default  run_shell_command_with_default_signals
 *   MODE      one row of the table in main(), which says what it sets up
 *             before calling FUNCTION and what it reports after.
 * Every mode ends with the line "rc=R errno=E": what the call returned and
 * errno after it (a name such as EAGAIN). errno is set to EDOM before each
 * call, so "errno=EDOM" after rc=0 says the call left it alone. Modes that
 * call several times report rc=0 errno=EDOM only when every call did so, and
 * the first other result otherwise, after a line "failures F". Report lines
 * are written with write(2), after stdout has been flushed, so they follow
 * everything the calls wrote, whatever stdout's orientation.
 * The modes that check a promise themselves (held-exec, small-stack, cancel)
 * report "as promised", or a line "not as promised: ..." for each thing that
 * was not, or "unsupported: ..." where this machine forbids what they need.
 * A host that hangs ends by SIGALRM after 60 seconds.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "launcher/run_shell_command.h"

typedef int (*call_fn)(const char *);

static call_fn call;

static int number(const char *text)
{
    return (int)strtol(text, NULL, 10);
}

/* One line of the report. */
static void report(const char *format, ...)
{
    char line[256];
    va_list args;
    int n;
    va_start(args, format);
    n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    (void)!write(1, line, (size_t)n);
}

static const char *errno_name(int error)
{
    const char *name = strerrorname_np(error);
    return name != NULL ? name : "(unknown)";
}

/* The result of one or more calls, as the closing line reports it. */
struct outcome {
    int calls;
    int failures;
    int rc;
    int error;
};

static void record(struct outcome *o, int rc, int error)
{
    ++o->calls;
    if ((rc != 0 || error != EDOM) && o->failures++ == 0) {
        o->rc = rc;
        o->error = error;
    }
}

static struct outcome call_once(const char *command)
{
    struct outcome o = {0, 0, 0, EDOM};
    int rc;
    errno = EDOM;
    rc = call(command);
    o.calls = 1;
    o.rc = rc;
    o.error = errno;
    return o;
}

/* ---- the caller's signals, before and after ---------------------------- */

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

static struct outcome call_and_compare_signals(const char *command)
{
    struct signal_state before, after;
    struct outcome o;
    read_state(&before);
    o = call_once(command);
    read_state(&after);
    report("%s", same_state(&before, &after) ? "signals unchanged" : "signals changed");
    return o;
}

static void on_signal(int sig)
{
    (void)sig;
}

static void catch_usr1(int flags)
{
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_signal;
    act.sa_flags = flags;
    sigemptyset(&act.sa_mask);
    sigaction(SIGUSR1, &act, NULL);
}

/* ---- modes: one call, something set up first --------------------------- */

static struct outcome plain(char **args)
{
    return call_once(args[0]);
}

static struct outcome absent(char **args)
{
    (void)args;
    return call_once(NULL);
}

static struct outcome pending(char **args)
{
    (void)fputs("pending;", stdout);
    return call_once(args[0]);
}

/* The call's flush of "pending;" fails (ENOSPC) while stdout is /dev/full;
 * the call succeeds all the same, and must leave errno as it was. */
static struct outcome unflushable(char **args)
{
    const int saved = dup(1);
    const int full = open("/dev/full", O_WRONLY);
    struct outcome o;
    if (saved < 0 || full < 0 || dup2(full, 1) != 1) {
        report("cannot put /dev/full on stdout: %s", strerror(errno));
        return call_once(NULL);
    }
    (void)close(full);
    (void)fputs("pending;", stdout);
    o = call_once(args[0]);
    (void)dup2(saved, 1);
    (void)close(saved);
    clearerr(stdout);
    return o;
}

static struct outcome ignore_chld(char **args)
{
    (void)signal(SIGCHLD, SIG_IGN);
    return call_once(args[0]);
}

static void report_atexit(void)
{
    report("atexit handler ran");
}

static struct outcome with_atexit(char **args)
{
    (void)atexit(report_atexit);
    return call_once(args[0]);
}

static struct outcome keeps_signals(char **args)
{
    static const int four[] = {SIGPIPE, SIGINT, SIGHUP, SIGQUIT};
    sigset_t usr2;
    size_t i;
    for (i = 0; i < sizeof four / sizeof four[0]; ++i)
        (void)signal(four[i], SIG_IGN);
    catch_usr1(SA_RESTART);
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, NULL);
    return call_and_compare_signals(args[0]);
}

static struct outcome unchanged(char **args)
{
    return call_and_compare_signals(args[0]);
}

static struct outcome interrupted(char **args)
{
    catch_usr1(0);
    return call_once(args[0]);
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

static struct outcome other_thread(char **args)
{
    pthread_t other;
    struct outcome o;
    (void)pthread_create(&other, NULL, print_later, NULL);
    o = call_once(args[0]);
    (void)pthread_join(other, NULL);
    return o;
}

static atomic_int may_print, printed_after;

static void *print_when_told(void *unused)
{
    const struct timespec step = {0, 1000000};
    (void)unused;
    while (!atomic_load(&may_print))
        nanosleep(&step, NULL);
    (void)fputs("other thread\n", stdout);
    (void)fflush(stdout);
    atomic_store(&printed_after, 1);
    return NULL;
}

/* After the call, whatever it returned, another thread prints through stdio:
 * a call that kept stdout's lock would leave it waiting. The thread exists
 * before the call, so that a fault that stops the call's child cannot stop
 * it. */
static struct outcome thread_after(char **args)
{
    pthread_t other;
    const struct timespec step = {0, 1000000};
    struct outcome o;
    int waited;
    if (pthread_create(&other, NULL, print_when_told, NULL) != 0) {
        report("no thread: %s", strerror(errno));
        return call_once(NULL);
    }
    o = call_once(args[0]);
    atomic_store(&may_print, 1);
    for (waited = 0; waited < 5000 && !atomic_load(&printed_after); ++waited)
        nanosleep(&step, NULL);
    if (!atomic_load(&printed_after)) {
        report("other thread blocked on stdout");
        report("rc=%d errno=%s", o.rc, errno_name(o.error));
        _exit(0);
    }
    (void)pthread_join(other, NULL);
    return o;
}

/* Children of the caller's own: one that has exited, unreaped, and one that
 * outlives the call. Both must still be the caller's to wait for after it. */
static struct outcome own_children(char **args)
{
    int ends[2];
    int status = 0;
    siginfo_t info;
    struct outcome o;
    pid_t exited, running;
    char byte;
    if (pipe(ends) != 0)
        return call_once(NULL);
    exited = fork();
    if (exited == 0)
        _exit(3);
    running = fork();
    if (running == 0) {
        (void)close(ends[1]);
        (void)!read(ends[0], &byte, 1);
        _exit(4);
    }
    (void)close(ends[0]);
    /* Exited, and left for this caller to reap. */
    (void)waitid(P_PID, (id_t)exited, &info, WEXITED | WNOWAIT);
    o = call_once(args[0]);
    (void)fflush(stdout);
    if (waitpid(exited, &status, WNOHANG) == exited && WIFEXITED(status))
        report("exited child: status %d", WEXITSTATUS(status));
    else
        report("exited child: gone");
    (void)close(ends[1]);
    if (waitpid(running, &status, 0) == running && WIFEXITED(status))
        report("running child: status %d", WEXITSTATUS(status));
    else
        report("running child: gone");
    return o;
}

static struct outcome wide(char **args)
{
    struct outcome o;
    (void)fwide(stdout, 1);
    (void)wprintf(L"wide before\n");
    o = call_once(args[0]);
    (void)wprintf(L"wide after\n");
    return o;
}

/* The soft limit only, so that it can be lifted for the report. */
static int set_fsize(rlim_t bytes)
{
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = RLIM_INFINITY;
    return setrlimit(RLIMIT_FSIZE, &limit);
}

/* fsize BYTES COMMAND: the call made under RLIMIT_FSIZE BYTES. */
static struct outcome fsize(char **args)
{
    struct outcome o;
    if (set_fsize(strtoul(args[0], NULL, 10)) != 0)
        report("setrlimit: %s", strerror(errno));
    o = call_once(args[1]);
    (void)set_fsize(RLIM_INFINITY);
    return o;
}

static void *wait_forever(void *unused)
{
    (void)unused;
    for (;;)
        pause();
    return NULL;
}

/* Once a thread has been cancelled, the C library catches the signals it
 * keeps for itself. */
static struct outcome after_cancellation(char **args)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, wait_forever, NULL) != 0 || pthread_cancel(thread) != 0 ||
        pthread_join(thread, NULL) != 0)
        report("thread cancellation failed");
    return call_once(args[0]);
}

/* ---- a handler of the caller's: where did it run? ---------------------- */

static pid_t caller_pid;
/* Shared with a child that runs in this memory until its exec. */
static atomic_int ran_in_caller, ran_in_child;

static void note_where(int sig)
{
    (void)sig;
    if (getpid() == caller_pid)
        atomic_store(&ran_in_caller, 1);
    else
        atomic_store(&ran_in_child, 1);
}

/* The kernel's struct sigaction, for the C library's own signals, which its
 * sigaction() refuses. The restorer is the C library's, read back from a
 * signal it installed. */
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};

static int catch_signal(int sig)
{
    struct sigaction act;
    struct kernel_sigaction kernel;
    memset(&act, 0, sizeof act);
    act.sa_handler = note_where;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, NULL) == 0)
        return 0;
    if (sigaction(SIGUSR2, &act, NULL) != 0 ||
        syscall(SYS_rt_sigaction, SIGUSR2, NULL, &kernel, sizeof kernel.mask) != 0)
        return -1;
    return (int)syscall(SYS_rt_sigaction, sig, &kernel, NULL, sizeof kernel.mask);
}

/* handler SIG COMMAND: SIG caught by a handler that notes where it ran; the
 * test sends SIG to the child while its echo blocks, then to the caller. */
static struct outcome handler(char **args)
{
    struct outcome o;
    caller_pid = getpid();
    if (catch_signal(number(args[0])) != 0)
        report("cannot catch signal %s: %s", args[0], strerror(errno));
    o = call_once(args[1]);
    /* The test's signal to the caller may still be on its way. */
    {
        const struct timespec step = {0, 1000000};
        int waited;
        for (waited = 0; waited < 5000 && !atomic_load(&ran_in_caller); ++waited)
            nanosleep(&step, NULL);
    }
    (void)fflush(stdout);
    if (atomic_load(&ran_in_caller))
        report("handler ran in the caller");
    if (atomic_load(&ran_in_child))
        report("handler ran in the child");
    return o;
}

/* ---- modes that check a promise themselves ----------------------------- */

enum { passed = 0, failed = 1, unsupported = 77 };

static int fail(const char *what)
{
    report("not as promised: %s", what);
    return failed;
}

static int skip(const char *why)
{
    report("unsupported: %s", why);
    return unsupported;
}

/* Polls every millisecond for up to ten seconds. */
static int eventually(int (*condition)(void *), void *argument)
{
    const struct timespec tick = {0, 1000000};
    for (int i = 0; i < 10000; ++i) {
        if (condition(argument))
            return 1;
        nanosleep(&tick, NULL);
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* held-exec: a seccomp listener holds the first execve until released. */

static int listener = -1;
static sem_t first_held;
static unsigned long long held_id;

static int install_exec_listener(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                        &filter);
}

static void let_exec_go_on(unsigned long long id)
{
    struct seccomp_notif_resp response;
    memset(&response, 0, sizeof response);
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

/* Holds the first execve it hears of and lets every later one go on. */
static void *exec_supervisor(void *unused)
{
    (void)unused;
    int holding = 0;
    for (;;) {
        struct seccomp_notif request;
        memset(&request, 0, sizeof request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT)
                continue;
            return NULL;
        }
        if (!holding) {
            holding = 1;
            held_id = request.id;
            sem_post(&first_held);
        } else {
            let_exec_go_on(request.id);
        }
    }
}

static int took_stdout_lock(void *unused)
{
    (void)unused;
    return ftrylockfile(stdout) == 0;
}

static void *call_first(void *result)
{
    *(int *)result = call("echo first ran");
    return NULL;
}

static int held_exec(void)
{
    listener = install_exec_listener();
    if (listener < 0)
        return skip("no seccomp listener for execve here (Linux 5.5 or later, seccomp)");
    sem_init(&first_held, 0, 0);
    pthread_t supervisor;
    pthread_t first;
    int first_result = -2;
    pthread_create(&supervisor, NULL, exec_supervisor, NULL);
    pthread_create(&first, NULL, call_first, &first_result);

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    if (sem_timedwait(&first_held, &deadline) != 0)
        return fail("the first call's child never reached execve");

    /* The first call's shell is held before it starts: stdout must be free,
     * once that call's thread has seen its child's echo reported. */
    int status = passed;
    if (!eventually(took_stdout_lock, NULL)) {
        status = fail("stdout is locked while another call's shell is being started");
    } else {
        funlockfile(stdout);
        printf("between\n");
        (void)fflush(stdout);
        if (call("echo second ran") != 0)
            status = fail("a second call failed while the first one's exec was held");
    }
    let_exec_go_on(held_id);
    pthread_join(first, NULL);
    if (first_result != 0)
        status = fail("the held call did not return 0");
    return status;
}

/* ------------------------------------------------------------------------ */
/* small-stack: most of a minimal thread stack already used by the caller. */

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
    pthread_attr_setstacksize(&attributes, (size_t)PTHREAD_STACK_MIN);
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
    cancelled->result = call("exec sleep 1000");
    return NULL;
}

/* The system call a thread or process waits in, by number, or -1. */
static long waiting_in(const char *path)
{
    char text[64] = "";
    FILE *file = fopen(path, "re");
    if (file == NULL)
        return -1;
    const int got = fgets(text, sizeof text, file) != NULL;
    (void)fclose(file);
    char *end;
    const long nr = got ? strtol(text, &end, 10) : -1;
    return got && end != text ? nr : -1;
}

struct waiter {
    char path[96];
    long syscall_number;
};

static int waits(void *argument)
{
    const struct waiter *w = argument;
    return waiting_in(w->path) == w->syscall_number;
}

static pid_t thread_child(pid_t thread_id)
{
    char path[96];
    (void)snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)thread_id);
    FILE *file = fopen(path, "re");
    char text[32] = "";
    long child = -1;
    if (file != NULL) {
        char *end = text;
        if (fgets(text, sizeof text, file) != NULL)
            child = strtol(text, &end, 10);
        child = end == text ? -1 : child;
        (void)fclose(file);
    }
    return (pid_t)child;
}

static int has_child(void *argument)
{
    return thread_child(*(const pid_t *)argument) > 0;
}

static int thread_started(void *argument)
{
    return __atomic_load_n(&((struct cancelled_call *)argument)->thread_id, __ATOMIC_ACQUIRE) != 0;
}

/* Fills a pipe until a write would block; returns its read end. */
static int full_pipe_on_stdout(void)
{
    int ends[2];
    if (pipe(ends) != 0)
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

static int cancel(const char *where)
{
    if (waiting_in("/proc/self/syscall") < 0)
        return skip("/proc/PID/syscall is not readable here");
    const int flush = strcmp(where, "flush") == 0;
    const int echo = strcmp(where, "echo") == 0;
    if (!flush && !echo && strcmp(where, "wait") != 0)
        return fail("cancel: flush, echo or wait");

    const int original_stdout = dup(STDOUT_FILENO);
    int read_end = full_pipe_on_stdout();
    if (read_end < 0)
        return fail("no pipe");
    pthread_t drainer;
    if (!flush && !echo)
        pthread_create(&drainer, NULL, drain, &read_end);
    if (flush) {
        static char buffer[BUFSIZ];
        (void)setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        printf("buffered before the call\n");
    }

    struct cancelled_call cancelled = {0, -2};
    pthread_t thread;
    pthread_create(&thread, NULL, call_to_cancel, &cancelled);
    if (!eventually(thread_started, &cancelled))
        return fail("the calling thread did not start");
    struct waiter w;
    pid_t child = -1;
    if (!flush) {
        if (!eventually(has_child, &cancelled.thread_id))
            return fail("the call created no child");
        child = thread_child(cancelled.thread_id);
    }
    if (flush) {
        (void)snprintf(w.path, sizeof w.path, "/proc/self/task/%d/syscall",
                       (int)cancelled.thread_id);
        w.syscall_number = SYS_write;
    } else if (echo) {
        (void)snprintf(w.path, sizeof w.path, "/proc/%d/syscall", (int)child);
        w.syscall_number = SYS_writev;
    } else {
        (void)snprintf(w.path, sizeof w.path, "/proc/self/task/%d/syscall",
                       (int)cancelled.thread_id);
        w.syscall_number = SYS_wait4;
    }
    if (!eventually(waits, &w))
        return fail("the call never blocked where this mode cancels it");
    pthread_cancel(thread);
    if (flush || echo)
        pthread_create(&drainer, NULL, drain, &read_end);
    void *ended = NULL;
    pthread_join(thread, &ended);

    int status = passed;
    if (ended != PTHREAD_CANCELED)
        status = fail("the call was not cancelled");
    if (ftrylockfile(stdout) != 0) {
        status = fail("stdout's lock was left held by the cancelled call");
    } else {
        funlockfile(stdout);
        printf("after the cancelled call\n");
        if (fflush(stdout) != 0)
            status = fail("stdout cannot be written after the cancelled call");
    }
    const pid_t left = waitpid(-1, NULL, WNOHANG);
    if (left == 0) {
        status = fail("the cancelled call left its child running");
        (void)kill(child, SIGKILL);
        (void)waitpid(child, NULL, 0);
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

static struct outcome checked(int status)
{
    const struct outcome none = {0, 0, 0, EDOM};
    (void)fflush(stdout);
    if (status == passed)
        report("as promised");
    return none;
}

/* held-exec: while one call's child is held at its execve, another thread
 * prints through stdio and makes a call of its own. */
static struct outcome held_exec_mode(char **args)
{
    (void)args;
    return checked(held_exec());
}

/* small-stack BYTES: a call from a PTHREAD_STACK_MIN thread with only BYTES
 * of its stack left. */
static struct outcome small_stack_mode(char **args)
{
    return checked(small_stack(args[0]));
}

/* cancel flush|echo|wait: a call cancelled while its flush blocks, while its
 * child's echo blocks, or while it waits for the command. */
static struct outcome cancel_mode(char **args)
{
    return checked(cancel(args[0]));
}

/* ---- modes: many calls ------------------------------------------------- */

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
 * one calls "echo ran-K" CALLS times. */
static struct outcome printing(char **args)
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
        (void)snprintf(command, sizeof command, "echo ran-%d", k);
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
static struct outcome concurrent(char **args)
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

/* exec-fsize BYTES PROGRAM [ARG...]: no call; RLIMIT_FSIZE set, then PROGRAM
 * run in this process, for the program under the same limit. */
static struct outcome exec_fsize(char **args)
{
    if (set_fsize(strtoul(args[0], NULL, 10)) == 0)
        execv(args[1], args + 1);
    report("exec %s: %s", args[1], strerror(errno));
    exit(2);
}

/* ------------------------------------------------------------------------ */

int main(int argc, char *argv[])
{
    static const struct {
        const char *name;
        int args;          /* at least */
        int several_calls; /* reports "failures F" */
        struct outcome (*run)(char **args);
        const char *arguments;
    } modes[] = {
        {"plain", 1, 0, plain, "COMMAND"},
        {"absent", 0, 0, absent, "(the call gets NULL)"},
        {"pending", 1, 0, pending, "COMMAND: \"pending;\" left unflushed in stdout first"},
        {"unflushable", 1, 0, unflushable,
         "COMMAND: output pending and stdout on /dev/full during the call"},
        {"ignore-chld", 1, 0, ignore_chld, "COMMAND: SIGCHLD ignored first"},
        {"atexit", 1, 0, with_atexit, "COMMAND: an atexit handler that reports itself"},
        {"keeps-signals", 1, 0, keeps_signals,
         "COMMAND: PIPE, INT, HUP, QUIT ignored, USR1 caught, USR2 blocked; reports whether "
         "every disposition and the mask are as they were after the call"},
        {"unchanged", 1, 0, unchanged,
         "COMMAND: the same report, signals as the starter left them"},
        {"interrupted", 1, 0, interrupted, "COMMAND: SIGUSR1 caught without SA_RESTART"},
        {"other-thread", 1, 0, other_thread,
         "COMMAND: a second thread prints \"other thread\" 0.3 s into the call"},
        {"thread-after", 1, 0, thread_after,
         "COMMAND: after the call another thread prints \"other thread\""},
        {"own-children", 1, 0, own_children,
         "COMMAND: with a child of the caller's that has exited and one that outlives the call"},
        {"wide", 1, 0, wide, "COMMAND: stdout wide-oriented first"},
        {"fsize", 2, 0, fsize, "BYTES COMMAND: RLIMIT_FSIZE set first"},
        {"cancelled", 1, 0, after_cancellation, "COMMAND: a thread cancelled first"},
        {"handler", 2, 0, handler, "SIG COMMAND: SIG caught; reports where the handler ran"},
        {"printing", 2, 1, printing, "line|full CALLS"},
        {"concurrent", 2, 1, concurrent, "THREADS CALLS"},
        {"exec-fsize", 2, 0, exec_fsize, "BYTES PROGRAM [ARG...]"},
        {"held-exec", 0, 0, held_exec_mode, "(checks that a held exec holds up no other thread)"},
        {"small-stack", 1, 0, small_stack_mode, "BYTES (checks a call with BYTES of stack left)"},
        {"cancel", 1, 0, cancel_mode, "flush|echo|wait (checks a call cancelled there)"},
    };
    const char *function = argc > 1 ? argv[1] : "";
    const char *mode = argc > 2 ? argv[2] : "";
    struct outcome o;
    size_t i;

    (void)alarm(60);
    if (strcmp(function, "plain") == 0)
        call = run_shell_command;
    else if (strcmp(function, "default") == 0)
        call = run_shell_command_with_default_signals;
    for (i = 0; i < sizeof modes / sizeof modes[0]; ++i)
        if (strcmp(mode, modes[i].name) == 0)
            break;
    if (call == NULL || i == sizeof modes / sizeof modes[0] || argc - 3 < modes[i].args) {
        (void)fprintf(stderr, "usage: library_host plain|default MODE [ARG...]\n");
        for (i = 0; i < sizeof modes / sizeof modes[0]; ++i)
            (void)fprintf(stderr, "  %-14s %s\n", modes[i].name, modes[i].arguments);
        return 2;
    }
    o = modes[i].run(argv + 3);
    (void)fflush(stdout);
    if (modes[i].several_calls)
        report("failures %d", o.failures);
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    return 0;
}
