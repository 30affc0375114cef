// SPDX-License-Identifier: MIT
// What the benchmark tools share: a clock, medians and ranges, the child's
// clean signal state, and the environment padded with extra variables.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// A candidate named on the command line as LABEL=PATH; false (with a message)
// when the '=' is missing.
inline bool split_candidate(const char *program, const char *arg, std::string *label,
                            const char **path)
{
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr) {
        (void)std::fprintf(stderr, "%s: %s is not LABEL=PATH\n", program, arg);
        return false;
    }
    label->assign(arg, static_cast<std::size_t>(eq - arg));
    *path = eq + 1;
    return true;
}

// One figure over several runs: the median of the runs and their range.
struct spread {
    double mid = 0;
    double low = 0;
    double high = 0;
};

inline spread over_runs(const std::vector<double> &runs)
{
    spread s;
    if (runs.empty())
        return s;
    s.mid = median(runs);
    s.low = *std::min_element(runs.begin(), runs.end());
    s.high = *std::max_element(runs.begin(), runs.end());
    return s;
}

// "mid (low–high)" with the given number of decimals.
inline std::string format_spread(const spread &s, int decimals)
{
    char text[96];
    (void)std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", decimals, s.mid, decimals, s.low,
                        decimals, s.high);
    return text;
}

// For a forked child before execve: every signal at its default action and
// none blocked, the state a fresh login shell hands its commands. (glibc's
// posix_spawn would leave its two internal signals ignored, so the tools fork
// and exec by hand.)
inline void clean_signal_state()
{
    for (int sig = 1; sig < NSIG; ++sig)
        (void)signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts argv in a child with a clean signal state and stdout on null_fd;
// the child's pid, or -1.
inline pid_t start_quietly(char *const *argv, char *const *envp, int null_fd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        clean_signal_state();
        (void)dup2(null_fd, 1);
        (void)execve(argv[0], argv, envp);
        _exit(127);
    }
    return pid;
}

// The caller's environment, with `name` removed and `name=value` appended
// when value is not null, plus `extra` variables of the form
// BENCH_PAD_0001=padding-value-0001.
inline std::vector<std::string> make_environment(std::size_t extra, const char *name = nullptr,
                                                 const char *value = nullptr)
{
    std::vector<std::string> env;
    const std::size_t name_length = name != nullptr ? std::strlen(name) : 0;
    for (char **e = environ; *e != nullptr; ++e) {
        if (name != nullptr && std::strncmp(*e, name, name_length) == 0 && (*e)[name_length] == '=')
            continue;
        env.emplace_back(*e);
    }
    if (name != nullptr && value != nullptr)
        env.push_back(std::string(name) + "=" + value);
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
