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

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "measure.h"
#include "launcher/run_shell_command.h"

namespace {

const char command[] = "true";

bool runner_ran()
{
    return run_shell_command(command) == 0;
}

bool system_ran()
{
    const int status = std::system(command); // NOLINT(cert-env33-c): system(3) is the reference
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two candidates, each timed once per round.
struct call {
    bool (*ran)();
    std::vector<double> seconds;
};

bool time_call(call &c)
{
    const double start = seconds_now();
    if (!c.ran()) {
        (void)std::fprintf(stderr, "library_bench: a call failed\n");
        return false;
    }
    c.seconds.push_back(seconds_now() - start);
    return true;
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
    if (!read_counts(argc, argv, {{"[ROUNDS", &rounds, 1}, {"[RUNS]]", &runs, 1}}, "", 0))
        return 2;
    FILE *report = report_aside_and_silence_stdout("library_bench");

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

        std::vector<call> calls = {{runner_ran, {}}, {system_ran, {}}};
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
