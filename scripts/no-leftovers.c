/* SPDX-License-Identifier: MIT */
/*
 * no-leftovers COMMAND [ARG...]: runs COMMAND as the child subreaper of
 * everything it starts, so that a process whose parent ends without reaping
 * it comes here rather than to init. Each such process is named on standard
 * error: one that had ended (a zombie its parent never reaped) and, once
 * COMMAND has ended, one still running, which is then killed. Exits with
 * COMMAND's status when that is not 0, else 1 when anything came here, else 0.
 * A SIGTERM sent here goes on to COMMAND, and what COMMAND leaves is then
 * ended as above: the way to stop a run early without losing its processes.
 * Started with SIGTERM ignored, it leaves it ignored, for COMMAND as well.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Orphans seen so far, with their command lines read while they ran. */
struct orphan {
    pid_t pid;
    char what[200];
};
static struct orphan seen[512];
static int seen_count, reported;
/* A SIGTERM not yet passed on to COMMAND. */
static volatile sig_atomic_t terminate;

static void note_terminate(int sig)
{
    (void)sig;
    terminate = 1;
}

static void read_text(pid_t pid, const char *entry, char *text, size_t size)
{
    char path[64];
    FILE *file;
    size_t n = 0, i;
    (void)snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, entry);
    text[0] = '\0';
    if ((file = fopen(path, "r")) == NULL)
        return;
    n = fread(text, 1, size - 1, file);
    (void)fclose(file);
    text[n] = '\0';
    for (i = 0; i < n; ++i)
        if (text[i] == '\0' || text[i] == '\n')
            text[i] = ' ';
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = '\0';
}

static struct orphan *find(pid_t pid)
{
    int i;
    for (i = 0; i < seen_count; ++i)
        if (seen[i].pid == pid)
            return &seen[i];
    return NULL;
}

/* Notes every child but COMMAND, with its command line (or its name once
 * it has ended). */
static void note_children(pid_t command)
{
    DIR *tasks = opendir("/proc/self/task");
    struct dirent *task;
    if (tasks == NULL)
        return;
    while ((task = readdir(tasks)) != NULL) {
        char path[300];
        FILE *list;
        int child;
        if (task->d_name[0] == '.')
            continue;
        (void)snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        if ((list = fopen(path, "r")) == NULL)
            continue;
        while (fscanf(list, "%d", &child) == 1) {
            struct orphan *o;
            if (child == command || find(child) != NULL || seen_count == 512)
                continue;
            o = &seen[seen_count++];
            o->pid = child;
            read_text(child, "cmdline", o->what, sizeof o->what);
            if (o->what[0] == '\0') {
                char comm[64];
                read_text(child, "comm", comm, sizeof comm);
                (void)snprintf(o->what, sizeof o->what, "(%s)", comm);
            }
        }
        (void)fclose(list);
    }
    (void)closedir(tasks);
}

static void report(pid_t pid, const char *how)
{
    const struct orphan *o = find(pid);
    (void)fprintf(stderr, "no-leftovers: %d %s %s\n", (int)pid, o ? o->what : "(unknown)", how);
    ++reported;
}

/* Reaps every orphan that has ended; 1 when COMMAND itself has ended. */
static int reap(pid_t command, int *command_status)
{
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return 0;
        if (info.si_pid == command) {
            (void)waitpid(command, command_status, 0);
            return 1;
        }
        note_children(command);
        report(info.si_pid, "ended, and its parent never reaped it");
        (void)waitpid(info.si_pid, NULL, 0);
    }
}

int main(int argc, char **argv)
{
    const struct timespec pause = {0, 50000000};
    int status = 0, i;
    pid_t command;
    struct sigaction on_terminate;

    if (argc < 2) {
        (void)fprintf(stderr, "usage: no-leftovers COMMAND [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("no-leftovers: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    /* Caught before the fork, so that none is lost; COMMAND's exec puts the
     * default back for it. */
    if (sigaction(SIGTERM, NULL, &on_terminate) != 0) {
        perror("no-leftovers: sigaction");
        return 2;
    }
    if (on_terminate.sa_handler != SIG_IGN) {
        memset(&on_terminate, 0, sizeof on_terminate);
        on_terminate.sa_handler = note_terminate;
        (void)sigemptyset(&on_terminate.sa_mask);
        (void)sigaction(SIGTERM, &on_terminate, NULL);
    }
    command = fork();
    if (command < 0) {
        perror("no-leftovers: fork");
        return 2;
    }
    if (command == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    while (!reap(command, &status)) {
        if (terminate) {
            terminate = 0;
            (void)kill(command, SIGTERM);
        }
        note_children(command);
        (void)nanosleep(&pause, NULL);
    }
    /* What still runs outlived the run: named, killed, reaped. */
    for (i = 0; i < 100; ++i) {
        int before = seen_count, k;
        note_children(command);
        for (k = before; k < seen_count; ++k) {
            report(seen[k].pid, "still running after the run");
            (void)kill(seen[k].pid, SIGKILL);
        }
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        if (waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD)
            break;
        (void)nanosleep(&pause, NULL);
    }
    if (reported > 0)
        (void)fprintf(stderr, "no-leftovers: %d processes outlived the process that started them\n",
                      reported);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return reported > 0 ? 1 : 0;
}
