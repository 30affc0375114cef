// SPDX-License-Identifier: MIT
// Start-up cost from a small parent that forks and execs each candidate
// itself, meant to run under `taskset -c 0`: with every process on one CPU,
// a launch's wall time is the CPU work of all its processes, without the
// overlap a second CPU would give. wait4's resource usage adds the page
// faults of each launch (the candidate and all it waited for). Each
// environment is measured twice: as the caller has it, and with EXTRA_VARS
// more variables, where a C library's start-up that walks the environment
// shows.
//
// Usage: pinned_bench RUNS ROUNDS BATCH EXTRA_VARS LABEL=LAUNCHER_PATH...
// Each round launches every candidate BATCH times, in rotating order.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"

namespace {

struct candidate {
    std::string label;
    std::vector<std::string> argv;
    const char *lang = nullptr; // LANG for this candidate, or the caller's
    std::vector<double> per_launch;
    std::vector<double> faults;
};

// One launch: wall seconds, and page faults through `faults`; negative on failure.
double launch(std::vector<char *> &argv, std::vector<char *> &envp, int null_fd, double *faults)
{
    const double start = seconds_now();
    const pid_t pid = start_quietly(argv.data(), envp.data(), null_fd);
    if (pid < 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    const double elapsed = seconds_now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    return elapsed;
}

struct figures {
    std::vector<double> launch_us, minus_sh_us, to_sh, to_peer, faults, faults_minus_sh;
};

// Runs all rounds of one run with `extra` padding variables; fills one entry
// of each launcher's figures and of the references' per-launch times.
bool measure(std::vector<candidate> &candidates, std::size_t launcher_count, long rounds,
             long batch, std::size_t extra, int null_fd, std::vector<figures> &out,
             std::vector<std::vector<double>> &reference_us)
{
    const std::size_t sh = launcher_count;
    const std::size_t peer = launcher_count + 1;
    std::vector<std::vector<std::string>> envs;
    std::vector<std::vector<char *>> envps, argvs;
    envs.reserve(candidates.size());
    for (auto &c : candidates) {
        envs.push_back(c.lang != nullptr ? make_environment(extra, "LANG", c.lang)
                                         : make_environment(extra));
        c.per_launch.clear();
        c.faults.clear();
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        envps.push_back(pointers_to(envs[i]));
        argvs.push_back(pointers_to(candidates[i].argv));
    }
    for (long round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % candidates.size();
            double total = 0;
            double faults = 0;
            for (long b = 0; b < batch; ++b) {
                const double t = launch(argvs[i], envps[i], null_fd, &faults);
                if (t < 0) {
                    (void)std::fprintf(stderr, "pinned_bench: %s failed\n",
                                       candidates[i].argv[0].c_str());
                    return false;
                }
                total += t;
            }
            candidates[i].per_launch.push_back(total / static_cast<double>(batch));
            candidates[i].faults.push_back(faults);
        }
    for (std::size_t r = 0; r < candidates.size(); ++r)
        reference_us[r].push_back(median(candidates[r].per_launch) * 1e6);
    for (std::size_t l = 0; l < launcher_count; ++l) {
        const candidate &c = candidates[l];
        std::vector<double> diff, to_sh, to_peer, fault_diff;
        for (std::size_t round = 0; round < c.per_launch.size(); ++round) {
            diff.push_back((c.per_launch[round] - candidates[sh].per_launch[round]) * 1e6);
            to_sh.push_back(c.per_launch[round] / candidates[sh].per_launch[round]);
            to_peer.push_back(c.per_launch[round] / candidates[peer].per_launch[round]);
            fault_diff.push_back(c.faults[round] - candidates[sh].faults[round]);
        }
        out[l].launch_us.push_back(median(c.per_launch) * 1e6);
        out[l].minus_sh_us.push_back(median(diff));
        out[l].to_sh.push_back(median(to_sh));
        out[l].to_peer.push_back(median(to_peer));
        out[l].faults.push_back(median(c.faults));
        out[l].faults_minus_sh.push_back(median(fault_diff));
    }
    return true;
}

void print_table(const char *title, const std::vector<candidate> &candidates,
                 std::size_t launcher_count, const std::vector<figures> &results,
                 const std::vector<std::vector<double>> &reference_us)
{
    std::printf("%s\n\n", title);
    std::printf("| build | launcher | launcher − `sh -c true` | launcher / `sh -c true` | "
                "launcher / peer, LANG=C | page faults per launch | − `sh -c true` |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (std::size_t l = 0; l < launcher_count; ++l) {
        const figures &f = results[l];
        std::printf("| %s | %s µs | %s µs | %s | %s | %.0f | %+.0f |\n",
                    candidates[l].label.c_str(), format_spread(over_runs(f.launch_us), 0).c_str(),
                    format_spread(over_runs(f.minus_sh_us), 0).c_str(),
                    format_spread(over_runs(f.to_sh), 2).c_str(),
                    format_spread(over_runs(f.to_peer), 2).c_str(), median(f.faults),
                    median(f.faults_minus_sh));
    }
    std::printf("\nReferences:");
    for (std::size_t r = launcher_count; r < candidates.size(); ++r)
        std::printf("%s %s %s µs", r == launcher_count ? "" : ";", candidates[r].label.c_str(),
                    format_spread(over_runs(reference_us[r]), 0).c_str());
    std::printf(".\n\n");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 6) {
        (void)std::fprintf(
            stderr, "usage: %s RUNS ROUNDS BATCH EXTRA_VARS LABEL=LAUNCHER_PATH...\n", argv[0]);
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    const long rounds = std::strtol(argv[2], nullptr, 10);
    const long batch = std::strtol(argv[3], nullptr, 10);
    const long extra = std::strtol(argv[4], nullptr, 10);
    if (runs < 1 || rounds < 1 || batch < 1 || extra < 0 || extra > 100000 ||
        runs * rounds * batch > 100000000L) {
        (void)std::fprintf(stderr, "%s: figures out of range\n", argv[0]);
        return 2;
    }
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        std::perror("/dev/null");
        return 1;
    }

    std::vector<candidate> candidates;
    for (int i = 5; i < argc; ++i) {
        candidate c;
        const char *path = nullptr;
        if (!split_candidate(argv[0], argv[i], &c.label, &path))
            return 2;
        c.argv = {path, "true"};
        candidates.push_back(c);
    }
    const std::size_t launcher_count = candidates.size();
    candidate sh;
    sh.label = "sh -c true";
    sh.argv = {"/bin/sh", "-c", "true"};
    candidates.push_back(sh);
    candidate peer;
    peer.label = "peer, LANG=C";
    peer.argv = {"/usr/bin/env", "--default-signal=PIPE,INT,HUP,QUIT,CHLD", "/bin/sh", "-c",
                 "true"};
    peer.lang = "C";
    candidates.push_back(peer);

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const bool pinned = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;

    const std::size_t sizes[] = {0, static_cast<std::size_t>(extra)};
    for (const std::size_t padding : sizes) {
        std::vector<figures> results(launcher_count);
        std::vector<std::vector<double>> reference_us(candidates.size());
        for (long run = 0; run < runs; ++run)
            if (!measure(candidates, launcher_count, rounds, batch, padding, null_fd, results,
                         reference_us))
                return 1;
        const std::vector<std::string> env = make_environment(padding);
        char title[256];
        (void)std::snprintf(title, sizeof title,
                            "From a forking parent, %s: runs %ld, each of %ld rotating "
                            "rounds of %ld launches; environment %zu variables, %zu bytes%s.",
                            pinned ? "pinned to one CPU" : "NOT pinned (use taskset -c 0)", runs,
                            rounds, batch, env.size(), environment_bytes(env),
                            padding ? " (caller's + padding)" : " (the caller's)");
        print_table(title, candidates, launcher_count, results, reference_us);
        if (extra == 0)
            break;
    }
    return 0;
}
