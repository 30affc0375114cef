/* SPDX-License-Identifier: MIT */
/*
 * library_host FUNCTION MODE [ARG...]: a C program that calls the library the
 * way other code does, and reports what it saw on standard output.
 *   FUNCTION  plain    run_shell_command
 *             default  run_shell_command_with_default_signals
 *             status   run_shell_command_with_status, the status it stores
 *                      reported before the closing line
 *   MODE      one row of the table in main(), which says what it sets up
 *             before calling FUNCTION and what it reports after. The modes
 *             that call many times are in library_host_calls.c, those that
 *             check a promise themselves in library_host_checks.c,
 *             those in which the caller ends or replaces its descriptor 1
 *             while calls are under way in library_host_locked_out.c, and
 *             those that move descriptor 1 at the worst moment or refuse
 *             the caller's own write in library_host_stdout.c.
 * Every mode ends with the line "rc=R errno=E": what the call returned and
 * errno after it (a name such as EAGAIN). errno is set to EDOM before each
 * call, so "errno=EDOM" after rc=0 says the call left it alone. Modes that
 * call several times report rc=0 errno=EDOM only when every call did so, and
 * the first other result otherwise, after a line "failures F". Report lines
 * are written with write(2), after stdout has been flushed, so they follow
 * everything the calls wrote, whatever stdout's orientation.
 * The modes that check a promise themselves (held-exec, interrupted-exec,
 * small-stack, cancel) report "as promised", or a line "not as promised: ..." for each thing that
 * was not, or "unsupported: ..." where this machine forbids what they need.
 * A host that hangs ends by SIGALRM after 60 seconds; a check that gives up
 * ends its children and exits at once.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include "launcher/run_shell_command.h"

#include "../support/proc_calls.h"
#include "library_host.h"

int install_listener(const struct sock_filter *program, unsigned short length)
{
    struct sock_fprog filter = {length, (struct sock_filter *)program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                        &filter);
}

void let_call_go_on(int listener, unsigned long long id)
{
    struct seccomp_notif_resp response;
    memset(&response, 0, sizeof response);
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

int next_held_call(int listener, struct seccomp_notif *request)
{
    for (;;) {
        memset(request, 0, sizeof *request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) == 0)
            return 0;
        if (errno != EINTR && errno != ENOENT)
            return -1;
    }
}

call_fn call;

/* What run_shell_command_with_status stored in the calling thread's last
 * call: preset to a value no wait status has, which a call that stores
 * nothing leaves. */
static const int status_not_stored = -12345;
static __thread int stored_status = status_not_stored;

static int call_with_status(const char *command)
{
    stored_status = status_not_stored;
    return run_shell_command_with_status(command, &stored_status);
}

static void report_stored_status(void)
{
    const char *signal_name = NULL;
    if (stored_status == status_not_stored)
        report("status not stored");
    else if (WIFEXITED(stored_status))
        report("status exited %d", WEXITSTATUS(stored_status));
    else if (WIFSIGNALED(stored_status) &&
             (signal_name = sigabbrev_np(WTERMSIG(stored_status))) != NULL)
        report("status killed by %s", signal_name);
    else
        report("status %#x", (unsigned)stored_status);
}

int number(const char *text)
{
    return (int)strtol(text, NULL, 10);
}

/* One line of the report. */
void report(const char *format, ...)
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

const char *errno_name(int error)
{
    const char *name = strerrorname_np(error);
    return name != NULL ? name : "(unknown)";
}

void record(struct outcome *o, int rc, int error)
{
    ++o->calls;
    if ((rc != 0 || error != EDOM) && o->failures++ == 0) {
        o->rc = rc;
        o->error = error;
    }
}

struct outcome call_once(const char *command)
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

/* The first child of any thread of this process, or -1. */
static pid_t any_child(void)
{
    char path[sizeof "/proc/self/task//children" + 256];
    char text[32];
    DIR *tasks = opendir("/proc/self/task");
    const struct dirent *entry;
    pid_t child = -1;
    while (tasks != NULL && child < 0 && (entry = readdir(tasks)) != NULL) {
        char *end = text;
        if (entry->d_name[0] == '.')
            continue;
        (void)snprintf(path, sizeof path, "/proc/self/task/%s/children", entry->d_name);
        if (proc_text(path, text, sizeof text) > 0) {
            const long found = strtol(text, &end, 10);
            child = end == text ? -1 : (pid_t)found;
        }
    }
    if (tasks != NULL)
        (void)closedir(tasks);
    return child;
}

void end_children(void)
{
    for (pid_t child; (child = any_child()) > 0;) {
        (void)kill(child, SIGKILL);
        (void)waitpid(child, NULL, 0);
    }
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

/* "pending;" left in stdout first; the host reports and ends without a
 * flush of stdout, so "pending;" reaches descriptor 1 only if the call
 * flushed it. */
static struct outcome absent(char **args)
{
    struct outcome o;
    (void)args;
    (void)fputs("pending;", stdout);
    o = call_once(NULL);
    if (call == call_with_status)
        report_stored_status();
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    _exit(0);
}

static struct outcome pending(char **args)
{
    (void)fputs("pending;", stdout);
    return call_once(args[0]);
}

/* As pending, but the closing line is written, and the host ends, without
 * a flush of stdout: "pending;" reaches descriptor 1 only if the call
 * flushed it. */
static struct outcome pending_unflushed(char **args)
{
    struct outcome o;
    (void)fputs("pending;", stdout);
    o = call_once(args[0]);
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    _exit(0);
}

static void *return_at_once(void *unused)
{
    return unused;
}

/* As pending-unflushed, from a process that has started a thread, and then
 * set RLIMIT_NPROC to 0, so that no child can be created. */
static struct outcome pending_unflushed_limited(char **args)
{
    const struct rlimit none = {0, 0};
    struct outcome o;
    pthread_t other;
    if (pthread_create(&other, NULL, return_at_once, NULL) != 0 || pthread_join(other, NULL) != 0 ||
        setrlimit(RLIMIT_NPROC, &none) != 0) {
        report("cannot start a thread and limit processes: %s", strerror(errno));
        _exit(2);
    }
    (void)fputs("pending;", stdout);
    o = call_once(args[0]);
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    _exit(0);
}

/* The caller's address space in KiB, from /proc/self/status; -1 when
 * unreadable. */
static long address_space_kib(void)
{
    char text[4096];
    const long length = proc_text("/proc/self/status", text, sizeof text);
    const char *field = length > 0 ? strstr(text, "\nVmSize:") : NULL;
    return field != NULL ? strtol(field + strlen("\nVmSize:"), NULL, 10) : -1;
}

/* As pending-unflushed, with RLIMIT_AS at the address space the caller has:
 * the child's stack cannot be mapped. */
static struct outcome pending_unflushed_no_memory(char **args)
{
    struct outcome o;
    (void)fputs("pending;", stdout);
    const long kib = address_space_kib();
    const struct rlimit limit = {(rlim_t)kib * 1024, RLIM_INFINITY};
    if (kib < 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        report("cannot limit the address space: %s", strerror(errno));
        _exit(2);
    }
    o = call_once(args[0]);
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    _exit(0);
}

/* Another stream on descriptor 1, with output of its own buffered: the call
 * flushes stdout alone, and that output comes once the host flushes it. */
static struct outcome other_stream(char **args)
{
    FILE *other = fdopen(STDOUT_FILENO, "w");
    struct outcome o;
    if (other == NULL || setvbuf(other, NULL, _IOFBF, BUFSIZ) != 0) {
        report("no second stream on descriptor 1: %s", strerror(errno));
        return call_once(NULL);
    }
    (void)fputs("other stream;", other);
    o = call_once(args[0]);
    (void)fflush(other);
    return o;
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

static sem_t may_print, printed_after;
static int other_thread_blocked;

/* Prints once told to, or says at once that it cannot: stdout's lock is
 * taken by someone else after the call has returned, which only the call
 * can have kept. */
static void *print_when_told(void *unused)
{
    (void)unused;
    while (sem_wait(&may_print) != 0) {
    }
    if (ftrylockfile(stdout) != 0) {
        other_thread_blocked = 1;
    } else {
        (void)fputs("other thread\n", stdout);
        (void)fflush(stdout);
        funlockfile(stdout);
    }
    (void)sem_post(&printed_after);
    return NULL;
}

/* After the call, whatever it returned, another thread prints through stdio:
 * a call that kept stdout's lock would leave it waiting. The thread exists
 * before the call, so that a fault that stops the call's child cannot stop
 * it. */
static struct outcome thread_after(char **args)
{
    pthread_t other;
    struct outcome o;
    if (sem_init(&may_print, 0, 0) != 0 || sem_init(&printed_after, 0, 0) != 0 ||
        pthread_create(&other, NULL, print_when_told, NULL) != 0) {
        report("no thread: %s", strerror(errno));
        return call_once(NULL);
    }
    o = call_once(args[0]);
    (void)sem_post(&may_print);
    while (sem_wait(&printed_after) != 0) {
    }
    (void)pthread_join(other, NULL);
    if (other_thread_blocked) {
        report("other thread blocked on stdout");
        report("rc=%d errno=%s", o.rc, errno_name(o.error));
        _exit(0);
    }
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

/* The C library's sigaction() refuses its own signals; for those the action
 * is made on SIGUSR2 and copied through the kernel, with the C library's
 * restorer that it carries. */
static int catch_signal(int sig)
{
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = note_where;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, NULL) == 0)
        return 0;
    if (sigaction(SIGUSR2, &act, NULL) != 0)
        return -1;
    return copy_signal_action(SIGUSR2, sig);
}

/* Returns once sig has been handled in this thread, or once stdin has
 * ended: the test has sent all it will. sig is blocked but for the wait,
 * through the kernel, which takes the C library's own signals too. */
static void wait_for_handler_or_end_of_input(int sig)
{
    const uint64_t only = UINT64_C(1) << (sig - 1);
    uint64_t before = 0;
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, &only, &before, sizeof before) != 0)
        return;
    while (!atomic_load(&ran_in_caller) &&
           syscall(SYS_ppoll, &input, 1, NULL, &before, sizeof before) < 0 && errno == EINTR) {
    }
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, NULL, sizeof before);
}

/* handler SIG COMMAND: SIG caught by a handler that notes where it ran; the
 * test sends SIG to the child while its echo blocks, then to the caller,
 * and closes the host's stdin after that. */
static struct outcome handler(char **args)
{
    struct outcome o;
    caller_pid = getpid();
    if (catch_signal(number(args[0])) != 0)
        report("cannot catch signal %s: %s", args[0], strerror(errno));
    o = call_once(args[1]);
    /* The test's signal to the caller may still be on its way. */
    wait_for_handler_or_end_of_input(number(args[0]));
    (void)fflush(stdout);
    if (atomic_load(&ran_in_caller))
        report("handler ran in the caller");
    if (atomic_load(&ran_in_child))
        report("handler ran in the child");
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
        {"absent", 0, 0, absent,
         "(\"pending;\" left unflushed in stdout, then the call gets NULL)"},
        {"pending", 1, 0, pending, "COMMAND: \"pending;\" left unflushed in stdout first"},
        {"pending-unflushed", 1, 0, pending_unflushed,
         "COMMAND: as pending, and stdout not flushed after the call"},
        {"pending-unflushed-limited", 1, 0, pending_unflushed_limited,
         "COMMAND: as pending-unflushed, after a thread, with RLIMIT_NPROC 0"},
        {"pending-unflushed-no-memory", 1, 0, pending_unflushed_no_memory,
         "COMMAND: as pending-unflushed, with RLIMIT_AS at the address space in use"},
        {"other-stream", 1, 0, other_stream,
         "COMMAND: output buffered in a second stream on descriptor 1, flushed after the call"},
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
        {"print-during-echo", 1, 0, print_during_echo_mode,
         "COMMAND: \"pending;\" in stdout, then the echo's first write held while another "
         "thread prints \"other thread\""},
        {"thread-after", 1, 0, thread_after,
         "COMMAND: after the call another thread prints \"other thread\""},
        {"own-children", 1, 0, own_children,
         "COMMAND: with a child of the caller's that has exited and one that outlives the call"},
        {"wide", 1, 0, wide, "COMMAND: stdout wide-oriented first"},
        {"fsize", 2, 0, fsize, "BYTES COMMAND: RLIMIT_FSIZE set first"},
        {"cancelled", 1, 0, after_cancellation, "COMMAND: a thread cancelled first"},
        {"handler", 2, 0, handler, "SIG COMMAND: SIG caught; reports where the handler ran"},
        {"printing", 2, 1, printing,
         "line|full CALLS: another thread prints \"line K\" while the K-th command waits"},
        {"concurrent", 1, 1, concurrent,
         "THREADS: one call each, all waiting at once, their commands let end last first"},
        {"exec-fsize", 2, 0, exec_fsize, "BYTES PROGRAM [ARG...]"},
        {"caller-ends", 2, 0, caller_ends_mode,
         "exit|killed|exec|flush|terminated DIR (the caller ends while calls are under way)"},
        {"swapped-stdout", 2, 0, swapped_stdout_mode,
         "FD COMMAND: FD put on descriptor 1 while the call waits for stdout's lock"},
        /* library_host_stdout.c */
        {"cancel-locked-out", 3, 0, cancel_locked_out_mode, "moved|refused ROUNDS DIR"},
        {"echo-refused", 2, 0, echo_refused_mode, "ERRNO COMMAND (pwritev2 refused)"},
        {"moved-at", 3, 0, moved_at_mode, "kcmp|pwritev2 COMMAND DIR"},
        {"moved-back", 2, 0, moved_back_mode, "COMMAND DIR (moved under the lock, back at kcmp)"},
        {"own-descriptors", 2, 0, own_descriptors_mode, "COMMAND DIR"},
        {"own-descriptors-crossed", 2, 0, own_descriptors_crossed_mode,
         "COMMAND DIR (the first thread's table has the child's file at the copy's number)"},
        {"echo-taken-then-refused", 1, 0, echo_taken_then_refused_mode,
         "COMMAND (the first pwritev2 goes on, later ones refused)"},
        {"refused-compare", 2, 0, refused_compare_mode, "ERRNO DIR (kcmp refused)"},
        {"after-a-thread", 1, 0, after_a_thread_mode, "COMMAND"},
        {"held-exec", 0, 0, held_exec_mode, "(checks that a held exec holds up no other thread)"},
        {"interrupted-exec", 0, 0, interrupted_exec_mode,
         "(checks that a wait interrupted before the exec returns once the child left)"},
        {"small-stack", 1, 0, small_stack_mode, "BYTES (checks a call with BYTES of stack left)"},
        {"cancel", 1, 0, cancel_mode, "flush|echo|wait (checks a call cancelled there)"},
        {"kept-memory", 2, 0, kept_memory_mode,
         "THREADS KIB (checks that bursts of THREADS calls at once grow the address space by KIB "
         "at most)"},
        {"unload", 2, 0, unload_mode,
         "PLUGIN CYCLES (checks that unloading the library gives back what it kept)"},
        /* library_host_creator.c */
        {"pid-namespace-status", 2, 0, pid_namespace_status_mode,
         "alone|beside-a-thread COMMAND: run_shell_command_with_status in a new pid namespace"},
        {"exec-in-pid-namespace", 1, 0, exec_in_pid_namespace_mode,
         "PROGRAM [ARG...]: PROGRAM exec'd once a new pid namespace is made for its children"},
        {"exec-during-call", 3, 0, exec_during_call_mode,
         "locked-out|echo-waits|prctl-locked-out|prctl PATH COMMAND (PATH exec'd while a call of "
         "COMMAND is under way)"},
        {"check-children", 1, 0, check_children_mode,
         "NOTIFY_FD (checks that no child from before the exec is left or ran its command)"},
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
    else if (strcmp(function, "status") == 0)
        call = call_with_status;
    for (i = 0; i < sizeof modes / sizeof modes[0]; ++i)
        if (strcmp(mode, modes[i].name) == 0)
            break;
    if (call == NULL || i == sizeof modes / sizeof modes[0] || argc - 3 < modes[i].args) {
        (void)fprintf(stderr, "usage: library_host plain|default|status MODE [ARG...]\n");
        for (i = 0; i < sizeof modes / sizeof modes[0]; ++i)
            (void)fprintf(stderr, "  %-14s %s\n", modes[i].name, modes[i].arguments);
        return 2;
    }
    o = modes[i].run(argv + 3);
    (void)fflush(stdout);
    if (modes[i].several_calls)
        report("failures %d", o.failures);
    if (call == call_with_status)
        report_stored_status();
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    return 0;
}
