/* SPDX-License-Identifier: MIT */
/* library_host's modes in which the echo and the command's output are put
 * to the test: descriptor 1 moved at the worst moment of a call, by another
 * thread, by a supervisor of the call's own system calls or in a thread's
 * descriptor table of its own; the caller's own write or comparison of
 * descriptors refused by a seccomp filter; a call cancelled while it waits
 * for stdout's lock. Each mode that injects a fault runs in a pid namespace
 * of its own, whose first process it becomes: when that process ends, so
 * does every process left in the namespace. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../support/proc_calls.h"
#include "library_host.h"

/* The kernel's flag, which not every C library names. */
#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif

/* ---- what every mode here shares --------------------------------------- */

/* The test's descriptor 1, close-on-exec, kept while a mode puts files of
 * its own there: the report goes to it. */
static int test_stdout = -1;

static void keep_test_stdout(void)
{
    test_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
}

static void give_back_test_stdout(void)
{
    (void)fflush(stdout);
    if (test_stdout >= 0)
        (void)dup2(test_stdout, STDOUT_FILENO);
}

/* Ends the host at once when a call did not get where the check needs it.
 * Where the host is the first process of its pid namespace, every process
 * still in it ends with it. */
__attribute__((noreturn)) static void give_up(const char *what)
{
    if (test_stdout >= 0)
        (void)dup2(test_stdout, STDOUT_FILENO);
    report("not as promised: %s", what);
    _exit(1);
}

/* Ends the host where this machine cannot make the state a check needs. */
__attribute__((noreturn)) static void cannot_go_on(const char *why)
{
    if (test_stdout >= 0)
        (void)dup2(test_stdout, STDOUT_FILENO);
    report("unsupported: %s", why);
    _exit(unsupported);
}

static int write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const size_t length = strlen(text);
    const int whole = write(fd, text, length) == (ssize_t)length;
    (void)close(fd);
    return whole;
}

/* Root makes the pid namespace itself; anyone else in a user namespace of
 * its own, with its own ids mapped. */
static int unshare_pid_namespace(void)
{
    const unsigned uid = (unsigned)getuid();
    const unsigned gid = (unsigned)getgid();
    if (unshare(CLONE_NEWPID) == 0)
        return 0;
    if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return -1;
    char map[64];
    (void)snprintf(map, sizeof map, "%u %u 1", uid, uid);
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", map))
        return -1;
    (void)snprintf(map, sizeof map, "%u %u 1", gid, gid);
    return write_text("/proc/self/gid_map", map) ? 0 : -1;
}

/* Returns in the first process of a new pid namespace, a child of this one,
 * which waits for it and ends as it ended; -1 where this machine forbids a
 * pid namespace. The child dies with its parent (SIGALRM after 60 s ends the
 * parent), which the kernel signals from outside the namespace, where its
 * first process is not shielded. */
static int own_pid_namespace(void)
{
    int parent_alive[2];
    if (unshare_pid_namespace() != 0 || pipe2(parent_alive, O_CLOEXEC) != 0)
        return -1;
    (void)fflush(stdout);
    const pid_t first = fork();
    if (first < 0)
        return -1;
    if (first == 0) {
        (void)close(parent_alive[1]);
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        /* A parent gone before the prctl left the pipe without a writer. */
        struct pollfd gone = {parent_alive[0], POLLIN, 0};
        if (poll(&gone, 1, 0) != 0)
            _exit(1);
        (void)close(parent_alive[0]);
        return 0;
    }
    (void)close(parent_alive[0]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        (void)signal(WTERMSIG(status), SIG_DFL);
        (void)raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

#define ENTER_OWN_PID_NAMESPACE()                                                                  \
    do {                                                                                           \
        if (own_pid_namespace() != 0)                                                              \
            return skip("no pid namespace of its own for the host here");                          \
    } while (0)

/* A thread as /proc shows it. /proc is the one of the namespace the host was
 * started in, which numbers processes and threads its own way: each thread
 * reads its numbers from /proc/thread-self. */
struct seen_thread {
    pid_t pid;
    pid_t tid;
};

static struct seen_thread this_thread_seen(void)
{
    struct seen_thread seen = {0, 0};
    char link[64];
    const ssize_t n = readlink("/proc/thread-self", link, sizeof link - 1);
    if (n <= 0)
        return seen;
    link[n] = '\0';
    const char *task = strstr(link, "/task/");
    if (task == NULL)
        return seen;
    seen.pid = (pid_t)strtol(link, NULL, 10);
    seen.tid = (pid_t)strtol(task + 6, NULL, 10);
    return seen;
}

/* Whether the thread has a child of its own. */
static int has_child(struct seen_thread thread)
{
    char path[64];
    char text[32];
    (void)snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)thread.pid,
                   (int)thread.tid);
    return proc_text(path, text, sizeof text) > 0;
}

/* Whether the thread sleeps, off its CPU, on a futex that is stdout's lock:
 * in glibc the lock's first word, which stdout's FILE points to. */
static int asleep_on_stdout_lock(struct seen_thread thread)
{
    struct proc_call blocked;
    if (!proc_call_of(thread.pid, thread.tid, &blocked) ||
        !proc_thread_asleep(thread.pid, thread.tid))
        return 0;
#ifdef __GLIBC__
    if (blocked.args[0] != (unsigned long)stdout->_lock)
        return 0;
#endif
#ifdef SYS_futex_time64
    if (blocked.nr == SYS_futex_time64)
        return 1;
#endif
    return blocked.nr == SYS_futex;
}

/* A call from a thread of its own, locked out of stdout by the main thread. */
struct locked_out_call {
    pthread_t thread;
    const char *command;
    int with_child; /* its child is to exist before it waits for the lock */
    int own_descriptors;
    pid_t tid;               /* as the thread's own pid namespace numbers it */
    struct seen_thread seen; /* set before the call, after tid */
    int done;
    struct outcome outcome;
};

static void *call_locked_out(void *argument)
{
    struct locked_out_call *c = argument;
    if (c->own_descriptors && unshare(CLONE_FILES) != 0)
        give_up("unshare(CLONE_FILES) in the calling thread");
    c->tid = (pid_t)syscall(SYS_gettid);
    const struct seen_thread seen = this_thread_seen();
    __atomic_store_n(&c->seen.pid, seen.pid, __ATOMIC_RELAXED);
    __atomic_store_n(&c->seen.tid, seen.tid, __ATOMIC_RELEASE);
    c->outcome = call_once(c->command);
    __atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* The call waits for stdout's lock: its thread asleep on it. */
static int waits_for_the_lock(void *argument)
{
    const struct locked_out_call *c = argument;
    const struct seen_thread seen = {__atomic_load_n(&c->seen.pid, __ATOMIC_RELAXED),
                                     __atomic_load_n(&c->seen.tid, __ATOMIC_ACQUIRE)};
    if (__atomic_load_n(&c->done, __ATOMIC_ACQUIRE))
        give_up("the call returned while stdout was locked");
    return seen.tid != 0 && asleep_on_stdout_lock(seen);
}

/* With stdout's lock taken by this thread, starts the call and returns once
 * it waits for that lock, with its child created where asked. Asleep on the
 * lock, the call has created whatever child it creates before the lock: a
 * caller with other threads holds one there where the kernel allows it, and
 * none elsewhere, where the state the check needs cannot be made. */
static void start_locked_out(struct locked_out_call *c)
{
    if (pthread_create(&c->thread, NULL, call_locked_out, c) != 0)
        give_up("no thread for the call");
    if (!eventually(waits_for_the_lock, c))
        give_up("the call never waited for stdout's lock");
    if (c->with_child && !has_child(c->seen))
        cannot_go_on("no child is created before stdout's lock here");
}

static void join_within_ten_seconds(pthread_t thread, void **result, const char *what)
{
    struct timespec deadline;
    (void)clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    if (pthread_timedjoin_np(thread, result, &deadline) != 0)
        give_up(what);
}

static int open_file(const char *dir, const char *name)
{
    char path[PATH_MAX];
    (void)snprintf(path, sizeof path, "%s/%s", dir, name);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        give_up("cannot open a file in the test's directory");
    return fd;
}

static void put_on_stdout(int fd)
{
    if (dup2(fd, STDOUT_FILENO) != STDOUT_FILENO)
        give_up("dup2 onto descriptor 1");
}

static void *return_at_once(void *unused)
{
    return unused;
}

/* From here on the C library knows the process has had other threads. */
static void start_a_thread(void)
{
    pthread_t other;
    if (pthread_create(&other, NULL, return_at_once, NULL) != 0 || pthread_join(other, NULL) != 0)
        give_up("no thread");
}

/* ---- seccomp filters ----------------------------------------------------- */

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define NATIVE_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#endif

static unsigned errno_action(int error)
{
    return SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA);
}

/* A filter under which system call nr gets `action` and every other call
 * goes on: 0, a listener with SECCOMP_RET_USER_NOTIF, or -1 where this
 * machine has no such filter. It binds this thread and those it creates
 * from now on. */
static int filter_one_call(long nr, unsigned action)
{
#ifdef NATIVE_ARCH
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    const unsigned flags = action == SECCOMP_RET_USER_NOTIF ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
#else
    (void)nr;
    (void)action;
    errno = ENOSYS;
    return -1;
#endif
}

/* ---- cancel-locked-out moved|refused ROUNDS DIR --------------------------- */

/* The C library's first cancellation loads its unwinder, and a thread's
 * exit leaves its stack and its malloc arena for the next: both settled
 * before the address space is measured. */
static void *allocate_and_wait(void *unused)
{
    free(malloc(64));
    for (;;)
        pause();
    return unused;
}

static void settle_cancellation(void)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, allocate_and_wait, NULL) != 0 ||
        pthread_cancel(thread) != 0 || pthread_join(thread, NULL) != 0)
        give_up("no thread to cancel");
}

/* The caller's address space, in KiB; -1 when unreadable. Read without
 * stdio, whose buffers would count. */
static long vm_size_kib(void)
{
    char text[4096];
    if (proc_text("/proc/self/status", text, sizeof text) <= 0)
        return -1;
    const char *line = strstr(text, "\nVmSize:");
    return line != NULL ? strtol(line + 8, NULL, 10) : -1;
}

/* The thread's call is cancelled while it waits for stdout's lock with its
 * child created, after descriptor 1 was moved (moved) or where descriptors
 * cannot be compared (refused). Once the thread has gone, stdout can be
 * locked and printed to, no child is left, and ROUNDS of that leave the
 * address space grown by what the calls may keep for later ones, which the
 * report gives ("address space grown by N KiB"). */
static int cancel_locked_out(const char *how, int rounds, const char *dir)
{
    const int moved = strcmp(how, "moved") == 0;
    if (!moved && strcmp(how, "refused") != 0)
        return fail("cancel-locked-out: moved or refused");
    ENTER_OWN_PID_NAMESPACE();
    if (!moved && filter_one_call(SYS_kcmp, errno_action(EPERM)) != 0)
        return skip("no seccomp filter here");
    keep_test_stdout();
    const int start = open_file(dir, "start.log");
    const int rotated = open_file(dir, "rotated.log");
    static char buffer[BUFSIZ];
    (void)setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    settle_cancellation();
    const long before = vm_size_kib();
    int status = passed;
    for (int round = 0; round < rounds && status == passed; ++round) {
        put_on_stdout(start);
        /* Refused, the comparison is made once: later calls take the lock
         * before they create a child. */
        struct locked_out_call c = {0};
        c.command = "echo hi";
        c.with_child = moved || round == 0;
        flockfile(stdout);
        start_locked_out(&c);
        if (moved)
            put_on_stdout(rotated);
        (void)pthread_cancel(c.thread);
        funlockfile(stdout);
        void *ended = NULL;
        join_within_ten_seconds(c.thread, &ended,
                                "the cancelled call had not ended 10 s after its cancellation");
        /* A lock left behind by a thread that has gone is never released. */
        if (ftrylockfile(stdout) != 0)
            give_up("stdout's lock was left held by the cancelled call");
        funlockfile(stdout);
        if (ended != PTHREAD_CANCELED)
            status = fail("the call was not cancelled");
        printf("after\n");
        if (fflush(stdout) != 0)
            status = fail("stdout cannot be written after the cancelled call");
        errno = 0;
        const pid_t left = waitpid(-1, NULL, WNOHANG);
        if (left == 0)
            status = fail("the cancelled call left a child running");
        else if (left > 0)
            status = fail("the cancelled call left a child unreaped");
        else if (errno != ECHILD)
            status = fail("waitpid after the cancelled call");
    }
    const long after = vm_size_kib();
    give_back_test_stdout();
    if (before < 0 || after < 0)
        return skip("no VmSize in /proc/self/status");
    report("address space grown by %ld KiB", after - before);
    return status;
}

struct outcome cancel_locked_out_mode(char **args)
{
    return checked(cancel_locked_out(args[0], number(args[1]), args[2]));
}

/* ---- echo-refused ERRNO COMMAND ----------------------------------------- */

/* From a process that has had a thread, COMMAND called where a seccomp
 * filter answers pwritev2 with ERRNO (a number). */
struct outcome echo_refused_mode(char **args)
{
    if (own_pid_namespace() != 0)
        return checked(skip("no pid namespace of its own for the host here"));
    start_a_thread();
    if (filter_one_call(SYS_pwritev2, errno_action(number(args[0]))) != 0)
        return checked(skip("no seccomp filter here"));
    return call_once(args[1]);
}

/* ---- moved-at kcmp|pwritev2 COMMAND DIR ------------------------------------ */

/* Each call the filter hands over goes on; the first made by the calling
 * thread only once descriptor 1 has been moved to another file. */
static int listener = -1;
static pid_t move_in;  /* the calling thread, as the listener numbers it */
static int move_to;    /* the file put on descriptor 1 */
static int moved_once; /* set by the supervisor */

static void *move_stdout_then_go_on(void *unused)
{
    struct seccomp_notif request;
    while (next_held_call(listener, &request) == 0) {
        if ((pid_t)request.pid == __atomic_load_n(&move_in, __ATOMIC_ACQUIRE) &&
            !__atomic_load_n(&moved_once, __ATOMIC_ACQUIRE)) {
            (void)dup2(move_to, STDOUT_FILENO);
            __atomic_store_n(&moved_once, 1, __ATOMIC_RELEASE);
        }
        let_call_go_on(listener, request.id);
    }
    return unused;
}

/* COMMAND called with DIR/first on descriptor 1; when the calling thread
 * makes its first kcmp, or its first pwritev2, a supervisor puts DIR/second
 * there before that call goes on. The report says "moved" when it did. */
struct outcome moved_at_mode(char **args)
{
    long nr = -1;
    if (strcmp(args[0], "kcmp") == 0)
        nr = SYS_kcmp;
    else if (strcmp(args[0], "pwritev2") == 0)
        nr = SYS_pwritev2;
    else
        return checked(fail("moved-at: kcmp or pwritev2"));
    if (own_pid_namespace() != 0)
        return checked(skip("no pid namespace of its own for the host here"));
    keep_test_stdout();
    const int first = open_file(args[2], "first");
    move_to = open_file(args[2], "second");
    move_in = (pid_t)syscall(SYS_gettid);
    listener = filter_one_call(nr, SECCOMP_RET_USER_NOTIF);
    if (listener < 0) {
        give_back_test_stdout();
        return checked(skip("no seccomp listener here (Linux 5.5 or later, seccomp)"));
    }
    pthread_t supervisor;
    if (pthread_create(&supervisor, NULL, move_stdout_then_go_on, NULL) != 0)
        give_up("no thread for the supervisor");
    put_on_stdout(first);
    const struct outcome o = call_once(args[1]);
    give_back_test_stdout();
    if (__atomic_load_n(&moved_once, __ATOMIC_ACQUIRE))
        report("moved");
    return o;
}

/* ---- moved-back COMMAND DIR ------------------------------------------------ */

/* COMMAND called from a thread of its own with DIR/first on descriptor 1
 * while the main thread holds stdout's lock; once the call waits for the
 * lock, with its child created, DIR/second is put on descriptor 1 and the
 * lock released, and when the calling thread makes its first kcmp a
 * supervisor puts DIR/first back before that call goes on. The report says
 * "moved" when it did. */
struct outcome moved_back_mode(char **args)
{
    if (own_pid_namespace() != 0)
        return checked(skip("no pid namespace of its own for the host here"));
    keep_test_stdout();
    const int first = open_file(args[1], "first");
    const int second = open_file(args[1], "second");
    move_to = first;
    listener = filter_one_call(SYS_kcmp, SECCOMP_RET_USER_NOTIF);
    if (listener < 0) {
        give_back_test_stdout();
        return checked(skip("no seccomp listener here (Linux 5.5 or later, seccomp)"));
    }
    pthread_t supervisor;
    move_in = -1;
    if (pthread_create(&supervisor, NULL, move_stdout_then_go_on, NULL) != 0)
        give_up("no thread for the supervisor");
    put_on_stdout(first);
    struct locked_out_call c = {0};
    c.command = args[0];
    c.with_child = 1;
    flockfile(stdout);
    start_locked_out(&c);
    __atomic_store_n(&move_in, c.tid, __ATOMIC_RELEASE);
    put_on_stdout(second);
    funlockfile(stdout);
    join_within_ten_seconds(c.thread, NULL, "the call had not returned 10 s after the unlock");
    give_back_test_stdout();
    if (__atomic_load_n(&moved_once, __ATOMIC_ACQUIRE))
        report("moved");
    return c.outcome;
}

/* ---- echo-taken-then-refused COMMAND ---------------------------------------- */

/* The first pwritev2 the filter hands over goes on; every later one is
 * answered with EPERM, and counted. */
static int later_writes_refused;

static void *let_first_write_go_on(void *unused)
{
    struct seccomp_notif request;
    for (int seen = 0; next_held_call(listener, &request) == 0; ++seen) {
        struct seccomp_notif_resp response;
        memset(&response, 0, sizeof response);
        response.id = request.id;
        if (seen == 0) {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            response.error = -EPERM;
            __atomic_add_fetch(&later_writes_refused, 1, __ATOMIC_RELEASE);
        }
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    return unused;
}

/* What a pipe's read end gave until every writer had gone. */
struct pipe_reading {
    int fd;
    char *text;
    size_t length;
    int failed;
};

static void *read_until_no_writer(void *argument)
{
    struct pipe_reading *r = argument;
    size_t size = 0;
    for (;;) {
        if (r->length == size) {
            size = size * 2 + 65536;
            char *larger = realloc(r->text, size);
            if (larger == NULL) {
                r->failed = 1;
                return NULL;
            }
            r->text = larger;
        }
        const ssize_t n = read(r->fd, r->text + r->length, size - r->length);
        if (n == 0)
            return NULL;
        if (n < 0 && errno != EINTR) {
            r->failed = 1;
            return NULL;
        }
        if (n > 0)
            r->length += (size_t)n;
    }
}

/* COMMAND, a line a few times as long as a pipe of one page holds, called
 * with that pipe on descriptor 1, which a thread of the host reads all the
 * while; a supervisor lets the first pwritev2 go on, which takes at most a
 * page, and refuses every later one. Once the call has returned and every
 * writer has gone, what the pipe gave follows the report, which says "later
 * writes refused" when one was. */
struct outcome echo_taken_then_refused_mode(char **args)
{
    if (own_pid_namespace() != 0)
        return checked(skip("no pid namespace of its own for the host here"));
    keep_test_stdout();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 4096) <= 0)
        give_up("no pipe of one page");
    /* The caller's write takes part of the echo only where a pipe takes
     * RWF_NOWAIT (Linux 5.8 and later); tried on a pipe of its own. */
    int tried[2];
    if (pipe2(tried, O_CLOEXEC) != 0)
        give_up("no pipe");
    const struct iovec byte = {(void *)"x", 1};
    if (syscall(SYS_pwritev2, tried[1], &byte, 1, -1L, -1L, RWF_NOWAIT) != 1)
        cannot_go_on("no RWF_NOWAIT write to a pipe here");
    (void)close(tried[0]);
    (void)close(tried[1]);
    listener = filter_one_call(SYS_pwritev2, SECCOMP_RET_USER_NOTIF);
    if (listener < 0) {
        give_back_test_stdout();
        return checked(skip("no seccomp listener here (Linux 5.5 or later, seccomp)"));
    }
    pthread_t supervisor;
    if (pthread_create(&supervisor, NULL, let_first_write_go_on, NULL) != 0)
        give_up("no thread for the supervisor");
    struct pipe_reading reading = {ends[0], NULL, 0, 0};
    pthread_t reader;
    if (pthread_create(&reader, NULL, read_until_no_writer, &reading) != 0)
        give_up("no thread for the reader");
    put_on_stdout(ends[1]);
    (void)close(ends[1]);
    const struct outcome o = call_once(args[0]);
    give_back_test_stdout();
    join_within_ten_seconds(reader, NULL, "the pipe still had a writer 10 s after the call");
    if (reading.failed)
        give_up("reading the pipe");
    if (__atomic_load_n(&later_writes_refused, __ATOMIC_ACQUIRE) > 0)
        report("later writes refused");
    (void)!write(STDOUT_FILENO, reading.text, reading.length);
    return o;
}

/* ---- own-descriptors COMMAND DIR ------------------------------------------ */

static int own_file = -1;
static int handler_moved;

static void move_own_stdout(int sig)
{
    (void)sig;
    (void)dup2(own_file, STDOUT_FILENO);
    __atomic_store_n(&handler_moved, 1, __ATOMIC_RELEASE);
}

static int handler_has_moved(void *unused)
{
    (void)unused;
    return __atomic_load_n(&handler_moved, __ATOMIC_ACQUIRE);
}

/* The lowest number free in the thread's descriptor table, which its next
 * new descriptor gets; -1 when /proc does not show it. */
static int lowest_free_descriptor(struct seen_thread thread)
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%d/task/%d/fd", (int)thread.pid, (int)thread.tid);
    DIR *listing = opendir(path);
    if (listing == NULL)
        return -1;
    unsigned char used[1024] = {0};
    const struct dirent *entry;
    while ((entry = readdir(listing)) != NULL) {
        const long fd = strtol(entry->d_name, NULL, 10);
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd < (long)sizeof used)
            used[fd] = 1;
    }
    (void)closedir(listing);
    for (int fd = 0; fd < (int)sizeof used; ++fd)
        if (!used[fd])
            return fd;
    return -1;
}

/* DIR/shared on descriptor 1 of the process; a thread with a descriptor
 * table of its own (unshare(CLONE_FILES)) calls COMMAND, and while that call
 * waits for stdout's lock, with its child created, a SIGUSR1 handler running
 * in that thread puts DIR/own on its descriptor 1. Where crossed, the first
 * thread's table then gets DIR/shared, the file of the child's descriptor 1,
 * at the number the calling thread's next descriptor will have, which is
 * the one the call's copy of its descriptor 1 gets. Then the lock is
 * released. */
static struct outcome own_descriptors(char **args, int crossed)
{
    if (own_pid_namespace() != 0)
        return checked(skip("no pid namespace of its own for the host here"));
    keep_test_stdout();
    const int shared = open_file(args[1], "shared");
    own_file = open_file(args[1], "own");
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = move_own_stdout;
    action.sa_flags = SA_RESTART;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGUSR1, &action, NULL);
    put_on_stdout(shared);
    struct locked_out_call c = {0};
    c.command = args[0];
    c.with_child = 1;
    c.own_descriptors = 1;
    flockfile(stdout);
    start_locked_out(&c);
    (void)pthread_kill(c.thread, SIGUSR1);
    if (!eventually(handler_has_moved, NULL))
        give_up("the calling thread's handler never ran");
    if (crossed) {
        const int next = lowest_free_descriptor(c.seen);
        if (next < 0)
            cannot_go_on("no descriptor table of a thread in /proc here");
        if (dup2(shared, next) != next)
            give_up("dup2 in the first thread's table");
    }
    funlockfile(stdout);
    join_within_ten_seconds(c.thread, NULL, "the call had not returned 10 s after the unlock");
    give_back_test_stdout();
    return c.outcome;
}

struct outcome own_descriptors_mode(char **args)
{
    return own_descriptors(args, 0);
}

struct outcome own_descriptors_crossed_mode(char **args)
{
    return own_descriptors(args, 1);
}

/* ---- refused-compare ERRNO DIR ---------------------------------------------- */

/* Where a seccomp filter answers kcmp with ERRNO (a number), two calls,
 * "echo call-1" and "echo call-2", each from a thread of its own while the
 * main thread holds stdout's lock; each time, once the call waits for the
 * lock (the first with its child created), descriptor 1 is moved from
 * DIR/0 to DIR/1, then from DIR/1 to DIR/2, and the lock released. */
struct outcome refused_compare_mode(char **args)
{
    if (own_pid_namespace() != 0)
        return checked(skip("no pid namespace of its own for the host here"));
    if (filter_one_call(SYS_kcmp, errno_action(number(args[0]))) != 0)
        return checked(skip("no seccomp filter here"));
    keep_test_stdout();
    int files[3];
    for (int k = 0; k < 3; ++k) {
        const char name[2] = {(char)('0' + k), '\0'};
        files[k] = open_file(args[1], name);
    }
    static const char *const commands[] = {"echo call-1", "echo call-2"};
    struct outcome o = {0, 0, 0, EDOM};
    put_on_stdout(files[0]);
    for (int k = 0; k < 2; ++k) {
        struct locked_out_call c = {0};
        c.command = commands[k];
        c.with_child = k == 0;
        flockfile(stdout);
        start_locked_out(&c);
        put_on_stdout(files[k + 1]);
        funlockfile(stdout);
        join_within_ten_seconds(c.thread, NULL, "the call had not returned 10 s after the unlock");
        record(&o, c.outcome.rc, c.outcome.error);
    }
    give_back_test_stdout();
    return o;
}

/* ---- after-a-thread COMMAND ------------------------------------------------ */

/* COMMAND called from a process that has had another thread. */
struct outcome after_a_thread_mode(char **args)
{
    start_a_thread();
    return call_once(args[0]);
}
