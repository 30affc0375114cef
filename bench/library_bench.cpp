// SPDX-License-Identifier: MIT
// The library's cost to a caller against system(3): run_shell_command("true")
// and system("true") (both end as `/bin/sh -c true`) in alternating rounds in
// one process, while the process holds 1 MiB, 256 MiB and 2 GiB of memory it
// has written to, page by page. The figure is the median of the per-round
// ratios, so that drift of the machine cancels; several runs give a range.
//
// Descriptor 1 is /dev/null for both candidates, so the runner's echo is paid
// for as a real write; the report goes to the original standard output.
//
// Usage: library_bench [ROUNDS [RUNS]]    (default 301 rounds, 3 runs)
//
// Usage: library_bench --stdout=KINDS [--file=PATH] [--fifo=PATH]
//                      [--runner=LABEL=PATH...] [ROUNDS [RUNS]]
// By kind of stdout instead (null, file, pipe, fifo, terminal; see
// outputs.h), from one thread of a small process: run_shell_command,
// posix_spawn(3) + waitpid(2) of `/bin/sh -c true`, the same with the echo a
// caller would write itself (the command line and a newline under stdout's
// lock, flushed, before the posix_spawn), system(3), and the runners of
// other sources that --runner names (runners.h), in rotating rounds with
// descriptor 1 on each kind in turn; wall and CPU time per call (this
// process and its reaped children, getrusage) and the medians of the paired
// per-round ratios of run_shell_command's time to each other candidate's,
// and of each other runner's to posix_spawn + echo.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "measure.h"
#include "launcher/run_shell_command.h"
#include "outputs.h"
#include "runners.h"

namespace {

const char command[] = "true";

bool runner_ran()
{
    return run_shell_command(command) == 0;
}

bool system_ran()
{
    return run_by_system(command);
}

bool posix_spawn_ran()
{
    return run_by_posix_spawn(command);
}

bool posix_spawn_with_echo_ran()
{
    return run_by_posix_spawn_with_echo(command);
}

// The candidates, each timed once per round.
struct call {
    std::function<bool()> ran;
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;
};

// One call, its CPU time read around the clock rather than inside it.
bool time_call(call &c)
{
    const double cpu_start = cpu_seconds_used();
    const double start = seconds_now();
    if (!c.ran()) {
        (void)std::fprintf(stderr, "library_bench: a call failed\n");
        return false;
    }
    const double stop = seconds_now();
    c.seconds.push_back(stop - start);
    c.cpu_seconds.push_back(cpu_seconds_used() - cpu_start);
    return true;
}

// The candidates by kind of stdout, one table row per kind; 0, or 1 when a
// call or an output failed.
int by_stdout(FILE *report, const output_options &options,
              const std::vector<other_runner> &other_runners, long rounds, long runs)
{
    (void)std::fprintf(report,
                       "`/bin/sh -c true` from one thread, descriptor 1 on each kind in turn: "
                       "runs %ld, each of %ld rotating rounds. Per call: the median over the "
                       "rounds of wall time and of CPU time (this process and its reaped "
                       "children, getrusage), the median of the runs; the ratios are medians of "
                       "the paired per-round ratios of wall time, the median of the runs and "
                       "their range. A pipe, a FIFO or a terminal is read by a process of its "
                       "own. posix_spawn + echo writes the command line and a newline under "
                       "stdout's lock and flushes it before its posix_spawn.",
                       runs, rounds);
    for (const other_runner &other : other_runners)
        (void)std::fprintf(report,
                           " %s is another source's runner, loaded beside this tree's and "
                           "measured in the same rounds.",
                           other.label.c_str());
    std::vector<call> calls = {{runner_ran, {}, {}},
                               {posix_spawn_ran, {}, {}},
                               {posix_spawn_with_echo_ran, {}, {}},
                               {system_ran, {}, {}}};
    const std::size_t with_echo = 2, others = calls.size();
    for (const other_runner &other : other_runners) {
        int (*const run)(const char *) = other.run_shell_command;
        calls.push_back({[run] { return run(command) == 0; }, {}, {}});
    }
    (void)std::fprintf(report, "\n\n| stdout | run_shell_command | CPU | posix_spawn + waitpid | "
                               "CPU | posix_spawn + echo | CPU | system(3) | CPU |");
    for (const other_runner &other : other_runners)
        (void)std::fprintf(report, " %s | CPU |", other.label.c_str());
    (void)std::fprintf(report, " run_shell_command / posix_spawn | run_shell_command / "
                               "posix_spawn + echo | run_shell_command / system(3) |");
    for (const other_runner &other : other_runners)
        (void)std::fprintf(report, " run_shell_command / %s | %s / posix_spawn + echo |",
                           other.label.c_str(), other.label.c_str());
    (void)std::fprintf(report, "\n|---|");
    for (std::size_t i = 0; i < 2 * calls.size() + 3 + 2 * other_runners.size(); ++i)
        (void)std::fprintf(report, "---|");
    (void)std::fprintf(report, "\n");
    (void)std::fflush(report);
    for (const output_kind kind : options.kinds) {
        output_sink sink;
        if (!open_output(kind, options, &sink))
            return 1;
        bool ok = dup2(sink.fd, 1) == 1;
        for (call &c : calls) {
            c.seconds.clear();
            c.cpu_seconds.clear();
        }
        ok = ok && rotating_rounds<call>(calls, 3, time_call); // warming up
        std::vector<spread> wall_us(calls.size()), cpu_us(calls.size()), to_runner(calls.size());
        std::vector<spread> to_echo(calls.size());
        for (long run = 0; ok && run < runs; ++run) {
            for (call &c : calls) {
                c.seconds.clear();
                c.cpu_seconds.clear();
            }
            ok = rotating_rounds<call>(calls, rounds, time_call);
            for (std::size_t i = 0; ok && i < calls.size(); ++i) {
                wall_us[i].add(median(calls[i].seconds) * 1e6);
                cpu_us[i].add(median(calls[i].cpu_seconds) * 1e6);
                to_runner[i].add(paired(calls[0].seconds, calls[i].seconds, ratio));
                to_echo[i].add(paired(calls[i].seconds, calls[with_echo].seconds, ratio));
            }
        }
        // Descriptor 1 is a copy of the sink: the drainer sees the end only
        // once both are closed.
        ok = dup2(null_output(), 1) == 1 && ok;
        ok = close_output(&sink) && ok;
        if (!ok)
            return 1;
        (void)std::fprintf(report, "| %s |", output_label(kind));
        for (std::size_t i = 0; i < calls.size(); ++i)
            (void)std::fprintf(report, " %.0f µs | %.0f µs |", median(wall_us[i].runs),
                               median(cpu_us[i].runs));
        for (std::size_t i = 1; i < others; ++i)
            (void)std::fprintf(report, " %s |", to_runner[i].text(3).c_str());
        for (std::size_t i = others; i < calls.size(); ++i)
            (void)std::fprintf(report, " %s | %s |", to_runner[i].text(3).c_str(),
                               to_echo[i].text(3).c_str());
        (void)std::fprintf(report, "\n");
        (void)std::fflush(report);
    }
    return 0;
}

// Bytes the kernel says it can still hand out without swapping.
unsigned long long available_bytes()
{
    FILE *meminfo = std::fopen("/proc/meminfo", "r");
    if (meminfo == nullptr)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, meminfo) != nullptr)
        if (std::strncmp(line, "MemAvailable:", 13) == 0) {
            kb = std::strtoull(line + 13, nullptr, 10);
            break;
        }
    (void)std::fclose(meminfo);
    return kb * 1024;
}

} // namespace

int main(int argc, char *argv[])
{
    long rounds = 301, runs = 3;
    output_options options;
    std::vector<other_runner> other_runners;
    // The options in any order, before the counts.
    for (int before = 0; before != argc;) {
        before = argc;
        if (!read_output_options(&argc, argv, &options) ||
            !read_runner_options(&argc, argv, &other_runners))
            return 2;
    }
    if (!read_counts(argc, argv, {{"[ROUNDS", &rounds, 1}, {"[RUNS]]", &runs, 1}}, "", 0))
        return 2;
    if (!other_runners.empty() && options.kinds.empty()) {
        (void)std::fprintf(stderr, "library_bench: --runner needs --stdout=KINDS\n");
        return 2;
    }
    FILE *report = report_aside_and_silence_stdout("library_bench");
    if (!options.kinds.empty()) {
        const int failed = by_stdout(report, options, other_runners, rounds, runs);
        (void)std::fclose(report);
        return failed;
    }

    (void)std::fprintf(report,
                       "run_shell_command(\"true\") against system(\"true\") in one process, "
                       "runs %ld, each of %ld rotating rounds; the median of the runs "
                       "and their range.\n\n",
                       runs, rounds);
    (void)std::fprintf(report, "| caller holds | run_shell_command | system(3) | "
                               "run_shell_command / system(3) |\n|---|---|---|---|\n");

    struct size {
        const char *label;
        std::size_t bytes;
    };
    const size sizes[] = {{"1 MiB", std::size_t{1} << 20},
                          {"256 MiB", std::size_t{256} << 20},
                          {"2 GiB", std::size_t{2} << 30}};
    const long page = sysconf(_SC_PAGESIZE);
    for (const size &s : sizes) {
        if (s.bytes + (std::size_t{512} << 20) > available_bytes()) {
            (void)std::fprintf(report, "| %s | not measured: too little free memory | | |\n",
                               s.label);
            continue;
        }
        auto *memory = static_cast<unsigned char *>(std::malloc(s.bytes));
        if (memory == nullptr) {
            (void)std::fprintf(report, "| %s | not measured: malloc failed | | |\n", s.label);
            continue;
        }
        // Every page written, so that every page is mapped and its page-table
        // entry present, as in a caller that uses its memory.
        for (std::size_t at = 0; at < s.bytes; at += static_cast<std::size_t>(page))
            memory[at] = static_cast<unsigned char>(at / static_cast<std::size_t>(page));

        std::vector<call> calls = {{runner_ran, {}, {}}, {system_ran, {}, {}}};
        if (!rotating_rounds<call>(calls, 3, time_call)) // warming up
            return 1;
        spread runner_us, system_us, ratios;
        for (long run = 0; run < runs; ++run) {
            for (call &c : calls)
                c.seconds.clear();
            if (!rotating_rounds<call>(calls, rounds, time_call))
                return 1;
            runner_us.add(median(calls[0].seconds) * 1e6);
            system_us.add(median(calls[1].seconds) * 1e6);
            ratios.add(paired(calls[0].seconds, calls[1].seconds, ratio));
        }
        (void)std::fprintf(report, "| %s | %s µs | %s µs | %s |\n", s.label,
                           runner_us.text(0).c_str(), system_us.text(0).c_str(),
                           ratios.text(3).c_str());
        (void)std::fflush(report);
        std::free(memory);
    }
    (void)std::fclose(report);
    return 0;
}
