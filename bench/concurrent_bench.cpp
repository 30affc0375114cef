// SPDX-License-Identifier: MIT
// The library from many threads at once, as build tools and job runners call
// it: T threads, each making CALLS calls of `/bin/sh -c true`, through
// run_shell_command, system(3), and posix_spawn(3) + waitpid(2). One round
// times each candidate once, the candidates in an order that rotates from
// round to round; the figures are medians over the rounds: launches per
// second of each, and the per-round ratios of run_shell_command's cost (time
// per launch) to that of each peer.
//
// Descriptor 1 is /dev/null for every candidate, so the runner's echo is paid
// for as a real write; the report goes to the original standard output.
//
// Usage: concurrent_bench [ROUNDS [CALLS]]    (default 9 rounds, 60 calls)

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "figures.h"
#include "launcher/run_shell_command.h"

namespace {

bool call_runner()
{
    return run_shell_command("true") == 0;
}

bool call_system()
{
    const int status = std::system("true"); // NOLINT(cert-env33-c): system(3) is the reference
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool call_posix_spawn()
{
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>("true"), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct candidate {
    const char *label;
    bool (*call)();
};

const candidate candidates[] = {
    {"run_shell_command", call_runner},
    {"system(3)", call_system},
    {"posix_spawn + waitpid", call_posix_spawn},
};
const int candidate_count = sizeof candidates / sizeof candidates[0];

struct thread_work {
    bool (*call)();
    long calls;
    bool failed;
};

void *calling_thread(void *argument)
{
    auto *work = static_cast<thread_work *>(argument);
    for (long i = 0; i < work->calls; ++i)
        work->failed = !work->call() || work->failed;
    return nullptr;
}

// Seconds per launch with `threads` threads calling at once, or -1.
double time_per_launch(bool (*call)(), int threads, long calls)
{
    std::vector<pthread_t> ids(static_cast<std::size_t>(threads));
    std::vector<thread_work> work(static_cast<std::size_t>(threads), {call, calls, false});
    const double start = seconds_now();
    for (std::size_t t = 0; t < ids.size(); ++t)
        if (pthread_create(&ids[t], nullptr, calling_thread, &work[t]) != 0)
            return -1;
    bool failed = false;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        (void)pthread_join(ids[t], nullptr);
        failed = failed || work[t].failed;
    }
    const double elapsed = seconds_now() - start;
    return failed ? -1 : elapsed / static_cast<double>(threads * calls);
}

} // namespace

int main(int argc, char *argv[])
{
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 9;
    const long calls = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 60;
    if (rounds < 1 || calls < 1 || rounds * calls > 1000000L) {
        (void)std::fprintf(stderr, "usage: %s [ROUNDS [CALLS]]\n", argv[0]);
        return 2;
    }
    const int report_fd = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, 1) != 1) {
        std::perror("concurrent_bench: redirecting stdout");
        return 1;
    }
    (void)close(null_fd);
    FILE *report = fdopen(report_fd, "w");
    if (report == nullptr)
        return 1;

    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> thread_counts = {1, 4, 8};
    if (cores > 8 || cores < 1)
        thread_counts.push_back(cores);
    (void)std::fprintf(report,
                       "`/bin/sh -c true` from T threads at once, each making %ld calls, "
                       "fd 1 on /dev/null, %d online CPUs; %ld rounds, the candidates in "
                       "rotating order. Launches per second (median over the rounds) and the "
                       "median of the per-round ratios of run_shell_command's time per launch "
                       "to each peer's, with their range.\n\n",
                       calls, cores, rounds);
    (void)std::fprintf(report, "| threads | run_shell_command | system(3) | "
                               "posix_spawn + waitpid | / system(3) | / posix_spawn |\n"
                               "|---|---|---|---|---|---|\n");

    for (const int threads : thread_counts) {
        std::vector<double> per_launch[candidate_count];
        std::vector<double> to_system, to_spawn;
        for (const candidate &c : candidates) // warm-up, not counted
            (void)time_per_launch(c.call, threads, 2);
        for (long round = 0; round < rounds; ++round) {
            double seconds[candidate_count] = {};
            for (int k = 0; k < candidate_count; ++k) {
                const int which = static_cast<int>((round + k) % candidate_count);
                seconds[which] = time_per_launch(candidates[which].call, threads, calls);
                if (seconds[which] < 0) {
                    (void)std::fprintf(stderr, "concurrent_bench: %s failed\n",
                                       candidates[which].label);
                    return 1;
                }
                per_launch[which].push_back(seconds[which]);
            }
            to_system.push_back(seconds[0] / seconds[1]);
            to_spawn.push_back(seconds[0] / seconds[2]);
        }
        (void)std::fprintf(report, "| %d | %.0f | %.0f | %.0f | %s | %s |\n", threads,
                           1 / median(per_launch[0]), 1 / median(per_launch[1]),
                           1 / median(per_launch[2]), format_spread(over_runs(to_system), 2).c_str(),
                           format_spread(over_runs(to_spawn), 2).c_str());
        (void)std::fflush(report);
    }
    (void)std::fclose(report);
    return 0;
}
