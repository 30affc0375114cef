/* SPDX-License-Identifier: MIT */
/*
 * orphan_reaper COMMAND [ARG]...: runs COMMAND as its child and, as the
 * subreaper of everything below it, waits for every process orphaned there
 * before it exits as the child did (128 + N for signal N). A command line
 * that kills its own shell leaves the shell's children behind for a moment;
 * they end here rather than with whatever started the test.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    pid_t child;
    pid_t ended;
    int status = 0;
    int child_status = 0;
    if (argc < 2) {
        (void)fputs("usage: orphan_reaper COMMAND [ARG]...\n", stderr);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        perror("orphan_reaper: PR_SET_CHILD_SUBREAPER");
        return 125;
    }
    child = fork();
    if (child < 0) {
        perror("orphan_reaper: fork");
        return 125;
    }
    if (child == 0) {
        (void)execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    while ((ended = wait(&status)) > 0 || (ended < 0 && errno == EINTR))
        if (ended == child)
            child_status = status;
    return WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 128 + WTERMSIG(child_status);
}
