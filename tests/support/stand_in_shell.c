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
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

static void report_descriptors(void)
{
    /* Before anything here opens a descriptor of its own. */
    int fd;
    for (fd = 0; fd < 1024; ++fd) {
        char path[64];
        char target[PATH_MAX];
        ssize_t n;
        /* The access mode and the flags fcntl(F_SETFL) can change, which
         * leaves out O_LARGEFILE, set or not by the C library. */
        const int status_flags = fcntl(fd, F_GETFL) &
                                 (O_ACCMODE | O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT |
                                  O_NOATIME | O_DSYNC | O_SYNC);
        if (fcntl(fd, F_GETFD) < 0)
            continue;
        (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        n = readlink(path, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        /* Pipes are named by inode, different for each run: kind only. */
        if (strncmp(target, "pipe:", 5) == 0)
            target[4] = '\0';
        printf("fd %d: flags %#o, descriptor flags %d, %s\n", fd, (unsigned)status_flags,
               fcntl(fd, F_GETFD), target);
    }
}

static void report_status_lines(void)
{
    static const char *const wanted[] = {"Uid:", "Gid:", "Groups:", "NoNewPrivs:", "Seccomp:",
                                         "SigBlk:", "SigIgn:", "SigCgt:", "CapInh:", "CapPrm:",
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
    const char *after;
    int ppid = 0, pgrp = 0, session = 0, tty = 0;
    char state = 0;
    if (stat == NULL)
        return;
    if (fgets(text, sizeof text, stat) != NULL && (after = strrchr(text, ')')) != NULL &&
        sscanf(after + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty) == 5)
        printf("process group %s, session %s, terminal %d\n",
               pgrp == getpgid(getppid()) ? "the parent's" : "another",
               session == getsid(getppid()) ? "the parent's" : "another", tty);
    (void)fclose(stat);
}

int main(int argc, char **argv)
{
    static const struct {
        int resource;
        const char *name;
    } limits[] = {{RLIMIT_AS, "as"},       {RLIMIT_CORE, "core"},         {RLIMIT_CPU, "cpu"},
                  {RLIMIT_DATA, "data"},   {RLIMIT_FSIZE, "fsize"},       {RLIMIT_LOCKS, "locks"},
                  {RLIMIT_MEMLOCK, "memlock"}, {RLIMIT_MSGQUEUE, "msgqueue"},
                  {RLIMIT_NICE, "nice"},   {RLIMIT_NOFILE, "nofile"},     {RLIMIT_NPROC, "nproc"},
                  {RLIMIT_RSS, "rss"},     {RLIMIT_RTPRIO, "rtprio"},     {RLIMIT_RTTIME, "rttime"},
                  {RLIMIT_SIGPENDING, "sigpending"}, {RLIMIT_STACK, "stack"}};
    char cwd[PATH_MAX];
    mode_t mask;
    int pdeathsig = -1;
    char **e;
    int i;
    size_t k;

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
    for (k = 0; k < sizeof limits / sizeof limits[0]; ++k) {
        struct rlimit limit;
        if (getrlimit(limits[k].resource, &limit) == 0)
            printf("limit %s: %llu %llu\n", limits[k].name, (unsigned long long)limit.rlim_cur,
                   (unsigned long long)limit.rlim_max);
    }
    (void)prctl(PR_GET_PDEATHSIG, &pdeathsig);
    printf("parent-death signal: %d\n", pdeathsig);
    printf("dumpable: %d\n", prctl(PR_GET_DUMPABLE));
    report_status_lines();
    report_stat_fields();
    return 0;
}
