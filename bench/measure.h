// SPDX-License-Identifier: MIT
// What the benchmark tools share: their arguments, the candidates (the
// launchers named on the command line and the references), rounds in
// rotating order, and the figures made of them: medians of per-round ratios
// and differences, over several runs with their spread. Each tool's main()
// then lists what it measures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "signal_defaults.h"

extern char **environ;

inline double seconds_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- arguments ------------------------------------------------------------

// The leading numeric arguments, by name, the first `required` of them
// required, the others left at their defaults when absent; false (with the
// usage printed) when one is missing, not a number, below its minimum or
// above 100,000,000.
struct count_argument {
    const char *name;
    long *value;
    long minimum;
};

inline bool read_counts(int argc, char **argv, std::initializer_list<count_argument> counts,
                        const char *rest, std::size_t required = ~std::size_t{0})
{
    bool ok = true;
    std::size_t i = 0;
    for (const count_argument &c : counts) {
        ++i;
        if (static_cast<int>(i) >= argc) {
            ok = ok && i > required;
            continue;
        }
        char *end = nullptr;
        *c.value = std::strtol(argv[i], &end, 10);
        ok = ok && *end == '\0' && *c.value >= c.minimum && *c.value <= 100000000L;
    }
    if (!ok) {
        std::string usage = std::string("usage: ") + argv[0];
        for (const count_argument &c : counts)
            usage += std::string(" ") + c.name;
        (void)std::fprintf(stderr, "%s %s\n", usage.c_str(), rest);
    }
    return ok;
}

// ---- environments ---------------------------------------------------------

// The caller's environment without the variables named in `drop`, plus
// `add`, plus `extra` variables of the form BENCH_PAD_0001=padding-value-0001.
inline std::vector<std::string> make_environment(std::size_t extra,
                                                 const std::vector<std::string> &drop = {},
                                                 const std::vector<std::string> &add = {})
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
        if (std::find(drop.begin(), drop.end(), name) == drop.end())
            env.emplace_back(*e);
    }
    env.insert(env.end(), add.begin(), add.end());
    for (std::size_t i = 1; i <= extra; ++i) {
        char pad[64];
        (void)std::snprintf(pad, sizeof pad, "BENCH_PAD_%04zu=padding-value-%04zu", i, i);
        env.emplace_back(pad);
    }
    return env;
}

// A null-terminated vector of pointers into strings (which must outlive it).
inline std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (auto &s : strings)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

inline std::size_t environment_bytes(const std::vector<std::string> &env)
{
    std::size_t bytes = 0;
    for (const auto &e : env)
        bytes += e.size() + 1;
    return bytes;
}

// ---- candidates -----------------------------------------------------------

// The caller's locale as "NAME=VALUE", the first of LC_ALL, LC_CTYPE, LANG set.
inline std::string caller_locale()
{
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return std::string(name) + "=" + value;
    }
    return "no locale variable set";
}

struct candidate {
    std::string label;
    std::vector<std::string> argv;
    bool c_locale = false;           // run with LANG=C and no LC_ALL or LC_CTYPE
    std::vector<double> seconds;     // per launch, one per round
    std::vector<double> cpu_seconds; // per launch, one per round, where measured
    std::vector<double> page_faults; // per launch, one per round, where measured

    std::vector<std::string> environment(std::size_t extra) const
    {
        return c_locale ? make_environment(extra, {"LC_ALL", "LC_CTYPE", "LANG"}, {"LANG=C"})
                        : make_environment(extra);
    }
};

// The references every launcher is compared with: the shell alone, and the
// nearest peer, which resets the same five signals and runs the same shell.
inline candidate sh_reference()
{
    candidate c;
    c.label = "sh -c true";
    c.argv = {"/bin/sh", "-c", "true"};
    return c;
}

// With c_locale, LANG=C, so that its locale loading is not counted against
// it; otherwise in the caller's locale.
inline candidate peer_reference(bool c_locale)
{
    candidate c;
    c.label = c_locale ? "peer, LANG=C" : "peer, " + caller_locale();
    c.argv = {"/usr/bin/env", "--default-signal=PIPE,INT,HUP,QUIT,CHLD", "/bin/sh", "-c", "true"};
    c.c_locale = c_locale;
    return c;
}

// The launchers named as LABEL=PATH from argv[first] on, each run as
// `PATH true`; false (with a message) for an argument without '='.
inline bool read_launchers(int argc, char **argv, int first, std::vector<candidate> *launchers)
{
    for (int i = first; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (eq == nullptr) {
            (void)std::fprintf(stderr, "%s: %s is not LABEL=PATH\n", argv[0], argv[i]);
            return false;
        }
        candidate c;
        c.label.assign(argv[i], static_cast<std::size_t>(eq - argv[i]));
        c.argv = {eq + 1, "true"};
        launchers->push_back(c);
    }
    return !launchers->empty();
}

// /dev/null for the candidates' output, opened once; exits when it cannot be.
inline int null_output()
{
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("/dev/null");
        std::exit(1);
    }
    return fd;
}

// For tools whose candidates write to descriptor 1 in this process: the
// original standard output as a stream for the report, and /dev/null on
// descriptor 1 for the candidates, so that their writes are paid for as real
// ones. Exits when it cannot be done.
inline FILE *report_aside_and_silence_stdout(const char *tool)
{
    const int report_fd = dup(1);
    FILE *report = report_fd < 0 ? nullptr : fdopen(report_fd, "w");
    if (report == nullptr || dup2(null_output(), 1) != 1) {
        (void)std::fprintf(stderr, "%s: redirecting stdout: %s\n", tool, std::strerror(errno));
        std::exit(1);
    }
    return report;
}

// Starts argv in a child with every signal at its default, none blocked, and
// stdout on `stdout_fd`; the child's pid, or -1.
inline pid_t start_with_stdout(char *const *argv, char *const *envp, int stdout_fd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        reset_every_signal();
        (void)dup2(stdout_fd, 1);
        (void)execve(argv[0], argv, envp);
        _exit(127);
    }
    return pid;
}

// The same with stdout on /dev/null.
inline pid_t start_quietly(char *const *argv, char *const *envp)
{
    return start_with_stdout(argv, envp, null_output());
}

// User and system time of this process and of its reaped children, for the
// CPU a launch costs beside its wall time.
inline double cpu_seconds_used()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        (void)getrusage(who, &usage);
        for (const timeval &t : {usage.ru_utime, usage.ru_stime})
            total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    }
    return total;
}

// The user and system time in a wait4 report.
inline double cpu_seconds_of(const rusage &usage)
{
    double total = 0;
    for (const timeval &t : {usage.ru_utime, usage.ru_stime})
        total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    return total;
}

// ---- the library's references ----------------------------------------------

// system(3) of `line`: true when it ran and exited 0.
inline bool run_by_system(const char *line)
{
    const int status = std::system(line); // NOLINT(cert-env33-c): system(3) is the reference
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// posix_spawn(3) of `/bin/sh -c LINE` and waitpid(2) for it: true when it
// ran and exited 0.
inline bool run_by_posix_spawn(const char *line)
{
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(line), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer a caller would write for the runner's job: the command line
// echoed on stdout under its lock, so that no other thread's output comes
// between its parts, flushed, and then `/bin/sh -c LINE` by posix_spawn(3)
// and waitpid(2). True when it ran and exited 0; the echo is best effort,
// as the runner's is.
inline bool run_by_posix_spawn_with_echo(const char *line)
{
    flockfile(stdout);
    (void)std::fputs(line, stdout);
    (void)std::fputs("\n", stdout);
    (void)std::fflush(stdout);
    funlockfile(stdout);
    return run_by_posix_spawn(line);
}

// ---- rounds and figures ---------------------------------------------------

// Measures every candidate once per round, starting each round one candidate
// further on, so that neither drift of a shared machine nor the order favours
// one. measure returns false when a launch failed.
template <typename Candidate>
bool rotating_rounds(std::vector<Candidate> &candidates, long rounds,
                     const std::function<bool(Candidate &)> &measure)
{
    for (long round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < candidates.size(); ++k)
            if (!measure(candidates[(k + static_cast<std::size_t>(round)) % candidates.size()]))
                return false;
    return true;
}

// The median over rounds of f(a's figure, b's figure) for the same round.
inline double paired(const std::vector<double> &a, const std::vector<double> &b,
                     double (*f)(double, double))
{
    std::vector<double> pairs;
    for (std::size_t round = 0; round < a.size() && round < b.size(); ++round)
        pairs.push_back(f(a[round], b[round]));
    return median(pairs);
}

inline double ratio(double a, double b)
{
    return a / b;
}

inline double difference_us(double a, double b)
{
    return (a - b) * 1e6;
}

// One figure measured several times (once per run, or per round): printed
// as the median of the values and their range, "mid (low–high)", or as the
// one value alone, which has no range to show.
struct spread {
    std::vector<double> runs;

    void add(double value) { runs.push_back(value); }
    std::string text(int decimals) const
    {
        if (runs.empty())
            return "n/a";
        char out[96];
        if (runs.size() == 1) {
            (void)std::snprintf(out, sizeof out, "%.*f", decimals, runs[0]);
            return out;
        }
        const double low = *std::min_element(runs.begin(), runs.end());
        const double high = *std::max_element(runs.begin(), runs.end());
        (void)std::snprintf(out, sizeof out, "%.*f (%.*f–%.*f)", decimals, median(runs), decimals,
                            low, decimals, high);
        return out;
    }
};

// What every timing tool reports of a launcher against the references, run
// by run: its own time per launch, the difference to `sh -c true`, and its
// ratios to `sh -c true` and to each peer.
struct launcher_figures {
    spread launch_us, minus_sh_us, to_sh;
    std::vector<spread> to_peers;
    spread page_faults, page_faults_minus_sh;

    // After one run: `sh` the shell's reference, `peers` the others.
    void add_run(const candidate &mine, const candidate &sh,
                 const std::vector<const candidate *> &peers)
    {
        launch_us.add(median(mine.seconds) * 1e6);
        minus_sh_us.add(paired(mine.seconds, sh.seconds, difference_us));
        to_sh.add(paired(mine.seconds, sh.seconds, ratio));
        to_peers.resize(peers.size());
        for (std::size_t p = 0; p < peers.size(); ++p)
            to_peers[p].add(paired(mine.seconds, peers[p]->seconds, ratio));
        if (!mine.page_faults.empty()) {
            page_faults.add(median(mine.page_faults));
            page_faults_minus_sh.add(
                paired(mine.page_faults, sh.page_faults, [](double a, double b) { return a - b; }));
        }
    }
};
