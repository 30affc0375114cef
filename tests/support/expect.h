// SPDX-License-Identifier: MIT
// Assertions shared by the suites.
#pragma once

#include <sys/wait.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "launch.h"
#include "proc_status.h"

// A starter the machine forbids (no seccomp, no namespaces, a chroot) skips
// visibly; any other setup failure is a failure of the test.
#define SKIP_IF_MACHINE_FORBIDS(result)                                                            \
    do {                                                                                           \
        if ((result).unsupported)                                                                  \
            GTEST_SKIP() << "this machine forbids the technique: " << (result).setup_error;        \
        ASSERT_EQ((result).setup_error, "") << "the starter could not prepare the launch";         \
    } while (0)

// A probe of /proc that failed: the test skips, saying why, except under CI
// (run_by_ci()), where it fails.
#define SKIP_OR_FAIL_UNDER_CI(what, why_not)                                                       \
    do {                                                                                           \
        if (run_by_ci())                                                                           \
            FAIL() << (what) << " (under CI=true this fails rather than skips): " << (why_not);    \
        GTEST_SKIP() << (what) << ": " << (why_not);                                               \
    } while (0)

// Tests that watch a child in a system call skip where /proc hides that.
#define SKIP_UNLESS_CHILDREN_CAN_BE_WATCHED()                                                      \
    do {                                                                                           \
        const std::string why_not = children_syscall_unreadable();                                 \
        if (!why_not.empty())                                                                      \
            SKIP_OR_FAIL_UNDER_CI("this machine forbids watching a child", why_not);               \
    } while (0)

// Tests whose commands wait for their parent to wait (until_the_parent_waits)
// skip where /proc hides where a process sleeps.
#define SKIP_UNLESS_WAITS_CAN_BE_SEEN()                                                            \
    do {                                                                                           \
        const std::string why_not = children_wchan_unreadable();                                   \
        if (!why_not.empty())                                                                      \
            SKIP_OR_FAIL_UNDER_CI("this machine hides where a child waits", why_not);              \
    } while (0)

// Declares `var` as the outcome of a launch, run_launch(options) or
// start_launch(options), and ends the test unless the launch started.
// var is the name declared, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ASSERT_LAUNCHED(var, launch)                                                               \
    auto var = (launch);                                                                           \
    SKIP_IF_MACHINE_FORBIDS(var)
// NOLINTEND(bugprone-macro-parentheses)

inline ::testing::AssertionResult exited_with(int status, int code)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected exit status " << code << ", got " << describe_status(status);
}

inline ::testing::AssertionResult killed_by(int status, int sig)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == sig)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected death by " << sigabbrev_np(sig) << ", got " << describe_status(status);
}

// Compares two signal sets, naming the signals of each when they differ.
inline ::testing::AssertionResult same_signals(std::uint64_t got, std::uint64_t want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << mask_text(got) << ", want " << mask_text(want);
}
