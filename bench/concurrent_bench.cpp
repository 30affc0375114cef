// SPDX-License-Identifier: MIT
// The library from many threads at once, as build tools and job runners call
// it: T threads, each making CALLS calls of `/bin/sh -c true`, through
// run_shell_command, posix_spawn(3) + waitpid(2), the same with the echo a
// caller would write itself (the command line and a newline under stdout's
// lock, flushed, before the posix_spawn), and system(3); and through the
// runners of other sources that --runner names (runners.h). One round times
// each candidate once, in rotating order, over the span in which all T
// threads call at once: from the moment they are all ready until the first
// of them has made its last call. The figures are medians over the rounds:
// launches per second of each, and the ratios of run_shell_command's time
// per launch to each peer's (the median of the per-round ratios), with
// their range.
//
// Beside them, the CPU time each run_shell_command launch costs (this
// process and its reaped children, from getrusage) and the machine's limit
// it implies: online CPUs divided by that CPU time, the most launches per
// second the machine could give if every CPU did nothing else. Launches per
// second as a share of that limit tell how much of the machine the calls
// leave idle, waiting on each other.
//
// Descriptor 1 is /dev/null for every candidate, so the runner's echo is paid
// for as a real write, or each of the kinds --stdout names in turn (null,
// file, pipe, fifo; see outputs.h); the report goes to the original standard
// output. A pipe or a FIFO is read by a process of its own, whose CPU time
// is not counted in a launch's.
//
// Usage: concurrent_bench [--stdout=KINDS] [--file=PATH] [--fifo=PATH]
//                         [--threads=T,T...] [--runner=LABEL=PATH...]
//                         [ROUNDS [CALLS]]    (default 9 rounds, 60 calls)
// The thread counts default to 1, 4, 8 and 1, 2 and 4 times the online CPUs
// (those above 8).

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launcher/run_shell_command.h"
#include "measure.h"
#include "outputs.h"
#include "runners.h"

namespace {

bool call_runner()
{
    return run_shell_command("true") == 0;
}

bool call_system()
{
    return run_by_system("true");
}

bool call_posix_spawn()
{
    return run_by_posix_spawn("true");
}

bool call_posix_spawn_with_echo()
{
    return run_by_posix_spawn_with_echo("true");
}

struct way {
    std::string label;
    std::function<bool()> call;
    std::vector<double> seconds;     // per launch, one per round
    std::vector<double> cpu_seconds; // per launch, one per round
};

// The candidates in the order of the table's columns: this tree's runner,
// the peers, then the other runners.
enum : std::size_t { runner, spawn, spawn_with_echo, by_system, others };

// One round of one candidate. The clock runs from the moment every thread
// is ready to call until the first thread has made its last call, so that
// it times only the span in which all of them call at once: not the
// threads' creation, nor the tail in which the last ones finish alone, which
// would show as idle CPUs that no candidate leaves idle.
struct round_state {
    const std::function<bool()> *call;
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
        if (!(*round->call)())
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
    round_state round = {&w.call, calls, {}, 0, 0, 0, 0, 0, false};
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
        (void)std::fprintf(stderr, "concurrent_bench: %s failed\n", w.label.c_str());
        return false;
    }
    const auto launches = static_cast<double>(round.stop_launches);
    w.seconds.push_back((round.stop_seconds - start) / launches);
    w.cpu_seconds.push_back((round.stop_cpu_seconds - cpu_start) / launches);
    return true;
}

// The online CPUs this process may run on, as nproc counts them, so that
// the limit holds under taskset or a cpuset too.
int usable_cpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return CPU_COUNT(&cpus);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// Reads --threads=T,T... off the front of argv, shifting the rest down;
// false (with a message) on a count that is not a number from 1 to 10,000.
bool read_thread_counts(int *argc, char **argv, std::vector<int> *counts)
{
    if (*argc < 2 || std::strncmp(argv[1], "--threads=", 10) != 0)
        return true;
    const char *at = argv[1] + 10;
    for (;;) {
        char *end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at || n < 1 || n > 10000 || (*end != ',' && *end != '\0')) {
            (void)std::fprintf(stderr, "concurrent_bench: bad --threads list: %s\n", argv[1]);
            return false;
        }
        counts->push_back(static_cast<int>(n));
        if (*end == '\0')
            break;
        at = end + 1;
    }
    for (int i = 1; i < *argc; ++i)
        argv[i] = argv[i + 1];
    --*argc;
    return true;
}

// The candidates of every row: this tree's runner, the peers, the others.
std::vector<way> candidates(const std::vector<other_runner> &other_runners)
{
    std::vector<way> ways = {{"run_shell_command", call_runner, {}, {}},
                             {"posix_spawn + waitpid", call_posix_spawn, {}, {}},
                             {"posix_spawn + echo", call_posix_spawn_with_echo, {}, {}},
                             {"system(3)", call_system, {}, {}}};
    for (const other_runner &other : other_runners) {
        int (*const run)(const char *) = other.run_shell_command;
        ways.push_back({other.label, [run] { return run("true") == 0; }, {}, {}});
    }
    return ways;
}

// The median over the rounds of a's time per launch over b's.
std::string time_ratio(const way &a, const way &b)
{
    spread ratios;
    for (std::size_t round = 0; round < a.seconds.size() && round < b.seconds.size(); ++round)
        ratios.add(a.seconds[round] / b.seconds[round]);
    return ratios.text(2);
}

// A runner's launches per second over the limit (cores / its CPU per
// launch), the median over the rounds.
double share_of_limit(const way &w, int cores)
{
    std::vector<double> shares;
    for (std::size_t round = 0; round < w.seconds.size(); ++round)
        shares.push_back(w.cpu_seconds[round] / (w.seconds[round] * cores));
    return median(shares);
}

// Every thread count with stdout on `stdout_fd`, one table row each; false
// when a call failed.
bool rows_for(FILE *report, const char *stdout_label, int stdout_fd,
              const std::vector<int> &thread_counts, long rounds, long calls, int cores,
              const std::vector<other_runner> &other_runners)
{
    if (dup2(stdout_fd, 1) != 1) {
        (void)std::fprintf(stderr, "concurrent_bench: dup2: %s\n", std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (const int threads : thread_counts) {
        std::vector<way> ways = candidates(other_runners);
        // One round of two calls to warm up, not counted.
        ok = rotating_rounds<way>(ways, 1, [&](way &w) { return time_threads(w, threads, 2); });
        for (way &w : ways) {
            w.seconds.clear();
            w.cpu_seconds.clear();
        }
        ok = ok && rotating_rounds<way>(ways, rounds,
                                        [&](way &w) { return time_threads(w, threads, calls); });
        if (!ok)
            break;
        const way &mine = ways[runner];
        (void)std::fprintf(
            report,
            "| %s | %d | %.0f | %.0f µs | %.0f%% | %.0f | %.0f | %.0f | %s | %s | %s | %.0f µs, "
            "%.0f µs, %.0f µs |",
            stdout_label, threads, 1 / median(mine.seconds), median(mine.cpu_seconds) * 1e6,
            100 * share_of_limit(mine, cores), 1 / median(ways[spawn].seconds),
            1 / median(ways[spawn_with_echo].seconds), 1 / median(ways[by_system].seconds),
            time_ratio(mine, ways[spawn]).c_str(), time_ratio(mine, ways[spawn_with_echo]).c_str(),
            time_ratio(mine, ways[by_system]).c_str(), median(ways[spawn].cpu_seconds) * 1e6,
            median(ways[spawn_with_echo].cpu_seconds) * 1e6,
            median(ways[by_system].cpu_seconds) * 1e6);
        for (std::size_t o = others; o < ways.size(); ++o) {
            const way &other = ways[o];
            (void)std::fprintf(
                report, " %.0f | %.0f µs | %.0f%% | %s | %s | %s |", 1 / median(other.seconds),
                median(other.cpu_seconds) * 1e6, 100 * share_of_limit(other, cores),
                time_ratio(other, ways[spawn]).c_str(),
                time_ratio(other, ways[spawn_with_echo]).c_str(), time_ratio(mine, other).c_str());
        }
        (void)std::fprintf(report, "\n");
        (void)std::fflush(report);
    }
    return dup2(null_output(), 1) == 1 && ok;
}

} // namespace

int main(int argc, char *argv[])
{
    long rounds = 9, calls = 60;
    output_options options;
    std::vector<int> thread_counts;
    std::vector<other_runner> other_runners;
    // The options in any order, before the counts.
    for (int before = 0; before != argc;) {
        before = argc;
        if (!read_output_options(&argc, argv, &options) ||
            !read_thread_counts(&argc, argv, &thread_counts) ||
            !read_runner_options(&argc, argv, &other_runners))
            return 2;
    }
    if (!read_counts(argc, argv, {{"[ROUNDS", &rounds, 1}, {"[CALLS]]", &calls, 1}},
                     "(after --stdout=KINDS --file=PATH --fifo=PATH --threads=T,T... "
                     "--runner=LABEL=PATH)",
                     0))
        return 2;
    if (options.kinds.empty())
        options.kinds.push_back(output_kind::null);
    FILE *report = report_aside_and_silence_stdout("concurrent_bench");

    const int cores = usable_cpus();
    if (thread_counts.empty()) {
        thread_counts = {1, 4, 8};
        for (const int times : {1, 2, 4})
            if (cores * times > 8)
                thread_counts.push_back(cores * times);
    }
    (void)std::fprintf(report,
                       "`/bin/sh -c true` from T threads at once, each making %ld calls, "
                       "%d online CPUs to this process; %ld rounds, the candidates in "
                       "rotating order, each timed from the moment all T threads are ready "
                       "until the first has made its last call. Launches per second (median "
                       "over the rounds); a runner's CPU time per launch (this process and its "
                       "children, getrusage) and its launches as a share of the limit that "
                       "implies (online CPUs / CPU time per launch); the ratios of its time per "
                       "launch to each peer's (the median of the per-round ratios, with their "
                       "range); and the peers' CPU time per launch. posix_spawn + echo writes "
                       "the command line and a newline under stdout's lock and flushes it "
                       "before its posix_spawn.",
                       calls, cores, rounds);
    for (const other_runner &other : other_runners)
        (void)std::fprintf(report,
                           " %s is another source's runner, loaded beside this tree's and "
                           "measured in the same rounds; run_shell_command / %s is the ratio "
                           "of this tree's time per launch to its.",
                           other.label.c_str(), other.label.c_str());
    (void)std::fprintf(report, "\n\n| stdout | threads | run_shell_command /s | CPU per launch | "
                               "of the limit | posix_spawn + waitpid /s | posix_spawn + echo /s | "
                               "system(3) /s | / posix_spawn | / posix_spawn + echo | / system(3) "
                               "| CPU per launch: posix_spawn, + echo, system(3) |");
    for (const other_runner &other : other_runners) {
        const char *label = other.label.c_str();
        (void)std::fprintf(report,
                           " %s /s | %s: CPU per launch | %s: of the limit | %s / posix_spawn | "
                           "%s / posix_spawn + echo | run_shell_command / %s |",
                           label, label, label, label, label, label);
    }
    (void)std::fprintf(report, "\n|---|---|---|---|---|---|---|---|---|---|---|---|");
    for (std::size_t i = 0; i < other_runners.size(); ++i)
        (void)std::fprintf(report, "---|---|---|---|---|---|");
    (void)std::fprintf(report, "\n");
    (void)std::fflush(report);

    int failed = 0;
    for (const output_kind kind : options.kinds) {
        output_sink sink;
        if (!open_output(kind, options, &sink)) {
            failed = 1;
            break;
        }
        const bool ok = rows_for(report, output_label(kind), sink.fd, thread_counts, rounds, calls,
                                 cores, other_runners);
        if (!close_output(&sink) || !ok) {
            failed = 1;
            break;
        }
    }
    (void)std::fclose(report);
    return failed;
}
