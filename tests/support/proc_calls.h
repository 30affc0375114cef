/* SPDX-License-Identifier: MIT */
/* What /proc shows of a thread asleep in the kernel, read alike by the suite
 * and by the C hosts that check a promise themselves: its state, the system
 * call it is blocked in with that call's arguments, and whether that call is
 * a write to the file on the process's descriptor 1. A write is any of the
 * calls that write a descriptor, so that a check says "blocked writing to
 * descriptor 1" and holds whichever of them the code uses. C and C++. */
#ifndef LAUNCHER_TESTS_PROC_CALLS_H
#define LAUNCHER_TESTS_PROC_CALLS_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* A system call a thread is blocked in: its number and its six arguments. */
struct proc_call {
    long nr;
    unsigned long args[6];
};

/* What a file of /proc holds, cut to the buffer and ended with a NUL: its
 * length, or -1 when it cannot be read. */
static inline long proc_text(const char *path, char *text, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t length = 0;
    ssize_t n;
    while (length + 1 < size && (n = read(fd, text + length, size - 1 - length)) > 0)
        length += (size_t)n;
    (void)close(fd);
    text[length] = '\0';
    return (long)length;
}

/* The state letter of a thread, as /proc/PID/task/TID/stat shows it ('R',
 * 'S', 'D', 'T', 'Z', ...), or 0 once it is gone. */
static inline char proc_thread_state(pid_t pid, pid_t tid)
{
    char path[64];
    char text[1024];
    (void)snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)pid, (int)tid);
    if (proc_text(path, text, sizeof text) <= 0)
        return 0;
    /* "pid (comm) S ...": comm may hold spaces and parentheses. */
    const char *close_paren = strrchr(text, ')');
    if (close_paren == NULL || close_paren[1] != ' ')
        return 0;
    return close_paren[2];
}

/* Whether a thread is asleep in the kernel, waiting for something to happen
 * (state S): not running, not stopped, not gone. */
static inline int proc_thread_asleep(pid_t pid, pid_t tid)
{
    return proc_thread_state(pid, tid) == 'S';
}

/* The call a thread is blocked in, from /proc/PID/task/TID/syscall ("NR ARG1
 * ... ARG6 SP PC"): 1 with *call filled in, 0 while it runs or is between
 * calls, or where the file cannot be read. */
static inline int proc_call_of(pid_t pid, pid_t tid, struct proc_call *call)
{
    char path[64];
    char text[256];
    (void)snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", (int)pid, (int)tid);
    if (proc_text(path, text, sizeof text) <= 0)
        return 0;
    char *next = text;
    char *end = NULL;
    call->nr = strtol(next, &end, 10);
    if (end == next || call->nr < 0)
        return 0;
    for (int i = 0; i < 6; ++i) {
        next = end;
        call->args[i] = strtoul(next, &end, 0);
        if (end == next)
            return 0;
    }
    return 1;
}

/* Whether a thread that is not running has left its CPU: reading its
 * /proc/PID/task/TID/syscall waits until it has. False while it runs, or
 * where /proc does not let this process read that. */
static inline int proc_thread_off_its_cpu(pid_t pid, pid_t tid)
{
    char path[64];
    char text[256];
    (void)snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", (int)pid, (int)tid);
    return proc_text(path, text, sizeof text) > 0 && strncmp(text, "running", 7) != 0;
}

/* Whether a thread is asleep in the kernel for good, not just on its way
 * there: a thread is shown asleep a moment before it gives up its CPU, and
 * may still wake without having slept; never once it has given it up. */
static inline int proc_thread_asleep_off_its_cpu(pid_t pid, pid_t tid)
{
    return proc_thread_asleep(pid, tid) && proc_thread_off_its_cpu(pid, tid) &&
           proc_thread_asleep(pid, tid);
}

/* Whether descriptor fd of pid is open on the same file as its descriptor 1:
 * the same device and inode. */
static inline int proc_same_file_as_stdout(pid_t pid, unsigned long fd)
{
    char path[64];
    struct stat that;
    struct stat out;
    (void)snprintf(path, sizeof path, "/proc/%d/fd/%lu", (int)pid, fd);
    if (stat(path, &that) != 0)
        return 0;
    (void)snprintf(path, sizeof path, "/proc/%d/fd/1", (int)pid);
    if (stat(path, &out) != 0)
        return 0;
    return that.st_dev == out.st_dev && that.st_ino == out.st_ino;
}

/* Whether a system call writes to the descriptor that is its first
 * argument. */
static inline int proc_call_writes(long nr)
{
    return nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64 || nr == SYS_pwritev ||
           nr == SYS_pwritev2;
}

/* Whether a thread of pid is blocked writing to the file on pid's descriptor
 * 1: asleep in the kernel, in a write to a descriptor open on that file. */
static inline int proc_blocked_writing_stdout(pid_t pid, pid_t tid)
{
    struct proc_call blocked;
    return proc_call_of(pid, tid, &blocked) && proc_call_writes(blocked.nr) &&
           proc_same_file_as_stdout(pid, blocked.args[0]) && proc_thread_asleep(pid, tid);
}

#endif
