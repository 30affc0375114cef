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

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "figures.h"
#include "launcher/run_shell_command.h"

namespace {

const char command[] = "true";

double time_runner()
{
    const double start = seconds_now();
    if (run_shell_command(command) != 0)
        return -1;
    return seconds_now() - start;
}

double time_system()
{
    const double start = seconds_now();
    const int status = std::system(command); // NOLINT(cert-env33-c): system(3) is the reference
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds_now() - start;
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
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 301;
    const long runs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
    if (rounds < 1 || runs < 1 || rounds * runs > 10000000L) {
        (void)std::fprintf(stderr, "usage: %s [ROUNDS [RUNS]]\n", argv[0]);
        return 2;
    }
    const int report_fd = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, 1) != 1) {
        std::perror("library_bench: redirecting stdout");
        return 1;
    }
    (void)close(null_fd);
    FILE *report = fdopen(report_fd, "w");
    if (report == nullptr)
        return 1;

    (void)std::fprintf(report,
                       "run_shell_command(\"true\") against system(\"true\") in one process, "
                       "runs %ld, each of %ld alternating rounds; the median of the runs "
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

        std::vector<double> runner_us, system_us, ratios;
        for (int warm = 0; warm < 3; ++warm)
            (void)(time_runner() + time_system());
        for (long run = 0; run < runs; ++run) {
            std::vector<double> r, sys, ratio;
            for (long round = 0; round < rounds; ++round) {
                // Alternate which goes first, so neither always follows the other.
                double a = 0;
                double b = 0;
                if (round % 2 == 0) {
                    a = time_runner();
                    b = time_system();
                } else {
                    b = time_system();
                    a = time_runner();
                }
                if (a < 0 || b < 0) {
                    (void)std::fprintf(stderr, "library_bench: a call failed\n");
                    return 1;
                }
                r.push_back(a);
                sys.push_back(b);
                ratio.push_back(a / b);
            }
            runner_us.push_back(median(r) * 1e6);
            system_us.push_back(median(sys) * 1e6);
            ratios.push_back(median(ratio));
        }
        (void)std::fprintf(report, "| %s | %s µs | %s µs | %s |\n", s.label,
                           format_spread(over_runs(runner_us), 0).c_str(),
                           format_spread(over_runs(system_us), 0).c_str(),
                           format_spread(over_runs(ratios), 3).c_str());
        (void)std::fflush(report);
        std::free(memory);
    }
    (void)std::fclose(report);
    return 0;
}
