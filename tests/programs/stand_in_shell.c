/* SPDX-License-Identifier: MIT */
/*
 * A stand-in for /bin/sh, mounted over it in a private mount namespace: it
 * runs no command and reports, on standard output, the process state it was
 * handed, which is everything an exec keeps: its arguments, environment,
 * descriptors and their flags, working directory, umask, nice value,
 * scheduling policy, CPU affinity, resource limits, ids and supplementary
 * groups, no_new_privs, the parent-death signal, signal dispositions and mask,
 * process group, session and terminal. Unlike a real shell it changes
 * nothing first (dash and bash put SIGCHLD back to its default for
 * themselves). The arguments come first, on lines "arg N: ..."; pids, which
 * differ from run to run, are not reported.
 */
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static void report_descriptors(void)
{
    /* Before anything here opens a descriptor of its own. */
    int fd;
    for (fd = 0; fd < 1024; ++fd) {
        struct stat file;
        char what[96];
        /* The access mode and the flags fcntl(F_SETFL) can change, which
         * leaves out O_LARGEFILE, set or not by the C library. */
        const int status_flags = fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_ASYNC |
                                                       O_DIRECT | O_NOATIME | O_DSYNC | O_SYNC);
        if (fcntl(fd, F_GETFD) < 0)
            continue;
        /* A file by its device and inode: a /proc link names it from
         * outside the root when a chroot's process enters a mount namespace
         * of its own. Pipes and sockets by kind only: their inodes differ
         * from run to run. */
        if (fstat(fd, &file) != 0)
            (void)snprintf(what, sizeof what, "(unreadable)");
        else if (S_ISFIFO(file.st_mode))
            (void)snprintf(what, sizeof what, "pipe");
        else if (S_ISSOCK(file.st_mode))
            (void)snprintf(what, sizeof what, "socket");
        else
            (void)snprintf(what, sizeof what, "device %#llx inode %llu",
                           (unsigned long long)file.st_dev, (unsigned long long)file.st_ino);
        printf("fd %d: flags %#o, descriptor flags %d, %s\n", fd, (unsigned)status_flags,
               fcntl(fd, F_GETFD), what);
    }
}

static void report_status_lines(void)
{
    static const char *const wanted[] = {
        "Uid:",    "Gid:",    "Groups:", "NoNewPrivs:",       "Seccomp:",
        "SigBlk:", "SigIgn:", "SigCgt:", "CapInh:",           "CapPrm:",
        "CapEff:", "CapBnd:", "CapAmb:", "Cpus_allowed_list:"};
    char line[512];
    FILE *status = fopen("/proc/self/status", "r");
    size_t i;
    if (status == NULL)
        return;
    while (fgets(line, sizeof line, status) != NULL)
        for (i = 0; i < sizeof wanted / sizeof wanted[0]; ++i)
            if (strncmp(line, wanted[i], strlen(wanted[i])) == 0)
                (void)fputs(line, stdout);
    (void)fclose(status);
}

static void report_stat_fields(void)
{
    /* pid (comm) state ppid pgrp session tty_nr: the last three, as numbers
     * relative to this process where they are pids. */
    char text[1024];
    FILE *stat = fopen("/proc/self/stat", "r");
    char *field;
    if (stat == NULL)
        return;
    if (fgets(text, sizeof text, stat) != NULL && (field = strrchr(text, ')')) != NULL) {
        long fields[4] = {0, 0, 0, 0}; /* ppid pgrp session tty_nr */
        int i;
        field += 3; /* past ") S" */
        for (i = 0; i < 4; ++i)
            fields[i] = strtol(field, &field, 10);
        printf("process group %s, session %s, terminal %ld\n",
               fields[1] == getpgid(getppid()) ? "the parent's" : "another",
               fields[2] == getsid(getppid()) ? "the parent's" : "another", fields[3]);
    }
    (void)fclose(stat);
}

/* A macro, so that each resource reaches getrlimit as the constant it is. */
#define REPORT_LIMIT(resource, name)                                                               \
    do {                                                                                           \
        struct rlimit limit;                                                                       \
        if (getrlimit(resource, &limit) == 0)                                                      \
            printf("limit %s: %llu %llu\n", name, (unsigned long long)limit.rlim_cur,              \
                   (unsigned long long)limit.rlim_max);                                            \
    } while (0)

int main(int argc, char **argv)
{
    char cwd[PATH_MAX];
    mode_t mask;
    int pdeathsig = -1;
    char **e;
    int i;

    for (i = 0; i < argc; ++i)
        printf("arg %d: %s\n", i, argv[i]);
    report_descriptors();
    for (e = environ; *e != NULL; ++e)
        printf("env: %s\n", *e);
    printf("cwd: %s\n", getcwd(cwd, sizeof cwd) ? cwd : "(unreadable)");
    mask = umask(0);
    printf("umask: %04o\n", (unsigned)mask);
    printf("nice: %d\n", getpriority(PRIO_PROCESS, 0));
    printf("scheduling policy: %d\n", sched_getscheduler(0));
    REPORT_LIMIT(RLIMIT_AS, "as");
    REPORT_LIMIT(RLIMIT_CORE, "core");
    REPORT_LIMIT(RLIMIT_CPU, "cpu");
    REPORT_LIMIT(RLIMIT_DATA, "data");
    REPORT_LIMIT(RLIMIT_FSIZE, "fsize");
    REPORT_LIMIT(RLIMIT_LOCKS, "locks");
    REPORT_LIMIT(RLIMIT_MEMLOCK, "memlock");
    REPORT_LIMIT(RLIMIT_MSGQUEUE, "msgqueue");
    REPORT_LIMIT(RLIMIT_NICE, "nice");
    REPORT_LIMIT(RLIMIT_NOFILE, "nofile");
    REPORT_LIMIT(RLIMIT_NPROC, "nproc");
    REPORT_LIMIT(RLIMIT_RSS, "rss");
    REPORT_LIMIT(RLIMIT_RTPRIO, "rtprio");
    REPORT_LIMIT(RLIMIT_RTTIME, "rttime");
    REPORT_LIMIT(RLIMIT_SIGPENDING, "sigpending");
    REPORT_LIMIT(RLIMIT_STACK, "stack");
    (void)prctl(PR_GET_PDEATHSIG, &pdeathsig);
    printf("parent-death signal: %d\n", pdeathsig);
    printf("dumpable: %d\n", prctl(PR_GET_DUMPABLE));
    report_status_lines();
    report_stat_fields();
    return 0;
}
