// Start-up cost of the launcher against what a user would run instead.
//
// Alternates, round by round, `launcher true`, the nearest peer
// `env --default-signal=... /bin/sh -c true` (the same reset, no echo, no
// wait) and a bare `/bin/sh -c true`, and prints per-launch medians and the
// medians of the per-round ratios, so that drift of the machine cancels. Then
// the launcher's own user-space instruction count (callgrind, children not
// traced) and its anonymous resident memory while it waits.
//
// Usage: launcher_bench [rounds]    (default 2000)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef LAUNCHER_PATH
#error "LAUNCHER_PATH must name the launcher to measure"
#endif

namespace {

struct candidate {
    const char *name;
    std::vector<const char *> argv;
    std::vector<double> seconds;
};

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs argv with stdout on out_fd (or /dev/null), returns the wall time.
double run_once(const std::vector<const char *> &argv, int out_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double start = now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ) !=
        0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status;
    waitpid(pid, &status, 0);
    const double elapsed = now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "%s did not exit 0\n", argv[0]);
        std::exit(1);
    }
    return elapsed;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What argv writes on descriptor fd (1 or 2); the other one goes to /dev/null.
std::string capture(const std::vector<const char *> &argv, int fd)
{
    int p[2];
    if (pipe(p) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], fd);
    posix_spawn_file_actions_addopen(&actions, 3 - fd, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, p[0]);
    posix_spawn_file_actions_addclose(&actions, p[1]);
    pid_t pid;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                      const_cast<char **>(argv.data()), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(p[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(p[0]);
    if (started)
        waitpid(pid, nullptr, 0);
    return out;
}

// "Collected : N" from callgrind's summary; -1 without valgrind.
long own_instructions()
{
    const std::string out =
        capture({"valgrind", "--tool=callgrind", "--trace-children=no",
                 "--callgrind-out-file=/dev/null", LAUNCHER_PATH, "true", nullptr},
                2);
    const auto at = out.find("Collected : ");
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + 12, nullptr, 10);
}

// RssAnon of the launcher, read by its command while the launcher waits.
long rss_anon_kb()
{
    const std::string out =
        capture({LAUNCHER_PATH, "grep ^RssAnon: /proc/$PPID/status", nullptr}, 1);
    const auto at = out.rfind("RssAnon:");
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + 8, nullptr, 10);
}

} // namespace

int main(int argc, char *argv[])
{
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    if (rounds < 1 || rounds > 10000000) {
        (void)std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    std::vector<candidate> candidates{
        {"launcher true", {LAUNCHER_PATH, "true", nullptr}, {}},
        {"env --default-signal=... /bin/sh -c true",
         {"/usr/bin/env", "--default-signal=PIPE,INT,HUP,QUIT,CHLD", "/bin/sh", "-c", "true",
          nullptr},
         {}},
        {"/bin/sh -c true", {"/bin/sh", "-c", "true", nullptr}, {}},
    };

    for (const auto &c : candidates) // warm the page cache
        for (int i = 0; i < 20; ++i)
            run_once(c.argv, -1);
    std::vector<double> to_peer, to_sh;
    for (long round = 0; round < rounds; ++round) {
        // Rotate the order so that none always runs first.
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            candidate &c = candidates[(k + static_cast<std::size_t>(round)) % candidates.size()];
            c.seconds.push_back(run_once(c.argv, -1));
        }
        to_peer.push_back(candidates[0].seconds.back() / candidates[1].seconds.back());
        to_sh.push_back(candidates[0].seconds.back() / candidates[2].seconds.back());
    }

    std::printf("%ld rounds, alternating\n", rounds);
    for (const auto &c : candidates)
        std::printf("  %-44s median %8.1f us per launch\n", c.name, median(c.seconds) * 1e6);
    const double peer_ratio = median(to_peer);
    std::printf("  launcher / peer (paired median)  %.3f   target <= 1.10  %s\n", peer_ratio,
                peer_ratio <= 1.10 ? "ok" : "OVER");
    std::printf("  launcher / sh   (paired median)  %.3f\n", median(to_sh));

    const long instructions = own_instructions();
    if (instructions < 0)
        std::printf("  own instructions                 n/a (valgrind not found)\n");
    else
        std::printf("  own instructions                 %ld   target <= 50000  %s\n", instructions,
                    instructions <= 50000 ? "ok" : "OVER");
    const long rss = rss_anon_kb();
    std::printf("  RssAnon while waiting            %ld kB   target <= 64 kB  %s\n", rss,
                rss >= 0 && rss <= 64 ? "ok" : "OVER");
    return 0;
}
