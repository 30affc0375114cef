// SPDX-License-Identifier: MIT
// The library from many threads at once, as build tools and job runners call
// it: T threads, each making CALLS calls of `/bin/sh -c true`, through
// run_shell_command, system(3), and posix_spawn(3) + waitpid(2). One round
// times each candidate once, in rotating order, over the span in which all
// T threads call at once: from the moment they are all ready until the
// first of them has made its last call. The figures are medians over the
// rounds: launches per second of each, and the per-round ratios of
// run_shell_command's time per launch to each peer's, with their range.
//
// Beside them, the CPU time each run_shell_command launch costs (this
// process and its reaped children, from getrusage) and the machine's limit
// it implies: online CPUs divided by that CPU time, the most launches per
// second the machine could give if every CPU did nothing else. Launches per
// second as a share of that limit tell how much of the machine the calls
// leave idle, waiting on each other.
//
// Descriptor 1 is /dev/null for every candidate, so the runner's echo is paid
// for as a real write; the report goes to the original standard output.
//
// Usage: concurrent_bench [ROUNDS [CALLS]]    (default 9 rounds, 60 calls)

#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "launcher/run_shell_command.h"
#include "measure.h"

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

struct way {
    const char *label;
    bool (*call)();
    std::vector<double> seconds;     // per launch, one per round
    std::vector<double> cpu_seconds; // per launch, one per round
};

// User and system time of this process and of its reaped children.
double cpu_seconds_used()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        (void)getrusage(who, &usage);
        for (const timeval &t : {usage.ru_utime, usage.ru_stime})
            total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    }
    return total;
}

// One round of one candidate. The clock runs from the moment every thread
// is ready to call until the first thread has made its last call, so that
// it times only the span in which all of them call at once: not the
// threads' creation, nor the tail in which the last ones finish alone, which
// would show as idle CPUs that no candidate leaves idle.
struct round_state {
    bool (*call)();
    long calls;
    pthread_barrier_t ready;
    long launches;       // calls returned, so far
    int first_done;      // set by the first thread to finish
    double stop_seconds; // the clock and the CPU time when it did
    double stop_cpu_seconds;
    long stop_launches;
    bool failed;
};

void *calling_thread(void *argument)
{
    auto *round = static_cast<round_state *>(argument);
    (void)pthread_barrier_wait(&round->ready);
    for (long i = 0; i < round->calls; ++i) {
        if (!round->call())
            __atomic_store_n(&round->failed, true, __ATOMIC_RELAXED);
        __atomic_fetch_add(&round->launches, 1, __ATOMIC_RELAXED);
    }
    if (__atomic_exchange_n(&round->first_done, 1, __ATOMIC_ACQ_REL) == 0) {
        round->stop_launches = __atomic_load_n(&round->launches, __ATOMIC_RELAXED);
        round->stop_seconds = seconds_now();
        round->stop_cpu_seconds = cpu_seconds_used();
    }
    return nullptr;
}

// `threads` threads making `calls` calls each at once; appends the time and
// the CPU time per launch, false when a call failed.
bool time_threads(way &w, int threads, long calls)
{
    round_state round = {w.call, calls, {}, 0, 0, 0, 0, 0, false};
    (void)pthread_barrier_init(&round.ready, nullptr, static_cast<unsigned>(threads) + 1);
    std::vector<pthread_t> ids(static_cast<std::size_t>(threads));
    bool failed = false;
    for (pthread_t &id : ids)
        failed = pthread_create(&id, nullptr, calling_thread, &round) != 0 || failed;
    if (failed) {
        (void)std::fprintf(stderr, "concurrent_bench: cannot start %d threads\n", threads);
        std::exit(1);
    }
    const double start = seconds_now();
    const double cpu_start = cpu_seconds_used();
    (void)pthread_barrier_wait(&round.ready);
    for (const pthread_t id : ids)
        (void)pthread_join(id, nullptr);
    (void)pthread_barrier_destroy(&round.ready);
    if (round.failed) {
        (void)std::fprintf(stderr, "concurrent_bench: %s failed\n", w.label);
        return false;
    }
    const auto launches = static_cast<double>(round.stop_launches);
    w.seconds.push_back((round.stop_seconds - start) / launches);
    w.cpu_seconds.push_back((round.stop_cpu_seconds - cpu_start) / launches);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    long rounds = 9, calls = 60;
    if (!read_counts(argc, argv, {{"[ROUNDS", &rounds, 1}, {"[CALLS]]", &calls, 1}}, "", 0))
        return 2;
    FILE *report = report_aside_and_silence_stdout("concurrent_bench");

    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> thread_counts = {1, 4, 8};
    for (const int times : {1, 2, 4})
        if (cores * times > 8)
            thread_counts.push_back(cores * times);
    (void)std::fprintf(report,
                       "`/bin/sh -c true` from T threads at once, each making %ld calls, "
                       "fd 1 on /dev/null, %d online CPUs; %ld rounds, the candidates in "
                       "rotating order, each timed from the moment all T threads are ready "
                       "until the first has made its last call. Launches per second (median "
                       "over the rounds); "
                       "run_shell_command's CPU time per launch (this process and its children, "
                       "getrusage), the limit it implies (online CPUs / CPU time per launch) "
                       "and its launches as a share of that limit; the median of the per-round "
                       "ratios of run_shell_command's time per launch to each peer's, with "
                       "their range; and the peers' CPU time per launch.\n\n",
                       calls, cores, rounds);
    (void)std::fprintf(report,
                       "| threads | run_shell_command /s | CPU per launch | limit /s | "
                       "of the limit | system(3) /s | posix_spawn + waitpid /s | / system(3) | "
                       "/ posix_spawn | CPU per launch: system(3), posix_spawn |\n"
                       "|---|---|---|---|---|---|---|---|---|---|\n");

    for (const int threads : thread_counts) {
        std::vector<way> ways = {{"run_shell_command", call_runner, {}, {}},
                                 {"system(3)", call_system, {}, {}},
                                 {"posix_spawn + waitpid", call_posix_spawn, {}, {}}};
        // One round of two calls to warm up, not counted.
        if (!rotating_rounds<way>(ways, 1, [&](way &w) { return time_threads(w, threads, 2); }))
            return 1;
        for (way &w : ways) {
            w.seconds.clear();
            w.cpu_seconds.clear();
        }
        if (!rotating_rounds<way>(ways, rounds,
                                  [&](way &w) { return time_threads(w, threads, calls); }))
            return 1;
        spread to_system, to_spawn;
        std::vector<double> share_of_limit;
        for (std::size_t round = 0; round < ways[0].seconds.size(); ++round) {
            to_system.add(ways[0].seconds[round] / ways[1].seconds[round]);
            to_spawn.add(ways[0].seconds[round] / ways[2].seconds[round]);
            // Launches per second over the limit, cores / CPU per launch.
            share_of_limit.push_back(ways[0].cpu_seconds[round] / (ways[0].seconds[round] * cores));
        }
        const double cpu = median(ways[0].cpu_seconds);
        (void)std::fprintf(report,
                           "| %d | %.0f | %.0f µs | %.0f | %.0f%% | %.0f | %.0f | %s | %s | "
                           "%.0f µs, %.0f µs |\n",
                           threads, 1 / median(ways[0].seconds), cpu * 1e6, cores / cpu,
                           100 * median(share_of_limit), 1 / median(ways[1].seconds),
                           1 / median(ways[2].seconds), to_system.text(2).c_str(),
                           to_spawn.text(2).c_str(), median(ways[1].cpu_seconds) * 1e6,
                           median(ways[2].cpu_seconds) * 1e6);
        (void)std::fflush(report);
    }
    (void)std::fclose(report);
    return 0;
}
