// SPDX-License-Identifier: MIT
// The launcher's anonymous memory while it waits for its command: each
// launcher runs `echo ready; read x` with stdin on a pipe this tool holds,
// so that the command blocks until the tool lets it go. Once the command
// has said it is ready (so the launcher's child has exec'd the shell) and
// the launcher is asleep (State S in /proc/PID/status: it has nothing left
// to do but wait), RssAnon is read from that same status, and a newline on
// the pipe ends the command. The stack's pages move with address
// randomisation, so each launcher runs RUNS times and the commonest value is
// given, with the range.
//
// Usage: memory_bench RUNS LABEL=LAUNCHER_PATH...
// Prints a Markdown table, one row per launcher.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "measure.h"

namespace {

// The launcher's State letter and RssAnon (kB) from its status; false when
// it cannot be read (the launcher is gone).
bool read_status(pid_t pid, char *state, long *rss_anon_kb)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *status = std::fopen(path.c_str(), "r");
    if (status == nullptr)
        return false;
    char line[256];
    *state = '?';
    *rss_anon_kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "State:", 6) == 0)
            (void)std::sscanf(line + 6, " %c", state);
        else if (std::strncmp(line, "RssAnon:", 8) == 0)
            *rss_anon_kb = std::strtol(line + 8, nullptr, 10);
    }
    (void)std::fclose(status);
    return *state != '?' && *rss_anon_kb >= 0;
}

// Reads lines of `fd` until one is exactly `wanted`; false at its end first.
bool read_until_line(int fd, const char *wanted)
{
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == wanted)
            return true;
        line.clear();
    }
}

// Reads `fd` to its end.
void drain(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return;
    }
}

// One run of the launcher at `path`; its RssAnon while it waits, or -1 when
// the run failed. Whatever fails, the launcher and its command are ended and
// reaped: they are in a process group of their own, and this process is the
// subreaper that the orphaned command comes back to.
long rss_while_waiting(const std::string &path)
{
    int to_command[2], from_command[2];
    if (pipe2(to_command, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(from_command, O_CLOEXEC) != 0) {
        (void)close(to_command[0]);
        (void)close(to_command[1]);
        return -1;
    }
    std::string line = "echo ready; read x";
    std::string program = path;
    std::vector<char *> argv = {&program[0], &line[0], nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        (void)setpgid(0, 0);
        reset_every_signal();
        (void)dup2(to_command[0], 0);
        (void)dup2(from_command[1], 1);
        (void)execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    (void)close(to_command[0]);
    (void)close(from_command[1]);
    long rss = -1;
    bool ok = pid > 0;
    if (ok) {
        // Set here as well as in the child, so that it holds before either runs on.
        (void)setpgid(pid, pid);
        ok = read_until_line(from_command[0], "ready");
    }
    char state = '?';
    long seen = -1;
    while (ok && read_status(pid, &state, &seen) && state != 'S' && state != 'Z')
        (void)sched_yield();
    if (ok && state == 'S')
        rss = seen;
    if (rss < 0 && pid > 0)
        (void)kill(-pid, SIGKILL);
    // The newline lets `read x` return; closing the pipe ends it as well.
    (void)!write(to_command[1], "\n", 1);
    (void)close(to_command[1]);
    drain(from_command[0]);
    (void)close(from_command[0]);
    int status = 0;
    if (pid > 0 &&
        (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        rss = -1;
    // A command orphaned by a killed launcher is this process's to reap; it
    // has been killed too, or has seen its stdin end, so this wait ends.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (rss < 0)
        (void)std::fprintf(stderr, "memory_bench: %s did not run `%s` and wait for it\n",
                           path.c_str(), line.c_str());
    return rss;
}

} // namespace

int main(int argc, char *argv[])
{
    long runs = 15;
    std::vector<candidate> launchers;
    if (!read_counts(argc, argv, {{"RUNS", &runs, 1}}, "LABEL=LAUNCHER_PATH...") ||
        !read_launchers(argc, argv, 2, &launchers))
        return 2;
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A command already gone must not take this process with it when the
    // newline is written after a failure.
    (void)signal(SIGPIPE, SIG_IGN);

    std::printf("RssAnon of the launcher process while it waits for `echo ready; read x`, read "
                "from /proc/PID/status once the command has said it is ready and the launcher "
                "sleeps; %ld runs of each, the commonest value (how many runs gave it) and the "
                "range.\n\n",
                runs);
    std::printf("| build | RssAnon, commonest | runs | range |\n|---|---|---|---|\n");
    int failed = 0;
    for (const candidate &c : launchers) {
        std::map<long, int> counts;
        int measured = 0;
        for (long run = 0; run < runs; ++run) {
            const long rss = rss_while_waiting(c.argv[0]);
            if (rss < 0)
                break;
            ++counts[rss];
            ++measured;
        }
        if (measured < runs)
            failed = 1;
        if (counts.empty()) {
            std::printf("| %s | not measured: see the messages | | |\n", c.label.c_str());
            continue;
        }
        // The smallest of the commonest values, when two are as common.
        long commonest = counts.begin()->first;
        for (const auto &count : counts)
            if (count.second > counts[commonest])
                commonest = count.first;
        std::printf("| %s | %ld kB | %d of %d | %ld–%ld kB |\n", c.label.c_str(), commonest,
                    counts[commonest], measured, counts.begin()->first, counts.rbegin()->first);
        (void)std::fflush(stdout);
    }
    return failed;
}
