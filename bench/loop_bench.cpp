// SPDX-License-Identifier: MIT
// Start-up cost as a user pays it: each candidate is launched N times from a
// shell loop (`while ...; do CANDIDATE; done` run by /bin/sh), the loop is
// timed as a whole, and the per-launch figure is that time over N. Rounds
// rotate the order of the candidates; the figures are per-launch medians and
// medians of the per-round ratios and differences, so that drift of a shared
// machine cancels. Several runs give a range.
//
// Usage: loop_bench RUNS ROUNDS LAUNCHES LABEL=LAUNCHER_PATH...
// Prints a Markdown table, one row per launcher. The references are
// `/bin/sh -c true` and the peer
// `env --default-signal=PIPE,INT,HUP,QUIT,CHLD /bin/sh -c true`, the latter
// with LANG=C (so that its locale loading is not counted against it) and in
// the caller's own locale.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"

namespace {

const char peer_command[] = "/usr/bin/env --default-signal=PIPE,INT,HUP,QUIT,CHLD /bin/sh -c true";

struct candidate {
    std::string label;
    std::string command;
    std::vector<std::string> env;
    std::vector<double> per_launch; // seconds, one per round
};

// Runs `launches` iterations of the command in a /bin/sh loop with stdout on
// /dev/null; returns the wall time of the whole loop, or a negative value.
double time_loop(candidate &c, long launches, int null_fd)
{
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "i=0; while [ \"$i\" -lt " + std::to_string(launches) +
                                         " ]; do " + c.command + " || exit 1; i=$((i+1)); done"};
    std::vector<char *> argvp = pointers_to(argv);
    std::vector<char *> envp = pointers_to(c.env);

    const double start = seconds_now();
    const pid_t pid = start_quietly(argvp.data(), envp.data(), null_fd);
    if (pid < 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    const double elapsed = seconds_now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return elapsed;
}

std::string caller_locale()
{
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return std::string(name) + "=" + value;
    }
    return "no locale variable set";
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        (void)std::fprintf(stderr, "usage: %s RUNS ROUNDS LAUNCHES LABEL=LAUNCHER_PATH...\n",
                           argv[0]);
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    const long rounds = std::strtol(argv[2], nullptr, 10);
    const long launches = std::strtol(argv[3], nullptr, 10);
    if (runs < 1 || rounds < 1 || launches < 1 || runs * rounds * launches > 100000000L) {
        (void)std::fprintf(stderr, "%s: RUNS, ROUNDS and LAUNCHES must be positive\n", argv[0]);
        return 2;
    }
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        std::perror("/dev/null");
        return 1;
    }

    std::vector<candidate> candidates;
    for (int i = 4; i < argc; ++i) {
        std::string label;
        const char *path = nullptr;
        if (!split_candidate(argv[0], argv[i], &label, &path))
            return 2;
        candidates.push_back({label, std::string(path) + " true", make_environment(0), {}});
    }
    const std::size_t launcher_count = candidates.size();
    const std::size_t sh_index = candidates.size();
    candidates.push_back({"sh -c true", "/bin/sh -c true", make_environment(0), {}});
    const std::size_t peer_c_index = candidates.size();
    candidates.push_back({"peer, LANG=C", peer_command, make_environment(0, "LANG", "C"), {}});
    // LC_ALL and LC_CTYPE would override LANG=C; the peer under LANG=C gets neither.
    for (const char *name : {"LC_ALL", "LC_CTYPE"}) {
        auto &env = candidates[peer_c_index].env;
        const std::size_t n = std::strlen(name);
        for (std::size_t k = 0; k < env.size(); ++k)
            if (env[k].compare(0, n + 1, std::string(name) + "=") == 0)
                env.erase(env.begin() + static_cast<std::ptrdiff_t>(k--));
    }
    const std::size_t peer_locale_index = candidates.size();
    candidates.push_back({"peer, " + caller_locale(), peer_command, make_environment(0), {}});

    // Per launcher, per run: the figures of that run.
    struct figures {
        std::vector<double> launch_us, minus_sh_us, to_sh, to_peer_c, to_peer_locale;
    };
    std::vector<figures> results(launcher_count);
    std::vector<std::vector<double>> reference_us(candidates.size());

    for (auto &c : candidates) // warm the page cache and the loop itself
        if (time_loop(c, std::min(launches, 20L), null_fd) < 0) {
            (void)std::fprintf(stderr, "%s: `%s` failed in a shell loop\n", argv[0],
                               c.command.c_str());
            return 1;
        }

    for (long run = 0; run < runs; ++run) {
        for (auto &c : candidates)
            c.per_launch.clear();
        for (long round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                candidate &c =
                    candidates[(k + static_cast<std::size_t>(round)) % candidates.size()];
                const double t = time_loop(c, launches, null_fd);
                if (t < 0) {
                    (void)std::fprintf(stderr, "%s: `%s` failed in a shell loop\n", argv[0],
                                       c.command.c_str());
                    return 1;
                }
                c.per_launch.push_back(t / static_cast<double>(launches));
            }
        for (std::size_t r = 0; r < candidates.size(); ++r)
            reference_us[r].push_back(median(candidates[r].per_launch) * 1e6);
        for (std::size_t l = 0; l < launcher_count; ++l) {
            const auto &mine = candidates[l].per_launch;
            std::vector<double> diff, sh, peer_c, peer_locale;
            for (std::size_t round = 0; round < mine.size(); ++round) {
                diff.push_back((mine[round] - candidates[sh_index].per_launch[round]) * 1e6);
                sh.push_back(mine[round] / candidates[sh_index].per_launch[round]);
                peer_c.push_back(mine[round] / candidates[peer_c_index].per_launch[round]);
                peer_locale.push_back(mine[round] /
                                      candidates[peer_locale_index].per_launch[round]);
            }
            results[l].launch_us.push_back(median(mine) * 1e6);
            results[l].minus_sh_us.push_back(median(diff));
            results[l].to_sh.push_back(median(sh));
            results[l].to_peer_c.push_back(median(peer_c));
            results[l].to_peer_locale.push_back(median(peer_locale));
        }
    }

    std::printf("From a shell loop, unpinned: runs %ld, each of %ld rotating rounds, %ld launches "
                "per loop; the median of the runs and their range.\n\n",
                runs, rounds, launches);
    std::printf("| build | launcher | launcher − `sh -c true` | launcher / `sh -c true` | "
                "launcher / peer, LANG=C | launcher / peer, %s |\n",
                caller_locale().c_str());
    std::printf("|---|---|---|---|---|---|\n");
    for (std::size_t l = 0; l < launcher_count; ++l) {
        const figures &f = results[l];
        std::printf("| %s | %s µs | %s µs | %s | %s | %s |\n", candidates[l].label.c_str(),
                    format_spread(over_runs(f.launch_us), 0).c_str(),
                    format_spread(over_runs(f.minus_sh_us), 0).c_str(),
                    format_spread(over_runs(f.to_sh), 2).c_str(),
                    format_spread(over_runs(f.to_peer_c), 2).c_str(),
                    format_spread(over_runs(f.to_peer_locale), 2).c_str());
    }
    std::printf("\nReferences, per launch in the same loops:");
    for (std::size_t r = launcher_count; r < candidates.size(); ++r)
        std::printf("%s %s %s µs", r == launcher_count ? "" : ";", candidates[r].label.c_str(),
                    format_spread(over_runs(reference_us[r]), 0).c_str());
    std::printf(".\n");
    return 0;
}
