// Assertions shared by the suites.
#pragma once

#include <gtest/gtest.h>

#include "launch.h"

// A starter the machine forbids (no seccomp, no namespaces) skips visibly;
// any other setup failure is a failure of the test.
#define SKIP_IF_MACHINE_FORBIDS(result)                                                            \
    do {                                                                                           \
        if ((result).unsupported)                                                                  \
            GTEST_SKIP() << "this machine forbids the fault injection: " << (result).setup_error;  \
        ASSERT_EQ((result).setup_error, "") << "the starter could not prepare the launch";         \
    } while (0)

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
           << "expected death by signal " << sig << ", got " << describe_status(status);
}
