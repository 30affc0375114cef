// SPDX-License-Identifier: MIT
// Start-up cost from a small parent that forks and execs each candidate
// itself, meant to run under `taskset -c 0`: with every process on one CPU,
// a launch's wall time is the CPU work of all its processes, without the
// overlap a second CPU would give. wait4's resource usage adds the page
// faults of each launch (the candidate and all it waited for). Each
// environment is measured twice: as the caller has it, and with EXTRA_VARS
// more variables, where a C library's start-up that walks the environment
// shows. The references are `/bin/sh -c true` and the peer with LANG=C.
//
// Usage: pinned_bench RUNS ROUNDS BATCH EXTRA_VARS LABEL=LAUNCHER_PATH...
// Each round launches every candidate BATCH times, in rotating order.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "measure.h"

namespace {

// BATCH launches of the candidate in the environment given; appends the time
// and the page faults per launch, false when a launch failed.
bool time_batch(candidate &c, std::vector<char *> &envp, long batch)
{
    std::vector<char *> argv = pointers_to(c.argv);
    double total = 0;
    double faults = 0;
    for (long b = 0; b < batch; ++b) {
        const double start = seconds_now();
        const pid_t pid = start_quietly(argv.data(), envp.data());
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            (void)std::fprintf(stderr, "pinned_bench: %s failed\n", c.argv[0].c_str());
            return false;
        }
        total += seconds_now() - start;
        faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    }
    c.seconds.push_back(total / static_cast<double>(batch));
    c.page_faults.push_back(faults);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    long runs = 0, rounds = 0, batch = 0, extra = 0;
    std::vector<candidate> candidates;
    if (!read_counts(argc, argv,
                     {{"RUNS", &runs, 1},
                      {"ROUNDS", &rounds, 1},
                      {"BATCH", &batch, 1},
                      {"EXTRA_VARS", &extra, 0}},
                     "LABEL=LAUNCHER_PATH...") ||
        !read_launchers(argc, argv, 5, &candidates))
        return 2;
    const std::size_t launchers = candidates.size();
    const std::size_t sh = candidates.size();
    candidates.push_back(sh_reference());
    candidates.push_back(peer_reference(true));
    const std::vector<const candidate *> peers = {&candidates[sh + 1]};

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const bool pinned = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;

    for (const long padding : {0L, extra}) {
        std::vector<std::vector<std::string>> envs;
        std::vector<std::vector<char *>> envps;
        envs.reserve(candidates.size());
        envps.reserve(candidates.size());
        for (const candidate &c : candidates)
            envs.push_back(c.environment(static_cast<std::size_t>(padding)));
        for (auto &env : envs)
            envps.push_back(pointers_to(env));

        std::vector<launcher_figures> figures(launchers);
        std::vector<spread> reference_us(candidates.size());
        for (long run = 0; run < runs; ++run) {
            for (candidate &c : candidates) {
                c.seconds.clear();
                c.page_faults.clear();
            }
            if (!rotating_rounds<candidate>(candidates, rounds, [&](candidate &c) {
                    return time_batch(c, envps[static_cast<std::size_t>(&c - &candidates[0])],
                                      batch);
                }))
                return 1;
            for (std::size_t l = 0; l < launchers; ++l)
                figures[l].add_run(candidates[l], candidates[sh], peers);
            for (std::size_t r = sh; r < candidates.size(); ++r)
                reference_us[r].add(median(candidates[r].seconds) * 1e6);
        }

        std::printf("From a forking parent, %s: runs %ld, each of %ld rotating rounds of %ld "
                    "launches; environment %zu variables, %zu bytes%s.\n\n",
                    pinned ? "pinned to one CPU" : "NOT pinned (use taskset -c 0)", runs, rounds,
                    batch, envs[sh].size(), environment_bytes(envs[sh]),
                    padding ? " (caller's + padding)" : " (the caller's)");
        std::printf("| build | launcher | launcher − `sh -c true` | launcher / `sh -c true` | "
                    "launcher / peer, LANG=C | page faults per launch | − `sh -c true` |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (std::size_t l = 0; l < launchers; ++l) {
            const launcher_figures &f = figures[l];
            std::printf("| %s | %s µs | %s µs | %s | %s | %.0f | %+.0f |\n",
                        candidates[l].label.c_str(), f.launch_us.text(0).c_str(),
                        f.minus_sh_us.text(0).c_str(), f.to_sh.text(2).c_str(),
                        f.to_peers[0].text(2).c_str(), median(f.page_faults.runs),
                        median(f.page_faults_minus_sh.runs));
        }
        std::printf("\nReferences:");
        for (std::size_t r = sh; r < candidates.size(); ++r)
            std::printf("%s %s %s µs", r == sh ? "" : ";", candidates[r].label.c_str(),
                        reference_us[r].text(0).c_str());
        std::printf(".\n\n");
        if (extra == 0)
            break;
    }
    return 0;
}
