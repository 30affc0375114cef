/* SPDX-License-Identifier: MIT */
/* library_host's modes about the thread that creates a call's child: a caller
 * whose children are born into a pid namespace it made for them, and a
 * caller that execs while its call's child has not exec'd yet. The program
 * it execs is library_host again, in the mode check-children, which sees
 * what that child did. */
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/run_shell_command.h"

#include "../support/proc_calls.h"
#include "library_host.h"

/* The errors by which a kernel, a container or a sandbox says "not here". */
static int machine_forbids(int error)
{
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
           error == ENOSPC || error == EUSERS;
}

/* Reports why a step failed: "unsupported" where the machine forbids it. */
static int refused(const char *what, int error)
{
    char line[200];
    (void)snprintf(line, sizeof line, "%s: %s", what, strerror(error));
    return machine_forbids(error) ? skip(line) : fail(line);
}

/* ------------------------------------------------------------------------ */
/* A pid namespace for the caller's children, as unshare --pid without
 * --fork makes one: the caller stays where it is, and its first child is
 * pid 1 of the new namespace, whose parent is outside it. */

static int has_sys_admin(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

static int write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const size_t length = strlen(text);
    const int written = write(fd, text, length) == (ssize_t)length;
    (void)close(fd);
    return written ? 0 : -1;
}

/* CAP_SYS_ADMIN over the namespaces this process makes: root has it; anyone
 * else gets it in a user namespace of its own, in which its uid and gid are
 * its own where it may map them (a uid 0 without CAP_SETFCAP may not, and
 * stays unmapped). Only a process with one thread can enter a user
 * namespace, so this comes before any thread. passed, or why not. */
static int may_make_namespaces(void)
{
    if (has_sys_admin())
        return passed;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0)
        return refused("unshare(CLONE_NEWUSER) without CAP_SYS_ADMIN", errno);
    char map[64];
    (void)snprintf(map, sizeof map, "%u %u 1", (unsigned)uid, (unsigned)uid);
    if (write_text("/proc/self/uid_map", map) != 0)
        return passed;
    (void)snprintf(map, sizeof map, "%u %u 1", (unsigned)gid, (unsigned)gid);
    if (write_text("/proc/self/setgroups", "deny") == 0)
        (void)write_text("/proc/self/gid_map", map);
    return passed;
}

static int new_pid_namespace_for_children(void)
{
    return unshare(CLONE_NEWPID) == 0 ? passed : refused("unshare(CLONE_NEWPID)", errno);
}

static void *pause_for_ever(void *unused)
{
    (void)unused;
    for (;;)
        (void)pause();
    return NULL;
}

/* "exited with 0", "killed by TERM": as the suite describes a status. */
static void report_status(int status)
{
    if (WIFEXITED(status))
        report("status: exited with %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        report("status: killed by %s", sigabbrev_np(WTERMSIG(status)));
    else
        report("status: %d", status);
}

/* pid-namespace-status alone|beside-a-thread COMMAND: COMMAND run by
 * run_shell_command_with_status once the caller has made a new pid
 * namespace for its children; reports the status the call stored. With
 * beside-a-thread, another thread has been started first (it cannot be
 * once the namespace is made), and pauses for ever. */
struct outcome pid_namespace_status_mode(char **args)
{
    if (strcmp(args[0], "alone") != 0 && strcmp(args[0], "beside-a-thread") != 0)
        return checked(fail("pid-namespace-status: alone or beside-a-thread"));
    int status = may_make_namespaces();
    pthread_t other;
    if (status == passed && strcmp(args[0], "beside-a-thread") == 0 &&
        pthread_create(&other, NULL, pause_for_ever, NULL) != 0)
        status = fail("no other thread");
    if (status == passed)
        status = new_pid_namespace_for_children();
    if (status != passed)
        return checked(status);
    int command_status = -1;
    errno = EDOM;
    const int rc = run_shell_command_with_status(args[1], &command_status);
    const struct outcome o = {1, 0, rc, errno};
    (void)fflush(stdout);
    if (rc == 0)
        report_status(command_status);
    return o;
}

/* exec-in-pid-namespace PROGRAM [ARG...]: PROGRAM run in this process once
 * it has made a new pid namespace for its children. */
struct outcome exec_in_pid_namespace_mode(char **args)
{
    int status = may_make_namespaces();
    if (status == passed)
        status = new_pid_namespace_for_children();
    if (status != passed)
        return checked(status);
    execv(args[0], args);
    return checked(refused("exec", errno));
}

/* ------------------------------------------------------------------------ */
/* check-children NOTIFY_FD: what a host exec'd into while its call was under
 * way finds. It writes "exec'd" on NOTIFY_FD first: whoever waits for the
 * exec knows it is done. Every child it inherited is to end by itself,
 * without having run the command: each is reaped, and one still running
 * this program (the host's, compared by device and inode) is looked at
 * again, until all are gone. */

/* How many times the children are looked at before the check gives up on
 * one that has not ended. Each look is a waitpid, a read of /proc and a
 * yield of the CPU: 100,000 of them are a second or more of a CPU, far
 * beyond the microseconds a child that is woken takes to end, however
 * loaded the machine, and no clock is read. */
enum { looks_before_giving_up = 100000, most_children = 64 };

static int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* The children of this process, which has one thread: how many. */
static int children(pid_t *pids, int most)
{
    char text[1024];
    if (proc_text("/proc/thread-self/children", text, sizeof text) < 0)
        return 0;
    int count = 0;
    char *next = text;
    while (count < most) {
        char *end = next;
        const long pid = strtol(next, &end, 10);
        if (end == next)
            break;
        pids[count++] = (pid_t)pid;
        next = end;
    }
    return count;
}

/* Whether a process runs the program whose file is `program`, or another
 * one; both 0 once it is gone. */
static int runs(pid_t pid, const struct stat *program)
{
    char path[64];
    struct stat exe;
    (void)snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    return stat(path, &exe) == 0 && same_file(&exe, program);
}

static int runs_another_program(pid_t pid, const struct stat *program)
{
    char path[64];
    struct stat exe;
    (void)snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    return stat(path, &exe) == 0 && !same_file(&exe, program);
}

static int no_child_left(void)
{
    struct stat self;
    if (stat("/proc/self/exe", &self) != 0)
        return fail("no /proc/self/exe");
    int became_another_program = 0;
    pid_t pids[most_children];
    int count = 0;
    for (int look = 0; look < looks_before_giving_up; ++look) {
        pid_t ended;
        while ((ended = waitpid(-1, NULL, WNOHANG)) > 0) {
        }
        if (ended < 0 && errno == ECHILD)
            break;
        count = children(pids, most_children);
        for (int i = 0; i < count; ++i)
            if (runs_another_program(pids[i], &self))
                became_another_program = 1;
        (void)sched_yield();
    }
    int status = passed;
    if (became_another_program)
        status = fail("a child of the call became another program: the command started");
    count = children(pids, most_children);
    for (int i = 0; i < count; ++i) {
        char line[200];
        (void)snprintf(line, sizeof line,
                       "child %d still runs the host's program (state %c) after %d looks",
                       (int)pids[i], proc_thread_state(pids[i], pids[i]), looks_before_giving_up);
        if (runs(pids[i], &self))
            status = fail(line);
        (void)kill(pids[i], SIGKILL);
        (void)waitpid(pids[i], NULL, 0);
    }
    return status;
}

struct outcome check_children_mode(char **args)
{
    const int notify = number(args[0]);
    (void)!write(notify, "exec'd\n", sizeof "exec'd\n" - 1);
    if (notify > STDERR_FILENO)
        (void)close(notify);
    return checked(no_child_left());
}

/* ------------------------------------------------------------------------ */
/* exec-during-call WHEN PATH COMMAND: a call of COMMAND is under way when a
 * thread of the host execs PATH (library_host) in the mode check-children:
 *   locked-out        the main thread holds stdout's lock; the calling
 *                     thread, asleep in its call with a child, execs from
 *                     its SIGUSR1 handler, which the main thread sends;
 *   echo-waits        the host has one thread, which calls and execs from
 *                     its SIGUSR1 handler, sent by the test once the call
 *                     waits on stdout (a full pipe); check-children then
 *                     writes "exec'd" on descriptor 2;
 *   prctl-locked-out  a seccomp listener in a process of its own stops the
 *                     call's child at its prctl(PR_SET_PDEATHSIG), and only
 *                     then has the thread that holds stdout's lock exec;
 *                     once the exec is done the prctl goes on;
 *   prctl             the same, with stdout's lock free. */

static const char *command;
static char *checker_argv[5];
static char notify_text[16];

/* check-children, told to write "exec'd" on descriptor fd. */
static void checker_notifies(int fd)
{
    (void)snprintf(notify_text, sizeof notify_text, "%d", fd);
    checker_argv[3] = notify_text;
}

static void checker_is(char *path)
{
    checker_argv[0] = path;
    checker_argv[1] = (char *)"plain";
    checker_argv[2] = (char *)"check-children";
    checker_notifies(STDERR_FILENO);
    checker_argv[4] = NULL;
}

static void exec_checker(void)
{
    (void)execve(checker_argv[0], checker_argv, environ);
    report("not as promised: exec %s: %s", checker_argv[0], strerror(errno));
    end_children();
    _exit(1);
}

static void exec_from_handler(int sig)
{
    (void)sig;
    exec_checker();
}

static void exec_on_usr1(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = exec_from_handler;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGUSR1, &action, NULL);
}

/* Ends the host when a step did not come: its children are killed and
 * reaped first. */
__attribute__((noreturn)) static void give_up_on(const char *what)
{
    end_children();
    report("not as promised: %s", what);
    _exit(1);
}

struct calling_thread {
    pid_t tid;
    int returned;
};

static void *call_from_thread(void *argument)
{
    struct calling_thread *c = argument;
    __atomic_store_n(&c->tid, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    (void)call(command);
    __atomic_store_n(&c->returned, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* The first child of a thread of this process, or -1. */
static pid_t child_of_thread(pid_t tid)
{
    char path[64];
    char text[32];
    (void)snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)tid);
    if (proc_text(path, text, sizeof text) <= 0)
        return -1;
    char *end = text;
    const long child = strtol(text, &end, 10);
    return end == text ? -1 : (pid_t)child;
}

/* The calling thread sleeps in its call, for good, and has created a child:
 * the call waits for stdout's lock, which this thread holds. */
static int asleep_with_a_child(void *argument)
{
    const struct calling_thread *c = argument;
    const pid_t tid = __atomic_load_n(&c->tid, __ATOMIC_ACQUIRE);
    return tid > 0 && child_of_thread(tid) > 0 && proc_thread_asleep_off_its_cpu(getpid(), tid) &&
           child_of_thread(tid) > 0;
}

static int call_returned(void *argument)
{
    return __atomic_load_n(&((struct calling_thread *)argument)->returned, __ATOMIC_ACQUIRE);
}

/* Returns only where the machine forbids what it needs. */
static int calling_thread_execs(void)
{
    struct proc_call self;
    if (!proc_call_of(getpid(), (pid_t)syscall(SYS_gettid), &self))
        return skip("/proc/PID/task/TID/syscall is not readable here");
    static struct calling_thread c;
    exec_on_usr1();
    flockfile(stdout);
    pthread_t thread;
    if (pthread_create(&thread, NULL, call_from_thread, &c) != 0)
        give_up_on("no calling thread");
    if (!eventually(asleep_with_a_child, &c))
        give_up_on("the call never slept with a child while stdout's lock was held");
    (void)pthread_kill(thread, SIGUSR1);
    /* The exec ends this thread; the call cannot return while it holds the
     * lock. */
    (void)eventually(call_returned, &c);
    give_up_on("the calling thread did not exec from its handler");
}

__attribute__((noreturn)) static void echo_waits(void)
{
    exec_on_usr1();
    const struct outcome o = call_once(command);
    report("not as promised: the call returned before the test's signal");
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    _exit(1);
}

/* A listener for the calls of prctl(PR_SET_PDEATHSIG, ...) of this process
 * and of every process it creates from now on: its descriptor, or -1. */
static int install_pdeathsig_listener(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        /* The option, the low half of the first argument. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]) +
                                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PDEATHSIG, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_listener(program, sizeof program / sizeof program[0]);
}

/* The supervisor, a process of its own, so that it outlives the threads of
 * the host at its exec: it stops the first prctl(PR_SET_PDEATHSIG) it hears
 * of, tells the host's other thread to exec (a byte on `go`), and lets the
 * prctl go on once check-children says the exec is done (a byte on
 * `execd`). Then it ends, and the listener with it: a later prctl of that
 * kind fails with ENOSYS. */
__attribute__((noreturn)) static void supervise(int listener, int go, int execd)
{
    (void)alarm(60);
    struct seccomp_notif request;
    if (next_held_call(listener, &request) != 0)
        _exit(1);
    (void)!write(go, "g", 1);
    char byte;
    while (read(execd, &byte, 1) < 0 && errno == EINTR) {
    }
    let_call_go_on(listener, request.id);
    _exit(0);
}

struct exec_on_word {
    int go;          /* the supervisor's word */
    int execd;       /* check-children's descriptor for the supervisor */
    int lock_stdout; /* hold stdout's lock while waiting */
    sem_t locked;
};

/* Waits for the supervisor's word, holding stdout's lock where asked, and
 * execs. */
static void *exec_on_word(void *argument)
{
    struct exec_on_word *w = argument;
    if (w->lock_stdout)
        flockfile(stdout);
    (void)sem_post(&w->locked);
    struct pollfd word = {w->go, POLLIN, 0};
    int ready;
    while ((ready = poll(&word, 1, 10000)) < 0 && errno == EINTR) {
    }
    char byte;
    if (ready != 1 || read(w->go, &byte, 1) != 1) {
        /* The supervisor holds the child until it hears of the exec. */
        (void)!write(w->execd, "x", 1);
        give_up_on("no child of the call reached prctl(PR_SET_PDEATHSIG) within 10 s");
    }
    exec_checker();
    return NULL;
}

/* Returns only where the machine forbids what it needs. */
static int other_thread_execs_before_prctl(int lock_stdout)
{
    int go[2];
    int execd[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(execd, O_CLOEXEC) != 0)
        give_up_on("no pipes");
    /* check-children gets the write end across the exec. */
    (void)fcntl(execd[1], F_SETFD, 0);
    checker_notifies(execd[1]);
    const int listener = install_pdeathsig_listener();
    if (listener < 0)
        return skip("no seccomp listener for prctl here (Linux 5.5 or later, seccomp)");
    const pid_t supervisor = fork();
    if (supervisor < 0)
        give_up_on("no supervisor");
    if (supervisor == 0) {
        (void)close(go[0]);
        (void)close(execd[1]);
        supervise(listener, go[1], execd[0]);
    }
    /* Nothing of the host's holds the listener: neither the call's child,
     * which would otherwise keep it open itself, nor check-children. */
    (void)close(listener);
    (void)close(go[1]);
    (void)close(execd[0]);
    static struct exec_on_word w;
    w.go = go[0];
    w.execd = execd[1];
    w.lock_stdout = lock_stdout;
    (void)sem_init(&w.locked, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, NULL, exec_on_word, &w) != 0)
        give_up_on("no thread to exec");
    while (sem_wait(&w.locked) != 0) {
    }
    const struct outcome o = call_once(command);
    /* The other thread's exec ends this one, in its call or after it. */
    (void)pthread_join(thread, NULL);
    report("rc=%d errno=%s", o.rc, errno_name(o.error));
    _exit(1);
}

struct outcome exec_during_call_mode(char **args)
{
    checker_is(args[1]);
    command = args[2];
    if (strcmp(args[0], "locked-out") == 0)
        return checked(calling_thread_execs());
    if (strcmp(args[0], "echo-waits") == 0)
        echo_waits();
    if (strcmp(args[0], "prctl-locked-out") == 0)
        return checked(other_thread_execs_before_prctl(1));
    if (strcmp(args[0], "prctl") == 0)
        return checked(other_thread_execs_before_prctl(0));
    return checked(fail("exec-during-call: locked-out, echo-waits, prctl-locked-out or prctl"));
}
