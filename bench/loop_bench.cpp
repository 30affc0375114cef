// SPDX-License-Identifier: MIT
// Start-up cost as a user pays it: each candidate is launched N times from a
// shell loop (`while ...; do CANDIDATE; done` run by /bin/sh), the loop is
// timed as a whole, and the per-launch figure is that time over N. The
// references are `/bin/sh -c true` and the peer, with LANG=C (so that its
// locale loading is not counted against it) and in the caller's own locale.
//
// Usage: loop_bench RUNS ROUNDS LAUNCHES LABEL=LAUNCHER_PATH...
// Prints a Markdown table, one row per launcher.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "measure.h"

namespace {

// One loop of `launches` runs of the candidate, with stdout on /dev/null;
// appends the time per launch, false when the loop failed.
bool time_loop(candidate &c, long launches)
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
    const pid_t pid = start_quietly(argvp.data(), envp.data());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "loop_bench: `%s` failed in a shell loop\n", words.c_str());
        return false;
    }
    c.seconds.push_back((seconds_now() - start) / static_cast<double>(launches));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    long runs = 0, rounds = 0, launches = 0;
    std::vector<candidate> candidates;
    if (!read_counts(argc, argv,
                     {{"RUNS", &runs, 1}, {"ROUNDS", &rounds, 1}, {"LAUNCHES", &launches, 1}},
                     "LABEL=LAUNCHER_PATH...") ||
        !read_launchers(argc, argv, 4, &candidates))
        return 2;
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
