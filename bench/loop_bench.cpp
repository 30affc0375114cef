// SPDX-License-Identifier: MIT
// Start-up cost as a user pays it: each candidate is launched N times from a
// shell loop (`while ...; do CANDIDATE; done` run by /bin/sh), the loop is
// timed as a whole, and the per-launch figure is that time over N. The
// references are `/bin/sh -c true` and the peer, with LANG=C (so that its
// locale loading is not counted against it) and in the caller's own locale.
//
// Usage: loop_bench RUNS ROUNDS LAUNCHES LABEL=LAUNCHER_PATH...
// Prints a Markdown table, one row per launcher, stdout on /dev/null.
//
// Usage: loop_bench --stdout=KINDS [--file=PATH] [--fifo=PATH] RUNS ROUNDS
//                   LAUNCHES LABEL=LAUNCHER_PATH...
// By kind of stdout instead (null, file, pipe, fifo, terminal; see
// outputs.h): the
// launchers alone, no references, the loops' stdout on each kind in turn.
// One row per kind: each launcher's wall and CPU time per launch (the loop's
// processes, from wait4), and the median of the paired per-round ratios of
// the first launcher's time to each other one's.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "measure.h"
#include "outputs.h"

namespace {

// One loop of `launches` runs of the candidate, with stdout on `stdout_fd`;
// appends the time and the CPU time per launch, false when the loop failed.
bool time_loop(candidate &c, long launches, int stdout_fd = null_output())
{
    std::string words;
    for (const std::string &word : c.argv)
        words += (words.empty() ? "" : " ") + word;
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "i=0; while [ \"$i\" -lt " + std::to_string(launches) +
                                         " ]; do " + words + " || exit 1; i=$((i+1)); done"};
    std::vector<std::string> env = c.environment(0);
    std::vector<char *> argvp = pointers_to(argv);
    std::vector<char *> envp = pointers_to(env);

    const double start = seconds_now();
    const pid_t pid = start_with_stdout(argvp.data(), envp.data(), stdout_fd);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "loop_bench: `%s` failed in a shell loop\n", words.c_str());
        return false;
    }
    c.seconds.push_back((seconds_now() - start) / static_cast<double>(launches));
    c.cpu_seconds.push_back(cpu_seconds_of(usage) / static_cast<double>(launches));
    return true;
}

// The launchers by kind of stdout, one table row per kind; 0, or 1 when a
// loop or an output failed.
int by_stdout(const output_options &options, long runs, long rounds, long launches,
              std::vector<candidate> &candidates)
{
    std::printf("From a shell loop, unpinned, the loop's stdout on each kind in turn: runs %ld, "
                "each of %ld rotating rounds, %ld launches per loop. Per launch: the median "
                "over the rounds of wall time and of CPU time (the loop's processes, from "
                "wait4), the median of the runs; the ratios are medians of the paired "
                "per-round ratios of wall time, the median of the runs and their range. A "
                "pipe, a FIFO or a terminal is read by a process of its own as it fills.\n\n",
                runs, rounds, launches);
    std::printf("| stdout |");
    for (const candidate &c : candidates)
        std::printf(" %s | CPU |", c.label.c_str());
    for (std::size_t o = 1; o < candidates.size(); ++o)
        std::printf(" %s / %s |", candidates[0].label.c_str(), candidates[o].label.c_str());
    std::printf("\n|---|");
    for (std::size_t i = 0; i < 3 * candidates.size() - 1; ++i)
        std::printf("---|");
    std::printf("\n");
    (void)std::fflush(stdout);

    for (const output_kind kind : options.kinds) {
        output_sink sink;
        if (!open_output(kind, options, &sink))
            return 1;
        bool ok = true;
        // Warm the page cache, the loop and the output itself.
        for (candidate &c : candidates)
            ok = ok && time_loop(c, std::min(launches, 20L), sink.fd);
        std::vector<spread> wall_us(candidates.size()), cpu_us(candidates.size());
        std::vector<spread> to_first(candidates.size());
        for (long run = 0; ok && run < runs; ++run) {
            for (candidate &c : candidates) {
                c.seconds.clear();
                c.cpu_seconds.clear();
            }
            ok = rotating_rounds<candidate>(
                candidates, rounds, [&](candidate &c) { return time_loop(c, launches, sink.fd); });
            for (std::size_t i = 0; ok && i < candidates.size(); ++i) {
                wall_us[i].add(median(candidates[i].seconds) * 1e6);
                cpu_us[i].add(median(candidates[i].cpu_seconds) * 1e6);
                to_first[i].add(paired(candidates[0].seconds, candidates[i].seconds, ratio));
            }
        }
        ok = close_output(&sink) && ok;
        if (!ok)
            return 1;
        std::printf("| %s |", output_label(kind));
        for (std::size_t i = 0; i < candidates.size(); ++i)
            std::printf(" %.0f µs | %.0f µs |", median(wall_us[i].runs), median(cpu_us[i].runs));
        for (std::size_t o = 1; o < candidates.size(); ++o)
            std::printf(" %s |", to_first[o].text(3).c_str());
        std::printf("\n");
        (void)std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    long runs = 0, rounds = 0, launches = 0;
    std::vector<candidate> candidates;
    output_options options;
    if (!read_output_options(&argc, argv, &options) ||
        !read_counts(argc, argv,
                     {{"RUNS", &runs, 1}, {"ROUNDS", &rounds, 1}, {"LAUNCHES", &launches, 1}},
                     "LABEL=LAUNCHER_PATH...") ||
        !read_launchers(argc, argv, 4, &candidates))
        return 2;
    if (!options.kinds.empty())
        return by_stdout(options, runs, rounds, launches, candidates);
    const std::size_t launchers = candidates.size();
    const std::size_t sh = candidates.size();
    candidates.push_back(sh_reference());
    candidates.push_back(peer_reference(true));
    candidates.push_back(peer_reference(false));
    const std::vector<const candidate *> peers = {&candidates[sh + 1], &candidates[sh + 2]};

    // Warm the page cache and the loop itself.
    for (candidate &c : candidates)
        if (!time_loop(c, std::min(launches, 20L)))
            return 1;

    std::vector<launcher_figures> figures(launchers);
    std::vector<spread> reference_us(candidates.size());
    for (long run = 0; run < runs; ++run) {
        for (candidate &c : candidates)
            c.seconds.clear();
        if (!rotating_rounds<candidate>(candidates, rounds,
                                        [&](candidate &c) { return time_loop(c, launches); }))
            return 1;
        for (std::size_t l = 0; l < launchers; ++l)
            figures[l].add_run(candidates[l], candidates[sh], peers);
        for (std::size_t r = sh; r < candidates.size(); ++r)
            reference_us[r].add(median(candidates[r].seconds) * 1e6);
    }

    std::printf("From a shell loop, unpinned: runs %ld, each of %ld rotating rounds, %ld launches "
                "per loop; the median of the runs and their range.\n\n",
                runs, rounds, launches);
    std::printf("| build | launcher | launcher − `sh -c true` | launcher / `sh -c true` | "
                "launcher / peer, LANG=C | launcher / peer, %s |\n",
                caller_locale().c_str());
    std::printf("|---|---|---|---|---|---|\n");
    for (std::size_t l = 0; l < launchers; ++l) {
        const launcher_figures &f = figures[l];
        std::printf("| %s | %s µs | %s µs | %s | %s | %s |\n", candidates[l].label.c_str(),
                    f.launch_us.text(0).c_str(), f.minus_sh_us.text(0).c_str(),
                    f.to_sh.text(2).c_str(), f.to_peers[0].text(2).c_str(),
                    f.to_peers[1].text(2).c_str());
    }
    std::printf("\nReferences, per launch in the same loops:");
    for (std::size_t r = sh; r < candidates.size(); ++r)
        std::printf("%s %s %s µs", r == sh ? "" : ";", candidates[r].label.c_str(),
                    reference_us[r].text(0).c_str());
    std::printf(".\n");
    return 0;
}
